"""The command-line values and the reading schedule that the programs share."""
import argparse
import math
import time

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


def add_sensor_arguments(parser, count_help="stop after N readings (default: run until Ctrl-C)",
                         timezone_help="time zone of the time stamps, e.g. UTC (default: Europe/Berlin)"):
    """The sensor's bus and address, and how many readings how often, as every program takes them."""
    parser.add_argument("device", nargs="?", default="/dev/i2c-1",
                        help="I2C character device (default: %(default)s)")
    parser.add_argument("address", nargs="?", type=i2c_address, default=0x77,
                        help="sensor address, 0x76 (SDO to GND) or 0x77 (SDO to 3V3) (default: 0x77)")
    parser.add_argument("--count", type=positive_int, metavar="N", help=count_help)
    parser.add_argument("--interval", type=seconds, default=3.0, metavar="S",
                        help="seconds from the start of one reading to the next, on a steady schedule "
                             "(default: %(default)g)")
    parser.add_argument("--timezone", metavar="ZONE", help=timezone_help)
