#!/usr/bin/env python3
"""Print a time-stamped reading of a BME680 or BME688 every few seconds.

    python3 read_sensor.py                    # /dev/i2c-1, address 0x77, every 3 s until Ctrl-C
    python3 read_sensor.py /dev/i2c-1 0x76 --count 10 --interval 60
"""
import argparse
import math
import os
import sys
import time

import tarvel

# The longest interval: a year, which every clock and timed wait of the platforms this runs on holds with
# room to spare (a 32-bit time_t among them).
MAX_INTERVAL_S = 365 * 24 * 3600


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
    if not (math.isfinite(value) and 0 <= value <= MAX_INTERVAL_S):
        raise argparse.ArgumentTypeError("must be a number of seconds from 0 to %d (a year): %s"
                                         % (MAX_INTERVAL_S, text))
    return value


def parse_args(argv):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("device", nargs="?", default="/dev/i2c-1",
                        help="I2C character device (default: %(default)s)")
    parser.add_argument("address", nargs="?", type=i2c_address, default=0x77,
                        help="sensor address, 0x76 (SDO to GND) or 0x77 (SDO to 3V3) (default: 0x77)")
    parser.add_argument("--count", type=positive_int, metavar="N",
                        help="stop after N readings (default: run until Ctrl-C)")
    parser.add_argument("--interval", type=seconds, default=3.0, metavar="S",
                        help="seconds from the start of one reading to the next, on a steady schedule "
                             "(default: %(default)g)")
    parser.add_argument("--timezone", metavar="ZONE",
                        help="time zone of the time stamps, e.g. UTC (default: Europe/Berlin)")
    return parser.parse_args(argv)


def format_reading(reading):
    year, month, day, hour, minute, second, temperature, pressure, humidity, gas, status = reading
    return ("%04d-%02d-%02d %02d:%02d:%02d  temperature %.2f °C  pressure %.2f hPa  humidity %.2f %%"
            "  gas resistance %.2f kΩ  status 0x%02x"
            % (year, month, day, hour, minute, second, temperature, pressure / 100, humidity, gas / 1000,
               status))


def next_slot(slot, interval):
    """The start of the reading after the one started at slot, on a fixed grid of interval seconds.

    Counting from the previous start, not from the end of the reading, keeps the measurement time from
    adding up; slots that a late reading overran are skipped, so the ones after it stay on the grid.
    """
    slot += interval
    now = time.monotonic()
    if interval > 0 and slot < now:
        slot += math.ceil((now - slot) / interval) * interval
    return slot


def main(argv):
    args = parse_args(argv)
    try:
        # A device or sensor failure ends the process inside the module (status 255, message on stderr).
        tarvel.init(args.device, args.address)
        if args.timezone:
            tarvel.set_timezone("TZ=" + args.timezone)
        tarvel.forced_mode()
        taken = 0
        slot = time.monotonic()
        while args.count is None or taken < args.count:
            if taken:
                slot = next_slot(slot, args.interval)
                time.sleep(max(0.0, slot - time.monotonic()))
            # Flushed line by line: a failure ends the process without Python's own buffer being written.
            print(format_reading(tarvel.get_data()), flush=True)
            taken += 1
    except KeyboardInterrupt:
        return 130
    except BrokenPipeError:
        # The reader has gone, as `| head -n 3` does: end quietly, with the status a shell gives a program
        # ended by SIGPIPE. Python would try the failed write once more at exit and report it; the
        # standard output it finds then is /dev/null.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return 141
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
