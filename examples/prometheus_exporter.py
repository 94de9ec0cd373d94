#!/usr/bin/env python3
"""Serve readings of a BME680 or BME688 to Prometheus over HTTP.

Readings are taken on a steady schedule by a process of their own, so a scrape never waits for one (a
measurement holds the interpreter for about 143 ms): it answers at once with the last reading.

    bme68x_temperature_celsius               temperature, °C
    bme68x_pressure_pascals                  pressure, Pa
    bme68x_humidity_ratio                    relative humidity as a ratio: 0.41 is 41 %
    bme68x_gas_resistance_ohms               gas resistance, Ω
    bme68x_status                            the reading's status byte
    bme68x_last_reading_timestamp_seconds    when the last reading was taken, Unix time
    bme68x_readings_total                    readings taken since the start
    bme68x_reading_failures_total            readings that failed since the start

The gauges appear with the first reading. A reading that fails ends the reading process (the module's
message is on stderr); it is counted and a new one starts an interval later (a second at the least),
while the last values and their time stay on offer, so staleness shows in
bme68x_last_reading_timestamp_seconds. A sensor that gives no reading at all from the start ends the
exporter with status 1.

    python3 prometheus_exporter.py                           # http://127.0.0.1:9768/metrics, every 3 s
    python3 prometheus_exporter.py /dev/i2c-1 0x76 --listen 0.0.0.0 --interval 15
"""
import argparse
import math
import multiprocessing
import signal
import sys
import time

try:
    from prometheus_client import CollectorRegistry, start_http_server
    from prometheus_client.core import CounterMetricFamily, GaugeMetricFamily
except ImportError:
    sys.exit("prometheus_exporter: needs prometheus_client: pip install prometheus_client "
             "(or .[prometheus] in the tarvel source)")

import tarvel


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


def port(text):
    value = int(text)
    if not 0 <= value <= 65535:
        raise argparse.ArgumentTypeError("not a TCP port: %s" % text)
    return value


def parse_args(argv):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("device", nargs="?", default="/dev/i2c-1",
                        help="I2C character device (default: %(default)s)")
    parser.add_argument("address", nargs="?", type=i2c_address, default=0x77,
                        help="sensor address, 0x76 (SDO to GND) or 0x77 (SDO to 3V3) (default: 0x77)")
    parser.add_argument("--count", type=positive_int, metavar="N",
                        help="take N readings, then go on serving the last (default: read until Ctrl-C)")
    parser.add_argument("--interval", type=seconds, default=3.0, metavar="S",
                        help="seconds from the start of one reading to the next, on a steady schedule "
                             "(default: %(default)g)")
    parser.add_argument("--timezone", metavar="ZONE",
                        help="time zone of the module's time stamps, e.g. UTC (default: Europe/Berlin); "
                        "the exported time is Unix time either way")
    parser.add_argument("--listen", default="127.0.0.1", metavar="ADDRESS",
                        help="address to serve on; 0.0.0.0 or :: for every interface (default: %(default)s)")
    parser.add_argument("--port", type=port, default=9768, help="port to serve on (default: %(default)s)")
    return parser.parse_args(argv)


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


def take_readings(connection, device, address, timezone, interval, count):
    """The reading process: readings on a steady schedule, each sent as (reading, Unix time) to the server.
    A device or sensor failure ends this process inside the module, which the server notices."""
    tarvel.init(device, address)
    if timezone:
        tarvel.set_timezone("TZ=" + timezone)
    tarvel.forced_mode()
    taken = 0
    slot = time.monotonic()
    while count is None or taken < count:
        reading = tarvel.get_data()
        try:
            connection.send((reading, time.time()))
        except BrokenPipeError:
            return  # the server has gone
        taken += 1
        slot = next_slot(slot, interval)
        time.sleep(max(0.0, slot - time.monotonic()))


class Readings:
    """The last reading and the counts, as Prometheus collects them at each scrape."""

    def __init__(self):
        self.last = None
        self.taken = 0
        self.failures = 0

    def collect(self):
        # One reference read: the reading loop replaces `last` whole, never in parts.
        last = self.last
        if last is not None:
            reading, taken_at = last
            temperature, pressure, humidity, gas, status = reading[6:]
            for name, documentation, value in (
                    ("bme68x_temperature_celsius", "Temperature of the last reading, in degrees Celsius.",
                     temperature),
                    ("bme68x_pressure_pascals", "Pressure of the last reading, in pascals.", pressure),
                    ("bme68x_humidity_ratio", "Relative humidity of the last reading, as a ratio (0.41 is 41 %).",
                     humidity / 100),
                    ("bme68x_gas_resistance_ohms", "Gas resistance of the last reading, in ohms.", gas),
                    ("bme68x_status", "Status byte of the last reading: 0x80 new data, 0x20 gas valid, "
                     "0x10 heater stable.", status),
                    ("bme68x_last_reading_timestamp_seconds", "When the last reading was taken, in Unix time.",
                     taken_at)):
                yield GaugeMetricFamily(name, documentation, value=value)
        yield CounterMetricFamily("bme68x_readings", "Readings taken since the start.", value=self.taken)
        yield CounterMetricFamily("bme68x_reading_failures", "Readings that failed since the start.",
                                  value=self.failures)


def start_reader(context, args, count):
    receiving, sending = context.Pipe(duplex=False)
    reader = context.Process(target=take_readings, name="bme68x reader",
                             args=(sending, args.device, args.address, args.timezone, args.interval, count))
    # The reader starts with Ctrl-C ignored, so that it never dies with a traceback of its own: the server
    # ends it.
    previous = signal.signal(signal.SIGINT, signal.SIG_IGN)
    try:
        reader.start()
    finally:
        signal.signal(signal.SIGINT, previous)
    sending.close()
    return reader, receiving


def serve(args, readings):
    # A fresh interpreter for each reader: no copy of the server's threads, locks or sockets.
    context = multiprocessing.get_context("spawn")
    reader = None
    try:
        while args.count is None or readings.taken < args.count:
            reader, connection = start_reader(context, args,
                                              None if args.count is None else args.count - readings.taken)
            with connection:
                while True:
                    try:
                        readings.last = connection.recv()
                    except EOFError:
                        break
                    readings.taken += 1
            reader.join()
            if reader.exitcode != 0:
                if readings.taken == 0:
                    print("prometheus_exporter: no reading from the sensor (status %d)" % reader.exitcode,
                          file=sys.stderr)
                    return 1
                readings.failures += 1
                # At least a second, so that a sensor that stays away is not hammered with start-ups.
                time.sleep(max(args.interval, 1.0))
        # --count readings taken: the last one stays on offer until Ctrl-C.
        while True:
            signal.pause()
    finally:
        if reader is not None and reader.is_alive():
            reader.terminate()
            reader.join()


def main(argv):
    args = parse_args(argv)
    readings = Readings()
    try:
        # Only the sensor's metrics: a scrape has no more to gather than the last reading.
        registry = CollectorRegistry()
        registry.register(readings)
        try:
            start_http_server(args.port, addr=args.listen, registry=registry)
        except OSError as error:
            print("prometheus_exporter: cannot serve on %s port %d: %s"
                  % (args.listen, args.port, error.strerror or error), file=sys.stderr)
            return 1
        return serve(args, readings)
    except KeyboardInterrupt:
        return 130


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
