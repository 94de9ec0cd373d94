"""Serve readings of a BME680 or BME688 to Prometheus over HTTP.

Readings are taken on a steady schedule while another thread serves, so a scrape never waits for one:
it answers at once with the last reading.

    bme68x_temperature_celsius               temperature, °C
    bme68x_pressure_pascals                  pressure, Pa
    bme68x_humidity_ratio                    relative humidity as a ratio: 0.41 is 41 %
    bme68x_gas_resistance_ohms               gas resistance, Ω
    bme68x_status                            the reading's status byte
    bme68x_dew_point_celsius                 dew point, °C
    bme68x_sea_level_pressure_pascals        pressure reduced to sea level, Pa, with --altitude
    bme68x_air_quality_index                 air-quality index, 0 to 500: about 25 is the place's clean air
    bme68x_air_quality_accuracy              how far the index can be trusted, 0 to 3
    bme68x_air_quality_baseline_ohms         the clean air's gas resistance that the index compares with, Ω
    bme68x_reading_ok                        1 when the last reading succeeded, 0 when it failed
    bme68x_last_reading_timestamp_seconds    when the last good reading was taken, Unix time
    bme68x_readings_total                    readings taken since the start
    bme68x_reading_failures_total            readings that failed since the start

With several sensors (--sensor, once each) every metric carries a label sensor="LABEL". The gauges of a
reading appear with the first one; those of the air-quality estimate are left out for a reading whose gas
measurement is not usable, the dew point at 0 % humidity. What the estimate has learned is kept in
--air-state. A reading that fails is counted, bme68x_reading_ok drops to 0 and the
reading's gauges are left out until a reading succeeds again, which is tried an interval later (a second
at the least). The module's message is shown once; the same failure again is only counted, and the count
is shown at 10, 100, 1000, ... times in a row and when the failures end. A sensor that gives no reading
at all from the start ends the exporter with status 1.

The server answers each connection with one response and closes it. A client has 5 s to send its request
head: one that sent part of it by then is answered 408 Request Timeout, one that sent nothing is cut off;
a head over 8 KiB is answered 431 Request Header Fields Too Large. Lines may end in CR LF or a bare LF,
and the path may come in absolute form (GET http://host:9768/metrics). It runs in one thread however many
clients there are, at most 512 connections at once, fewer where the descriptor limit (ulimit -n) would
run out first; more wait in the kernel's queue until one ends.

    tarvel-exporter                           # http://127.0.0.1:9768/metrics, every 3 s
    tarvel-exporter /dev/i2c-1 0x76 --listen 0.0.0.0 --interval 15
    tarvel-exporter --port 0                  # any free port, printed at the start
    tarvel-exporter --sensor 0x76=indoor --sensor 0x77=outdoor
"""
import argparse
import asyncio
import os
import resource
import signal
import socket
import sys
import threading

try:
    from prometheus_client import CONTENT_TYPE_LATEST, CollectorRegistry, generate_latest
    from prometheus_client.core import CounterMetricFamily, GaugeMetricFamily
except ImportError:
    sys.exit("tarvel-exporter: needs prometheus_client: pip install 'tarvel[prometheus]'")

import tarvel

from tarvel_programs.air import add_air_arguments, sensor_airs
from tarvel_programs.args import add_sensor_arguments, check_sensor_arguments
from tarvel_programs.sensor import Schedule, failure_logs, set_timezone, sources
from tarvel_programs.stopping import sigterm_as_interrupt

# Connections the kernel keeps waiting for the server to accept them; Python's own servers ask for 5,
# which a few dozen clients arriving together overflow.
LISTEN_BACKLOG = 128
# How long a client has to send its request head; a Prometheus sends it at once, and a client that sends
# none or part of it holds a connection for no more than this.
HEAD_TIMEOUT_S = 5
# How long a client has to take the answer.
ANSWER_TIMEOUT_S = 10
# How long a client that was answered before its request had all come in may go on sending, which is taken
# in and dropped: closing with its bytes unread would reset the connection, and the answer with it.
LINGER_S = 2
# A request's head is one short line and a few headers.
MAX_HEAD_BYTES = 8192
# Connections served at once; more wait in the listen queue, so that no number of clients exhausts the
# process's descriptors. A lower descriptor limit lowers it.
MAX_CONNECTIONS = 512
# Descriptors kept free beyond those the exporter holds when it starts serving, for the sensors' buses,
# opened again after a failure, and the odd file the interpreter opens.
SPARE_DESCRIPTORS = 16
# How often the server tries again to accept while the kernel refuses it (no descriptor, no memory).
ACCEPT_RETRY_S = 1


def port(text):
    value = int(text)
    if not 0 <= value <= 65535:
        raise argparse.ArgumentTypeError("not a TCP port: %s" % text)
    return value


def parse_args(argv):
    parser = argparse.ArgumentParser(prog="tarvel-exporter", description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    add_sensor_arguments(parser, count_help="take N readings, then go on serving the last (default: read until "
                         "Ctrl-C)", timezone_help="time zone of the module's time stamps, e.g. UTC (default: "
                         "Europe/Berlin); the exported time is Unix time either way", several=True)
    parser.add_argument("--listen", default="127.0.0.1", metavar="ADDRESS",
                        help="address to serve on; 0.0.0.0 or :: for every interface (default: %(default)s)")
    parser.add_argument("--port", type=port, default=9768,
                        help="port to serve on; 0 takes any free one, which the first line on the standard "
                             "output names (default: %(default)s)")
    add_air_arguments(parser)
    args = parser.parse_args(argv)
    check_sensor_arguments(parser, args)
    return args


class Readings:
    """The last reading of one sensor and its counts, as Prometheus collects them at each scrape."""

    def __init__(self):
        # Whether the last reading succeeded, the last good one and what was derived from it (an
        # air.Derived); replaced whole by the reading loop, never in parts, so that a scrape in the server's
        # thread sees values that belong together.
        self.state = (False, None, None)
        self.taken = 0
        self.failures = 0

    def succeeded(self, reading, derived):
        self.state = (True, reading, derived)
        self.taken += 1

    def failed(self):
        self.state = (False, *self.state[1:])
        self.failures += 1


# name, documentation, the value of a Reading
READING_GAUGES = [
    ("bme68x_temperature_celsius", "Temperature of the last reading, in degrees Celsius.",
     lambda reading: reading.temperature),
    ("bme68x_pressure_pascals", "Pressure of the last reading, in pascals.", lambda reading: reading.pressure),
    ("bme68x_humidity_ratio", "Relative humidity of the last reading, as a ratio (0.41 is 41 %).",
     lambda reading: reading.humidity / 100),
    ("bme68x_gas_resistance_ohms", "Gas resistance of the last reading, in ohms.",
     lambda reading: reading.gas_resistance),
    ("bme68x_status", "Status byte of the last reading: 0x80 new data, 0x20 gas valid, 0x10 heater stable.",
     lambda reading: reading.status),
]
# name, documentation, the value of an air.Derived; a gauge is left out for a sensor whose last reading
# gave no value.
DERIVED_GAUGES = [
    ("bme68x_dew_point_celsius", "Dew point of the last reading, in degrees Celsius.",
     lambda derived: derived.dew_point),
    ("bme68x_sea_level_pressure_pascals", "Pressure of the last reading reduced to sea level from --altitude "
     "(International Standard Atmosphere), in pascals.", lambda derived: derived.sea_level_pressure),
    ("bme68x_air_quality_index", "Air-quality index of the last reading, 0 to 500: about 25 is the clean air "
     "this sensor has learned, 250 air that halves its humidity-compensated gas resistance.",
     lambda derived: derived.index),
    ("bme68x_air_quality_accuracy", "How far the air-quality index can be trusted: 0 while the sensor settles, "
     "1 before a change of air was seen, 2 while learning, 3 once a day's air is learned.",
     lambda derived: derived.accuracy),
    ("bme68x_air_quality_baseline_ohms", "The clean air's gas resistance that the air-quality index compares "
     "with, compensated to 10 g/m3 of water vapour, in ohms.", lambda derived: derived.baseline),
]


class Collector:
    """The metrics of every sensor; with several, each sample is labelled with its sensor's label."""

    def __init__(self, labels):
        self.labels = labels
        self.readings = [Readings() for _ in labels]

    def collect(self):
        labelled = len(self.labels) > 1
        label_names = ["sensor"] if labelled else None

        def family(kind, name, documentation, samples):
            metric = kind(name, documentation, labels=label_names)
            for label, value in samples:
                metric.add_metric([label] if labelled else [], value)
            return metric

        states = [(label, *readings.state) for label, readings in zip(self.labels, self.readings)]
        yield family(GaugeMetricFamily, "bme68x_reading_ok", "1 when the last reading succeeded, 0 when it failed "
                     "or none has been taken yet; the reading's gauges are left out while it is 0.",
                     [(label, 1 if ok else 0) for label, ok, _, _ in states])
        good = [(label, last, derived) for label, ok, last, derived in states if ok]
        if good:
            for name, documentation, value in READING_GAUGES:
                yield family(GaugeMetricFamily, name, documentation, [(label, value(last)) for label, last, _ in good])
        for name, documentation, value in DERIVED_GAUGES:
            samples = [(label, value(derived)) for label, _, derived in good if value(derived) is not None]
            if samples:
                yield family(GaugeMetricFamily, name, documentation, samples)
        taken = [(label, last.time.timestamp()) for label, _, last, _ in states if last is not None]
        if taken:
            yield family(GaugeMetricFamily, "bme68x_last_reading_timestamp_seconds",
                         "When the last good reading was taken, in Unix time.", taken)
        yield family(CounterMetricFamily, "bme68x_readings", "Readings taken since the start.",
                     [(label, readings.taken) for label, readings in zip(self.labels, self.readings)])
        yield family(CounterMetricFamily, "bme68x_reading_failures", "Readings that failed since the start.",
                     [(label, readings.failures) for label, readings in zip(self.labels, self.readings)])


def report(text):
    print("tarvel-exporter: " + text, file=sys.stderr, flush=True)


def serve(args, collector):
    """Reads every sensor on the schedule, for as long as the exporter runs; returns 1 when a sensor gives
    no reading at its first try."""
    set_timezone(args.timezone)
    readers = sources(args)
    failures = failure_logs(args, report)
    airs = sensor_airs(args, report)
    schedule = Schedule(args.interval)
    failed = False
    try:
        while args.count is None or min(readings.taken for readings in collector.readings) < args.count:
            schedule.wait(failed)
            failed = False
            for reader, readings, failure, air in zip(readers, collector.readings, failures, airs):
                if args.count is not None and readings.taken >= args.count:
                    continue
                try:
                    reading = reader.read()
                except tarvel.SensorError as error:
                    failure.failed(error)
                    if readings.taken == 0 and readings.failures == 0:
                        report("no reading from the sensor at 0x%02x on %s"
                               % (reader.named.address, reader.named.device))
                        return 1
                    readings.failed()
                    failed = True
                    continue
                # Here, where each reading is taken once, rather than at the scrapes, of which there may be
                # none or many for a reading.
                readings.succeeded(reading, air.update(reading, reader.sensor))
                failure.succeeded()
        # --count readings taken: what they taught is written now, and the last one stays on offer until
        # Ctrl-C.
        close(airs)
        while True:
            signal.pause()
    finally:
        for failure in failures:
            failure.end_of_run()
        close(airs)
        for reader in readers:
            reader.close()


def close(airs):
    for air in airs:
        air.close()


def response(status, headers, body=b""):
    head = ["HTTP/1.1 " + status, "Content-Length: %d" % len(body), "Connection: close", *headers]
    return ("\r\n".join(head) + "\r\n\r\n").encode("latin-1"), body


class HeadTooLarge(Exception):
    """A request head longer than MAX_HEAD_BYTES."""


def parse_head(data):
    """The lines of the request head at the start of data, without their line ends, once it is complete;
    None before. A line ends in CR LF or a bare LF (which RFC 9112 lets a server take as a line end), and
    empty lines before the request line are skipped, as the RFC asks."""
    lines = []
    start = 0
    while True:
        end = data.find(b"\n", start)
        if end < 0:
            return None
        line = bytes(data[start:end])
        if line.endswith(b"\r"):
            line = line[:-1]
        start = end + 1
        if start > MAX_HEAD_BYTES:
            raise HeadTooLarge()
        if line:
            lines.append(line)
        elif lines:
            return lines


async def read_head(reader, received):
    """Reads into received (a bytearray) until the request head is complete; returns its lines."""
    while True:
        lines = parse_head(received)
        if lines is not None:
            return lines
        if len(received) > MAX_HEAD_BYTES:
            raise HeadTooLarge()
        chunk = await reader.read(MAX_HEAD_BYTES)
        if not chunk:
            raise asyncio.IncompleteReadError(bytes(received), None)
        received += chunk


def request_path(target):
    """The path of a request target in origin form (/metrics?x) or absolute form (http://host/metrics?x),
    which RFC 9112 has a server accept as well."""
    scheme, separator, rest = target.partition(b"://")
    if separator and scheme.lower() in (b"http", b"https"):
        target = b"/" + rest.partition(b"/")[2]
    return target.split(b"?", 1)[0]


def answer(registry, lines):
    """The response to a request head's lines, as (head, body)."""
    parts = lines[0].split()
    if len(parts) != 3 or not parts[2].startswith(b"HTTP/"):
        return response("400 Bad Request", [])
    method, target = parts[0], parts[1]
    if request_path(target) != b"/metrics":
        return response("404 Not Found", ["Content-Type: text/plain; charset=utf-8"],
                        b"The metrics are at /metrics.\n")
    if method not in (b"GET", b"HEAD"):
        return response("405 Method Not Allowed", ["Allow: GET, HEAD"])
    head, body = response("200 OK", ["Content-Type: " + CONTENT_TYPE_LATEST], generate_latest(registry))
    return head, body if method == b"GET" else b""


def connection_capacity():
    """Connections to serve at once: MAX_CONNECTIONS, or as many as the descriptor limit leaves beside the
    descriptors open now and SPARE_DESCRIPTORS. Beyond the limit accept() would fail for every client in
    the queue, and a sensor could not open its bus again."""
    limit = resource.getrlimit(resource.RLIMIT_NOFILE)[0]
    if limit == resource.RLIM_INFINITY:
        return MAX_CONNECTIONS
    # A new descriptor takes the lowest free number: those at or above the limit leave the room below alone.
    held = sum(1 for fd in os.listdir("/proc/self/fd") if int(fd) < limit)
    return max(1, min(MAX_CONNECTIONS, limit - held - SPARE_DESCRIPTORS))


class MetricsServer:
    """An HTTP server of /metrics in an event loop of its own thread: a connection costs no thread, one
    whose head is not in after HEAD_TIMEOUT_S is closed, and at most capacity are open; the server accepts
    no more until one ends, so that more clients wait in the kernel's queue."""

    def __init__(self, registry, listening, capacity):
        self.registry = registry
        self.listening = listening
        # The clients being served: the loop keeps only weak references to its tasks.
        self.clients = set()
        listening.setblocking(False)
        self.loop = asyncio.new_event_loop()
        threading.Thread(target=self.loop.run_forever, name="metrics server", daemon=True).start()
        asyncio.run_coroutine_threadsafe(self.accept(capacity), self.loop)

    async def accept(self, capacity):
        slots = asyncio.Semaphore(capacity)
        refused = False
        while True:
            await slots.acquire()
            try:
                client, _ = await self.loop.sock_accept(self.listening)
            except ConnectionAbortedError:
                slots.release()
                continue
            except OSError as error:
                slots.release()
                # The kernel refuses every try alike until a descriptor or memory is free again: one line
                # for the run of them, not one a try.
                if not refused:
                    report("cannot accept connections: %s; trying again every %d s"
                           % (error.strerror, ACCEPT_RETRY_S))
                    refused = True
                await asyncio.sleep(ACCEPT_RETRY_S)
                continue
            refused = False
            task = self.loop.create_task(self.serve(client, slots))
            self.clients.add(task)
            task.add_done_callback(self.clients.discard)

    async def serve(self, client, slots):
        try:
            reader, writer = await asyncio.open_connection(sock=client)
        except OSError:
            client.close()
            slots.release()
            return
        try:
            await self.exchange(reader, writer)
            writer.close()
        except (asyncio.TimeoutError, asyncio.IncompleteReadError, ConnectionError):
            # Whatever the client has not taken yet is dropped: closing would wait for it to be sent.
            writer.transport.abort()
        finally:
            # The slot is free once the descriptor is.
            try:
                await writer.wait_closed()
            except OSError:
                pass
            slots.release()

    async def exchange(self, reader, writer):
        received = bytearray()
        try:
            lines = await asyncio.wait_for(read_head(reader, received), HEAD_TIMEOUT_S)
        except asyncio.TimeoutError:
            if not received:
                raise
            await self.refuse(reader, writer, "408 Request Timeout")
            return
        except HeadTooLarge:
            await self.refuse(reader, writer, "431 Request Header Fields Too Large")
            return
        head, body = answer(self.registry, lines)
        writer.write(head + body)
        await asyncio.wait_for(writer.drain(), ANSWER_TIMEOUT_S)

    async def refuse(self, reader, writer, status):
        """Answers a request whose head did not come in whole, then takes in what the client goes on
        sending until it closes or LINGER_S have passed."""
        head, body = response(status, [])
        writer.write(head + body)
        await asyncio.wait_for(writer.drain(), ANSWER_TIMEOUT_S)
        writer.write_eof()
        try:
            await asyncio.wait_for(discard(reader), LINGER_S)
        except asyncio.TimeoutError:
            pass


async def discard(reader):
    while await reader.read(65536):
        pass


def listen(address, port):
    """The listening socket; "::" takes IPv4 clients as well, as a dual-stack socket."""
    family = socket.getaddrinfo(address, port, type=socket.SOCK_STREAM, flags=socket.AI_PASSIVE)[0][0]
    return socket.create_server((address, port), family=family, backlog=LISTEN_BACKLOG,
                                dualstack_ipv6=family == socket.AF_INET6 and address == "::")


def url(listening):
    host, port = listening.getsockname()[:2]
    return "http://%s:%d/metrics" % ("[%s]" % host if ":" in host else host, port)


def main(argv=None):
    args = parse_args(argv)
    with sigterm_as_interrupt():
        return run(args)


def run(args):
    collector = Collector([named.label for named in args.sensors])
    try:
        # Only the sensors' metrics: a scrape has no more to gather than the last readings.
        registry = CollectorRegistry()
        registry.register(collector)
        try:
            listening = listen(args.listen, args.port)
        except socket.gaierror as error:
            report("cannot serve on %s port %d: %s" % (args.listen, args.port, error.strerror))
            return 1
        except OSError as error:
            # create_server adds the address to the error's text, which the line names already.
            report("cannot serve on %s port %d: %s" % (args.listen, args.port, os.strerror(error.errno)))
            return 1
        capacity = connection_capacity()
        if capacity < MAX_CONNECTIONS:
            report("at most %d connections at once, as the descriptor limit is %d (ulimit -n)"
                   % (capacity, resource.getrlimit(resource.RLIMIT_NOFILE)[0]))
        MetricsServer(registry, listening, capacity)
        print("tarvel-exporter: serving " + url(listening), flush=True)
        return serve(args, collector)
    except KeyboardInterrupt:
        return 130


if __name__ == "__main__":
    sys.exit(main())
