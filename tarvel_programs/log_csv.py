"""Append time-stamped readings of a BME680 or BME688 to a CSV file, one row per reading.

The header row is written only when the file is new or empty, so a log can be continued across runs; a
file that starts with another header is left alone, and so is a file that another tarvel-log is writing
(it is locked while written). Each row is flushed as soon as it is written: stopping the program
(Ctrl-C, kill) loses no reading. Where the power may simply be cut, --fsync also makes each row durable
on the storage before the next reading (a pipe or a terminal has no storage to wait for).

Both ways of logrotate are followed, with no signal needed: a file emptied in place (copytruncate) starts
again with the header at the next row, and after a file was renamed away (create, or nothing made in its
place) the next row goes into the file at the path, header first.

    tarvel-log readings.csv                          # every 3 s until Ctrl-C
    tarvel-log readings.csv /dev/i2c-1 0x76 --interval 60 --count 1440
    tarvel-log readings.csv --sensor 0x76=indoor --sensor /dev/i2c-3:0x77=outdoor

With --air-quality each row ends in the air-quality index of its reading (0 to 500, about 25 for the
place's clean air), the index's accuracy (0 to 3) and the dew point, and with --altitude the pressure at
sea level; a value the reading does not give is left empty. A file is continued only with the columns it
was started with.

    tarvel-log air.csv --air-quality --altitude 120 --interval 60

With several sensors each row names its sensor in a column after the time. A failed reading writes no
row: its message is shown once, the same failure again is only counted (shown at 10, 100, ... in a row
and when the failures end), and the next reading is tried at the next interval, a second at the least.
A sensor that gives no reading at the start ends the program with status 255.
"""
import argparse
import array
import fcntl
import os
import stat
import sys

import tarvel

from tarvel_programs.air import add_air_arguments, sensor_airs
from tarvel_programs.args import add_sensor_arguments, check_sensor_arguments
from tarvel_programs.sensor import Schedule, failure_logs, set_timezone, sources
from tarvel_programs.stopping import sigterm_as_interrupt

HEADER = "time,temperature_degC,pressure_Pa,humidity_percent,gas_resistance_ohm,status"
# The header of a log of several sensors: a row names its sensor by its label.
HEADER_OF_SEVERAL = "time,sensor,temperature_degC,pressure_Pa,humidity_percent,gas_resistance_ohm,status"
# The columns that --air-quality adds at the end of each row, and the one that --altitude adds to them.
AIR_COLUMNS = ",air_quality_index,air_quality_accuracy,dew_point_degC"
SEA_LEVEL_COLUMN = ",sea_level_pressure_Pa"
# A sensor that gives no reading at the start, as when the module ended the process for it.
SENSOR_FAILED = 255
# Rows end as Python's csv module ends them, so that files written by earlier versions continue alike.
LINE_END = b"\r\n"
# The functionality enquiry of Linux's I2C character devices (linux/i2c-dev.h); it fails on anything else.
I2C_FUNCS = 0x0705


class LogError(Exception):
    """A file that this program must not append to, or cannot."""


def parse_args(argv):
    parser = argparse.ArgumentParser(prog="tarvel-log", description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("file", help="CSV file to append to; created when missing")
    add_sensor_arguments(parser, several=True)
    parser.add_argument("--fsync", action="store_true",
                        help="make each row durable before the next reading (os.fsync), for a Pi whose power "
                             "may be cut: each row is then a write of its own to the storage, with the file "
                             "system's journal, which wears an SD card; keep the interval long (default: off)")
    add_air_arguments(parser, columns=True)
    args = parser.parse_args(argv)
    check_sensor_arguments(parser, args)
    if args.altitude is not None and not args.air_quality:
        parser.error("--altitude needs --air-quality")
    args.header = HEADER if len(args.sensors) == 1 else HEADER_OF_SEVERAL
    if args.air_quality:
        args.header += AIR_COLUMNS + (SEA_LEVEL_COLUMN if args.altitude is not None else "")
    return args


def csv_row(reading, label=None, derived=None, sea_level=False):
    """The reading's row; label is the sensor's column, in a log of several, derived the values of
    --air-quality, and sea_level whether --altitude added its column."""
    t = reading.time
    # The local time to the second, without its zone, as the rows have always been stamped. Nine
    # significant digits carry the sensor's single-precision values without loss.
    fields = ["%04d-%02d-%02dT%02d:%02d:%02d" % (t.year, t.month, t.day, t.hour, t.minute, t.second),
              "%.9g" % reading.temperature, "%.9g" % reading.pressure, "%.9g" % reading.humidity,
              "%.9g" % reading.gas_resistance, "%d" % reading.status]
    if label is not None:
        fields.insert(1, label)
    if derived is not None:
        fields += [optional("%.9g", derived.index), optional("%d", derived.accuracy),
                   optional("%.9g", derived.dew_point)]
        if sea_level:
            fields.append(optional("%.9g", derived.sea_level_pressure))
    return ",".join(fields).encode("ascii") + LINE_END


def optional(form, value):
    return "" if value is None else form % value


def is_i2c_bus(log):
    try:
        fcntl.ioctl(log.fileno(), I2C_FUNCS, array.array("L", [0]))
    except OSError:
        return False
    return True


def start_log(path, log, header=HEADER):
    """Makes the opened file ready for the first row: the header into a new or empty file, a line end after
    a last row that lacks one (cut off by a power failure, say). Writes nothing into a file that is not a
    log of this program or that another logger holds, and nothing at all onto an I2C bus (given as the file
    by mistake). Returns whether the file is a regular one."""
    if is_i2c_bus(log):
        raise LogError("%s is an I2C bus, not a CSV file (usage: tarvel-log FILE [DEVICE [ADDRESS]])" % path)
    status = os.fstat(log.fileno())
    if stat.S_ISREG(status.st_mode):
        # Two loggers would interleave their rows, and both might write a header into the empty file.
        try:
            fcntl.flock(log.fileno(), fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            raise LogError("%s is being written by another tarvel-log; nothing appended" % path)
        status = os.fstat(log.fileno())
    if not stat.S_ISREG(status.st_mode) or status.st_size == 0:
        log.write(header.encode("ascii") + LINE_END)
        return stat.S_ISREG(status.st_mode)
    with open(path, "rb") as existing:
        first_line = existing.readline()
        existing.seek(-1, os.SEEK_END)
        last_byte = existing.read(1)
    if first_line.rstrip(b"\r\n") != header.encode("ascii"):
        raise LogError("%s does not start with the header of this program's logs; nothing appended" % path)
    if last_byte == b"\r":
        log.write(b"\n")
    elif last_byte != b"\n":
        log.write(LINE_END)
    return True


def renamed_away(path, log):
    """Whether the path no longer names the opened file: it was renamed (logrotate's default), and a new
    file or none is in its place."""
    try:
        named = os.stat(path)
    except FileNotFoundError:
        return True
    opened = os.fstat(log.fileno())
    return (named.st_dev, named.st_ino) != (opened.st_dev, opened.st_ino)


def reopen(path, log, header):
    """The file now at the path, or a new one, made ready as at the start; the renamed one is let go, and
    with it its lock."""
    close_quietly(log)
    try:
        log = open(path, "ab")
    except OSError as error:
        raise LogError("cannot open %s: %s" % (path, error.strerror))
    start_log(path, log, header)
    return log


def append(log, row, regular, durable, header):
    log.write(row)
    log.flush()
    # Landing at the start means the file was emptied in place (copytruncate, `: > file`) since the last
    # row; without its header the file would be refused at the next start. Checked after the write rather
    # than before, so that an emptying between a check and the write cannot slip through.
    if regular and os.lseek(log.fileno(), 0, os.SEEK_CUR) == len(row):
        os.ftruncate(log.fileno(), 0)
        log.write(header.encode("ascii") + LINE_END + row)
        log.flush()
    if durable:
        os.fsync(log.fileno())


def close_quietly(log):
    """Closes the file; bytes that a failed write left in its buffer are dropped, as the failure has
    already been reported."""
    try:
        log.close()
    except OSError:
        pass


def report(text):
    print("tarvel-log: " + text, file=sys.stderr, flush=True)


def main(argv=None):
    args = parse_args(argv)
    with sigterm_as_interrupt():
        return run(args)


def run(args):
    try:
        log = open(args.file, "ab")
    except OSError as error:
        report("cannot open %s: %s" % (args.file, error.strerror))
        return 1
    several = len(args.sensors) > 1
    readers = sources(args)
    failures = failure_logs(args, report)
    airs = sensor_airs(args, report) if args.air_quality else [None] * len(readers)
    schedule = Schedule(args.interval)
    try:
        regular = start_log(args.file, log, args.header)
        log.flush()
        set_timezone(args.timezone)
        taken = 0
        failed = False
        while args.count is None or taken < args.count:
            schedule.wait(failed)
            failed = False
            for reader, failure, air in zip(readers, failures, airs):
                try:
                    reading = reader.read()
                except tarvel.SensorError as error:
                    failure.failed(error)
                    # A sensor that never gave a reading is one the command line got wrong, or one that is
                    # not there: ended as the module ended it, for a service to start again later.
                    if taken == 0:
                        return SENSOR_FAILED
                    failed = True
                    continue
                failure.succeeded()
                derived = air and air.update(reading, reader.sensor)
                row = csv_row(reading, reader.named.label if several else None, derived,
                              args.altitude is not None)
                if regular and renamed_away(args.file, log):
                    log = reopen(args.file, log, args.header)
                # Only a file on storage can be made durable; fsync on a pipe or a terminal fails.
                append(log, row, regular, regular and args.fsync, args.header)
            taken += 1
    except KeyboardInterrupt:
        return 130
    except LogError as error:
        report(str(error))
        return 1
    except BrokenPipeError:
        # The file is a pipe whose reader has gone, as with /dev/stdout into `head -n 3`: end quietly.
        return 141
    except OSError as error:
        report("cannot write %s: %s" % (args.file, error.strerror))
        return 1
    finally:
        for failure in failures:
            failure.end_of_run()
        for air in airs:
            if air is not None:
                air.close()
        for reader in readers:
            reader.close()
        close_quietly(log)
    return 0


if __name__ == "__main__":
    sys.exit(main())
