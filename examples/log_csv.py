#!/usr/bin/env python3
"""Append time-stamped readings of a BME680 or BME688 to a CSV file, one row per reading.

The header row is written only when the file is new or empty, so a log can be continued across runs.
Each row is flushed as soon as it is written: stopping the program (Ctrl-C, kill) loses no reading.

    python3 log_csv.py readings.csv                          # every 3 s until Ctrl-C
    python3 log_csv.py readings.csv /dev/i2c-1 0x76 --interval 60 --count 1440
"""
import argparse
import csv
import math
import sys
import time

import tarvel

HEADER = ["time", "temperature_degC", "pressure_Pa", "humidity_percent", "gas_resistance_ohm", "status"]


def i2c_address(text):
    """A 7-bit I2C address, written in decimal or with a 0x prefix."""
    try:
        address = int(text, 0)
    except ValueError:
        raise argparse.ArgumentTypeError("not a number: %r" % text)
    if not 0 <= address <= 0x7F:
        raise argparse.ArgumentTypeError("not a 7-bit address: %s" % text)
    return address


def positive_int(text):
    value = int(text)
    if value < 1:
        raise argparse.ArgumentTypeError("must be 1 or more: %s" % text)
    return value


def seconds(text):
    value = float(text)
    if not (math.isfinite(value) and value >= 0):
        raise argparse.ArgumentTypeError("must be a number of seconds, 0 or more: %s" % text)
    return value


def parse_args(argv):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("file", help="CSV file to append to; created when missing")
    parser.add_argument("device", nargs="?", default="/dev/i2c-1",
                        help="I2C character device (default: %(default)s)")
    parser.add_argument("address", nargs="?", type=i2c_address, default=0x77,
                        help="sensor address, 0x76 (SDO to GND) or 0x77 (SDO to 3V3) (default: 0x77)")
    parser.add_argument("--count", type=positive_int, metavar="N",
                        help="stop after N readings (default: run until Ctrl-C)")
    parser.add_argument("--interval", type=seconds, default=3.0, metavar="S",
                        help="seconds between readings (default: %(default)g)")
    parser.add_argument("--timezone", metavar="ZONE",
                        help="time zone of the time stamps, e.g. UTC (default: Europe/Berlin)")
    return parser.parse_args(argv)


def csv_row(reading):
    year, month, day, hour, minute, second, temperature, pressure, humidity, gas, status = reading
    # Nine significant digits carry the sensor's single-precision values without loss.
    return ["%04d-%02d-%02dT%02d:%02d:%02d" % (year, month, day, hour, minute, second),
            "%.9g" % temperature, "%.9g" % pressure, "%.9g" % humidity, "%.9g" % gas, status]


def main(argv):
    args = parse_args(argv)
    try:
        log = open(args.file, "a", newline="", encoding="ascii")
    except OSError as error:
        print("log_csv: cannot open %s: %s" % (args.file, error.strerror), file=sys.stderr)
        return 1
    with log:
        writer = csv.writer(log)
        try:
            if log.tell() == 0:
                writer.writerow(HEADER)
                log.flush()
            # A device or sensor failure ends the process inside the module (status 255, message on
            # stderr); every row written before it is already in the file.
            tarvel.init(args.device, args.address)
            if args.timezone:
                tarvel.set_timezone("TZ=" + args.timezone)
            tarvel.forced_mode()
            taken = 0
            while args.count is None or taken < args.count:
                if taken:
                    time.sleep(args.interval)
                writer.writerow(csv_row(tarvel.get_data()))
                log.flush()
                taken += 1
        except KeyboardInterrupt:
            return 130
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
