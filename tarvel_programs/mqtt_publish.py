"""Publish readings of a BME680 or BME688 to an MQTT broker, announced to Home Assistant.

Each reading is one JSON message on PREFIX/ID/state, sent with QoS 1:

    {"reading": 1, "time": "2023-05-17T14:03:09+02:00", "temperature_degC": 23.4567528,
     "pressure_Pa": 100852.32, "humidity_percent": 41.2741928, "gas_resistance_ohm": 12350.4434,
     "status": 176}

After these come, where the reading gives them, "air_quality_index" (0 to 500: about 25 is the place's
clean air, and higher is worse) and "air_quality_accuracy" (0 to 3: how far the index can be trusted yet),
"dew_point_degC", and with --altitude "sea_level_pressure_Pa"; a reading whose gas measurement is not
usable has no index. What the estimate has learned is kept in --air-state.

"reading" counts the readings taken under this ID, on over restarts of the publisher (the count is kept
in --state), so a gap in it shows readings that were lost. PREFIX/ID/availability says "online" while the
publisher runs and "offline" after it stops or its connection dies (the broker sends the last will). Home
Assistant finds the sensors through retained discovery messages under homeassistant/sensor/ID/. The
sensor is read once before anything is announced.

While the broker is away, readings wait in a queue of --queue entries and go out in order once it is
back; past that bound the oldest give way, and the count of dropped readings is reported. With --spool
they also wait in a file of this program's own, so a restart of the publisher delivers them as well.
Give each Pi its own --id: the broker lets only one client use it at a time.

With several sensors (--sensor, once each) each is a device of its own in Home Assistant, under the ID
ID_LABEL: its state topic PREFIX/ID_LABEL/state, its discovery messages, its count ID_LABEL.count and,
with --spool FILE, its spool FILE.LABEL; the availability topic stays PREFIX/ID/availability. A failed
reading sends nothing: its message is shown once, the same failure again is only counted (shown at 10,
100, ... in a row and when the failures end), and the next is tried at the next interval, a second at the
least. A sensor that gives no reading at the start ends the publisher with status 255, before anything
is announced.

    tarvel-mqtt --host broker.local                  # every 3 s until Ctrl-C
    tarvel-mqtt /dev/i2c-1 0x76 --host broker.local --interval 60 --spool ~/.local/state/tarvel/spool
    tarvel-mqtt --host broker.example --tls --username pi --password-file ~/.mqtt-password
    tarvel-mqtt --host broker.local --sensor 0x76=indoor --sensor 0x77=outdoor
"""
import argparse
import os
import re
import signal
import socket
import ssl
import sys
import time

import tarvel

from tarvel_programs.air import SensorAir, add_air_arguments
from tarvel_programs.args import add_sensor_arguments, check_sensor_arguments, positive_int
from tarvel_programs.mqtt_files import Count, Refused, Spool, refuse_odd_file
from tarvel_programs.mqtt_link import WINDOW, Link, state_topic
from tarvel_programs.mqtt_messages import report, state_message
from tarvel_programs.mqtt_outbox import SPOOL_BATCH, Outbox
from tarvel_programs.sensor import FailureLog, Schedule, Source, set_timezone
from tarvel_programs.stopping import sigterm_as_interrupt

# How long the end waits for the last readings to be delivered.
DRAIN_TIMEOUT_S = 30
# Exit statuses: 1 for a broker or a bus that cannot be used now, 2 for a wrong argument or a file named
# by one (argparse's own status), which no retry mends, 255 for a sensor that gives no reading at the
# start, as when the module ended the process for it.
BROKER_FAILED = 1
BAD_ARGUMENT = 2
SENSOR_FAILED = 255
NAME = re.compile(r"^[A-Za-z0-9_-]+$")


def port(text):
    value = int(text)
    if not 1 <= value <= 65535:
        raise argparse.ArgumentTypeError("not a TCP port: %s" % text)
    return value


def name(text):
    if not NAME.match(text):
        raise argparse.ArgumentTypeError("only letters, digits, _ and - please: %r" % text)
    return text


def topic_prefix(text):
    # Wildcards and empty levels would publish somewhere else than the subscribers look.
    levels = text.split("/")
    if not all(levels) or any("+" in level or "#" in level for level in levels):
        raise argparse.ArgumentTypeError("not a topic without wildcards or empty levels: %r" % text)
    return text


def parse_args(argv):
    parser = argparse.ArgumentParser(prog="tarvel-mqtt", description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    add_sensor_arguments(parser, several=True)
    broker = parser.add_argument_group("broker")
    broker.add_argument("--host", default="localhost", help="the broker's host name (default: %(default)s)")
    broker.add_argument("--port", type=port, help="the broker's port (default: 1883, or 8883 with TLS)")
    broker.add_argument("--tls", action="store_true", help="connect with TLS, checking the broker's certificate "
                        "against the system's certificate authorities")
    broker.add_argument("--cafile", metavar="FILE", help="the certificate authority that signed the broker's "
                        "certificate, in PEM (implies --tls)")
    broker.add_argument("--certfile", metavar="FILE", help="a client certificate, in PEM (implies --tls)")
    broker.add_argument("--keyfile", metavar="FILE", help="the client certificate's key, when not in --certfile")
    broker.add_argument("--username", metavar="USER", help="user name at the broker")
    broker.add_argument("--password-file", metavar="FILE", help="a file whose first line is the password "
                        "(kept out of the command line, where every user of the machine could read it)")
    topics = parser.add_argument_group("topics and queue")
    topics.add_argument("--id", type=name, default=name_of_this_machine(), dest="device_id", metavar="ID",
                        help="the name of this sensor in topics and in Home Assistant, one of its own for each Pi "
                        "on the broker (default: the host name, %(default)s)")
    topics.add_argument("--topic", type=topic_prefix, default="tarvel", metavar="PREFIX",
                        help="readings go to PREFIX/ID/state (default: %(default)s)")
    topics.add_argument("--discovery-prefix", type=topic_prefix, default="homeassistant", metavar="PREFIX",
                        help="Home Assistant's discovery prefix (default: %(default)s)")
    topics.add_argument("--no-discovery", action="store_true", help="send no Home Assistant discovery messages")
    topics.add_argument("--queue", type=positive_int, default=10000, metavar="N",
                        help="readings that wait while the broker is away, besides those sent and not yet "
                        "acknowledged (default: %(default)s)")
    topics.add_argument("--spool", metavar="FILE", help="keep the waiting readings in FILE as well, so that they "
                        "survive a restart of the publisher; a crash loses none of them, and at most %d arrive "
                        "twice (the %d in flight and up to %d acknowledged ones not yet struck from FILE); a disk "
                        "that is full leaves them in memory until FILE can be written again; FILE is created, or "
                        "must be a spool of this program; e.g. a file in the --state folder"
                        % (WINDOW + SPOOL_BATCH - 1, WINDOW, SPOOL_BATCH - 1))
    topics.add_argument("--state", metavar="FOLDER", default=default_state_folder(),
                        help="where the count of readings is kept across restarts, in ID.count (default: "
                        "$STATE_DIRECTORY under systemd, else $XDG_STATE_HOME/tarvel or ~/.local/state/tarvel; "
                        "here %(default)s)")
    add_air_arguments(parser)
    args = parser.parse_args(argv)
    check_sensor_arguments(parser, args)
    if args.keyfile and not args.certfile:
        parser.error("--keyfile needs --certfile")
    if args.password_file and args.username is None:
        parser.error("--password-file needs --username")
    args.tls = args.tls or bool(args.cafile or args.certfile)
    if args.port is None:
        args.port = 8883 if args.tls else 1883
    return args


def default_state_folder():
    # A service's StateDirectory= reaches it as $STATE_DIRECTORY (several are separated by colons).
    if os.environ.get("STATE_DIRECTORY"):
        return os.environ["STATE_DIRECTORY"].split(":")[0]
    base = os.environ.get("XDG_STATE_HOME") or os.path.join(os.path.expanduser("~"), ".local", "state")
    return os.path.join(base, "tarvel")


def name_of_this_machine():
    return re.sub(r"[^A-Za-z0-9_-]", "_", socket.gethostname().split(".")[0]) or "bme68x"



def read_password(path):
    try:
        with open(path, "rb") as file:
            line = file.readline()
    except OSError as error:
        raise Refused("--password-file %s: %s" % (path, error.strerror))
    try:
        password = line.decode("utf-8").rstrip("\r\n")
    except UnicodeDecodeError:
        raise Refused("--password-file %s: its first line is not UTF-8 text" % path)
    if not password:
        raise Refused("--password-file %s: its first line is empty" % path)
    return password


def tls_context(args):
    """The TLS settings, with each file checked on its own, so that a problem names its option."""
    for option, path in (("--cafile", args.cafile), ("--certfile", args.certfile), ("--keyfile", args.keyfile)):
        if path:
            try:
                open(path, "rb").close()
            except OSError as error:
                raise Refused("%s %s: %s" % (option, path, error.strerror))
    try:
        context = ssl.create_default_context(cafile=args.cafile)
    except ssl.SSLError as error:
        raise Refused("--cafile %s: not a certificate in PEM (%s)" % (args.cafile, error.reason or error))
    if args.certfile:
        try:
            context.load_cert_chain(args.certfile, args.keyfile)
        except ssl.SSLError as error:
            key = " with --keyfile %s" % args.keyfile if args.keyfile else ""
            raise Refused("--certfile %s%s: not a certificate and its key in PEM (%s)"
                          % (args.certfile, key, error.reason or error))
    return context


class Channel:
    """One sensor on its way to the broker: its source, its ID, its count and its outbox."""

    def __init__(self, args, named, several):
        self.source = Source(named, args.temperature_offset)
        self.device_id = "%s_%s" % (args.device_id, named.label) if several else args.device_id
        self.state_topic = state_topic(args, self.device_id)
        self.spool_path = args.spool and (args.spool + "." + named.label if several else args.spool)
        self.failures = FailureLog(report, named.label if several else None)
        self.air = SensorAir(named, args, report)
        self.count = None
        self.spool = None
        self.outbox = None
        self.taken = 0

    def open_files(self, args):
        # Checked before the count file is made, so that a refusal leaves no file behind.
        if self.spool_path:
            refuse_odd_file("--spool", self.spool_path)
        self.count = Count(args.state, self.device_id)
        self.spool = Spool(self.spool_path) if self.spool_path else None

    def read(self):
        """A reading, or None after a failure, which is reported."""
        try:
            reading = self.source.read()
        except tarvel.SensorError as error:
            self.failures.failed(error)
            return None
        self.failures.succeeded()
        return reading

    def add(self, reading):
        self.taken += 1
        derived = self.air.update(reading, self.source.sensor)
        self.outbox.add(state_message(self.count.next(), reading, derived))


def first_readings(args, channels):
    """A reading of every sensor, before anything is announced: a device that cannot be read must not
    appear in Home Assistant. Returns the readings, or the exit status."""
    for named in args.sensors:
        try:
            os.close(os.open(named.device, os.O_RDWR | os.O_CLOEXEC))
        except OSError as error:
            report("cannot open the I2C bus %s: %s" % (named.device, error.strerror))
            return BROKER_FAILED
    readings = []
    for channel in channels:
        reading = channel.read()
        if reading is None:
            report("no reading from the sensor at 0x%02x on %s; nothing announced"
                   % (channel.source.named.address, channel.source.named.device))
            return SENSOR_FAILED
        readings.append(reading)
    return readings


def publish(args, link, channels, first):
    try:
        return publish_readings(args, link, channels, first)
    finally:
        for channel in channels:
            channel.failures.end_of_run()


def publish_readings(args, link, channels, first):
    taken = 0
    schedule = Schedule(args.interval)
    schedule.advance()
    while args.count is None or taken < args.count:
        failed = False
        for channel, reading in zip(channels, first if taken == 0 else [None] * len(channels)):
            reading = reading or channel.read()
            if reading is None:
                failed = True
            else:
                channel.add(reading)
        taken += 1
        # Between readings the queues are worked on until the next slot, which the queue work never moves.
        due = schedule.advance(failed)
        if args.count is not None and taken == args.count:
            due = time.monotonic() + DRAIN_TIMEOUT_S
        while True:
            # The ids are the link's, for every sensor's messages: an outbox that took them for itself would
            # leave the others' readings unacknowledged for ever.
            acknowledged = link.take_acknowledged()
            for channel in channels:
                channel.outbox.deliver(acknowledged)
            left = due - time.monotonic()
            if left <= 0 or (taken == args.count and not any(channel.outbox for channel in channels)):
                break
            link.changed.wait(left)
            link.changed.clear()
    waiting = sum(len(channel.outbox) for channel in channels)
    if waiting:
        kept = "; the rest stay in " + args.spool if args.spool else ""
        sent = sum(channel.taken for channel in channels)
        report("the broker took only %d of the last %d readings within %d s%s"
               % (sent - waiting, sent, DRAIN_TIMEOUT_S, kept))
        return BROKER_FAILED
    return 0


def main(argv=None):
    args = parse_args(argv)
    with sigterm_as_interrupt():
        return run(args)


def run(args):
    link = None
    channels = []
    try:
        try:
            password = read_password(args.password_file) if args.password_file else None
            tls = tls_context(args) if args.tls else None
            channels = [Channel(args, named, len(args.sensors) > 1) for named in args.sensors]
            for channel in channels:
                channel.open_files(args)
        except Refused as error:
            report(str(error))
            return BAD_ARGUMENT
        set_timezone(args.timezone)
        first = first_readings(args, channels)
        if isinstance(first, int):
            return first
        link = Link(args, [(channel.device_id, channel.state_topic) for channel in channels])
        link.set_credentials(password, tls)
        problem = link.start()
        if problem:
            report(problem)
            link.client.loop_stop()
            return BROKER_FAILED
        for channel in channels:
            channel.outbox = Outbox(link, args.queue, channel.spool, channel.state_topic)
        status = publish(args, link, channels, first)
        dropped = sum(channel.outbox.dropped for channel in channels)
        if dropped:
            report("%d readings were dropped while the broker was away" % dropped)
        link.stop()
        return status
    except KeyboardInterrupt:
        # A second Ctrl-C (or SIGTERM) must not cut the goodbye short with a traceback.
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        if link is not None:
            link.stop()
        return 130
    finally:
        for channel in channels:
            channel.air.close()


if __name__ == "__main__":
    sys.exit(main())
