"""The command-line values and the reading schedule that the programs share."""
import argparse
import collections
import math
import os
import time

# The longest interval: a year, which every clock and timed wait of the platforms this runs on holds with
# room to spare (a 32-bit time_t among them).
MAX_INTERVAL_S = 365 * 24 * 3600
DEFAULT_DEVICE = "/dev/i2c-1"
DEFAULT_ADDRESS = 0x77
# The range that tarvel.Sensor takes.
MAX_TEMPERATURE_OFFSET = 50.0
# What a label may hold: MQTT topics and Home Assistant's ids take these, Prometheus's label values all.
LABEL_CHARACTERS = frozenset("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-")

NamedSensor = collections.namedtuple("NamedSensor", "device address label")


def i2c_address(text):
    """A 7-bit I2C address, written in decimal or with a 0x prefix."""
    try:
        address = int(text, 0)
    except ValueError:
        raise argparse.ArgumentTypeError("not a number: %r" % text)
    if not 0 <= address <= 0x7F:
        raise argparse.ArgumentTypeError("not a 7-bit address: %s" % text)
    return address


def default_label(device, address):
    """i2c-1_0x76 for 0x76 on /dev/i2c-1."""
    name = os.path.basename(device.rstrip("/")) or "bus"
    return "".join(c if c in LABEL_CHARACTERS else "_" for c in name) + "_0x%02x" % address


def named_sensor(text):
    """--sensor [DEVICE:]ADDRESS[=LABEL], e.g. 0x76, /dev/i2c-3:0x77 or 0x76=kitchen."""
    where, has_label, label = text.partition("=")
    device, has_device, address = where.rpartition(":")
    if not has_device:
        device = DEFAULT_DEVICE
    elif not device:
        raise argparse.ArgumentTypeError("no device before the colon: %r" % text)
    if has_label and not (label and set(label) <= LABEL_CHARACTERS):
        raise argparse.ArgumentTypeError("a label needs letters, digits, _ or - and nothing else: %r" % text)
    address = i2c_address(address)
    return NamedSensor(device, address, label or default_label(device, address))


def temperature_offset(text):
    value = float(text)
    if not (math.isfinite(value) and abs(value) <= MAX_TEMPERATURE_OFFSET):
        raise argparse.ArgumentTypeError("must be -%g to %g degrees Celsius: %s"
                                         % (MAX_TEMPERATURE_OFFSET, MAX_TEMPERATURE_OFFSET, text))
    return value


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
                         timezone_help="time zone of the time stamps, e.g. UTC (default: Europe/Berlin)",
                         several=False):
    """The sensor's bus and address, and how many readings how often, as every program takes them; with
    several, also --sensor for each of several sensors (check_sensor_arguments puts them together) and
    --temperature-offset."""
    # With several, DEVICE and ADDRESS stay None where not given, so that they can be told from --sensor.
    parser.add_argument("device", nargs="?", default=None if several else DEFAULT_DEVICE,
                        help="I2C character device (default: %s)" % DEFAULT_DEVICE)
    parser.add_argument("address", nargs="?", type=i2c_address, default=None if several else DEFAULT_ADDRESS,
                        help="sensor address, 0x76 (SDO to GND) or 0x77 (SDO to 3V3) (default: 0x77)")
    parser.add_argument("--count", type=positive_int, metavar="N", help=count_help)
    parser.add_argument("--interval", type=seconds, default=3.0, metavar="S",
                        help="seconds from the start of one reading to the next, on a steady schedule "
                             "(default: %(default)g)")
    parser.add_argument("--timezone", metavar="ZONE", help=timezone_help)
    if not several:
        return
    parser.add_argument("--sensor", type=named_sensor, action="append", dest="sensors",
                        metavar="[DEVICE:]ADDRESS[=LABEL]",
                        help="a sensor to read, in place of DEVICE and ADDRESS; once per sensor, each under its "
                             "LABEL (default: the device's name and the address, e.g. i2c-1_0x76); DEVICE is "
                             "%s by default" % DEFAULT_DEVICE)
    parser.add_argument("--temperature-offset", type=temperature_offset, default=0.0, metavar="C",
                        help="degrees Celsius added to every sensor's temperature, -50 to 50, before pressure "
                             "and humidity are worked out from it (default: 0)")


def check_sensor_arguments(parser, args):
    """args.sensors: the sensors of --sensor, or the one of DEVICE and ADDRESS."""
    if args.sensors is None:
        device = args.device or DEFAULT_DEVICE
        address = DEFAULT_ADDRESS if args.address is None else args.address
        args.sensors = [NamedSensor(device, address, default_label(device, address))]
        return
    if args.device is not None:
        parser.error("DEVICE and ADDRESS or --sensor, not both")
    labels = [named.label for named in args.sensors]
    for label in labels:
        if labels.count(label) > 1:
            parser.error("two sensors under the label %s: give each its own with =LABEL" % label)
    places = [named[:2] for named in args.sensors]
    if len(set(places)) < len(places):
        parser.error("a sensor named twice in --sensor")
