#!/usr/bin/env python3
"""Publish readings of a BME680 or BME688 to an MQTT broker, announced to Home Assistant.

Each reading is one JSON message on PREFIX/ID/state, sent with QoS 1:

    {"reading": 1, "time": "2023-05-17T14:03:09+02:00", "temperature_degC": 23.4567528,
     "pressure_Pa": 100852.32, "humidity_percent": 41.2741928, "gas_resistance_ohm": 12350.4434,
     "status": 176}

"reading" counts from 1 since the start, so a gap in it shows readings that were dropped. PREFIX/ID/
availability says "online" while the publisher runs and "offline" after it stops or its connection dies
(the broker sends the last will). Home Assistant finds the four sensors through retained discovery
messages under homeassistant/sensor/ID/.

While the broker is away, readings wait in a queue of --queue entries and go out in order once it is
back; past that bound the oldest give way, and the count of dropped readings is reported. With --spool
they also wait in a file, so a restart of the publisher delivers them as well.

    python3 mqtt_publish.py --host broker.local                  # every 3 s until Ctrl-C
    python3 mqtt_publish.py /dev/i2c-1 0x76 --host broker.local --interval 60 --spool /var/tmp/bme68x.spool
    python3 mqtt_publish.py --host broker.example --tls --username pi --password-file ~/.mqtt-password
"""
import argparse
import collections
import json
import math
import os
import re
import signal
import socket
import ssl
import sys
import threading
import time

try:
    import paho.mqtt.client as mqtt
except ImportError:
    sys.exit("mqtt_publish: needs paho-mqtt 2 or later: pip install paho-mqtt (or .[mqtt] in the tarvel source)")

import tarvel

# How long the start waits for the broker's answer, and the end for the last readings to be delivered.
CONNECT_TIMEOUT_S = 15
DRAIN_TIMEOUT_S = 30
# Messages handed to the client at a time; the rest wait in the queue, which keeps them in order.
WINDOW = 20
NAME = re.compile(r"^[A-Za-z0-9_-]+$")
SENSORS = [
    # key in the message, name, Home Assistant device class, unit
    ("temperature_degC", "Temperature", "temperature", "°C"),
    ("pressure_Pa", "Pressure", "pressure", "Pa"),
    ("humidity_percent", "Humidity", "humidity", "%"),
    # Home Assistant has no device class for a resistance.
    ("gas_resistance_ohm", "Gas resistance", None, "Ω"),
]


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
                        help="the name of this sensor in topics and in Home Assistant (default: the host name, "
                        "%(default)s)")
    topics.add_argument("--topic", type=topic_prefix, default="tarvel", metavar="PREFIX",
                        help="readings go to PREFIX/ID/state (default: %(default)s)")
    topics.add_argument("--discovery-prefix", type=topic_prefix, default="homeassistant", metavar="PREFIX",
                        help="Home Assistant's discovery prefix (default: %(default)s)")
    topics.add_argument("--no-discovery", action="store_true", help="send no Home Assistant discovery messages")
    topics.add_argument("--queue", type=positive_int, default=10000, metavar="N",
                        help="readings kept while the broker is away (default: %(default)s)")
    topics.add_argument("--spool", metavar="FILE", help="keep the waiting readings in FILE as well, so that they "
                        "survive a restart of the publisher (a reading may then arrive twice)")
    args = parser.parse_args(argv)
    if args.keyfile and not args.certfile:
        parser.error("--keyfile needs --certfile")
    args.tls = args.tls or bool(args.cafile or args.certfile)
    if args.port is None:
        args.port = 8883 if args.tls else 1883
    return args


def name_of_this_machine():
    return re.sub(r"[^A-Za-z0-9_-]", "_", socket.gethostname().split(".")[0]) or "bme68x"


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


def local_time(reading, taken_at):
    """The reading's time stamp with its zone's offset, e.g. 2023-05-17T14:03:09+02:00."""
    year, month, day, hour, minute, second = reading[:6]
    # The module stamps the reading with the C library's local time, which follows the zone it set; the
    # offset in force then is that of the same clock a moment later (or a second before, across a tick).
    offset = time.localtime(taken_at).tm_gmtoff
    for instant in (taken_at, taken_at - 1):
        local = time.localtime(instant)
        if local[:6] == (year, month, day, hour, minute, second):
            offset = local.tm_gmtoff
            break
    sign = "+" if offset >= 0 else "-"
    hours, minutes = divmod(abs(offset) // 60, 60)
    return "%04d-%02d-%02dT%02d:%02d:%02d%s%02d:%02d" % (year, month, day, hour, minute, second, sign, hours,
                                                         minutes)


def state_message(number, reading, taken_at):
    temperature, pressure, humidity, gas, status = reading[6:]
    return json.dumps({"reading": number, "time": local_time(reading, taken_at), "temperature_degC": temperature,
                       "pressure_Pa": pressure, "humidity_percent": humidity, "gas_resistance_ohm": gas,
                       "status": status})


def discovery_messages(args, state_topic, availability_topic):
    """Home Assistant's retained configuration messages: one sensor per quantity, one device per Pi."""
    device = {"identifiers": ["tarvel_" + args.device_id], "name": "BME68x " + args.device_id,
              "manufacturer": "Bosch Sensortec", "model": "BME680 / BME688"}
    for key, label, device_class, unit in SENSORS:
        config = {"name": label, "unique_id": "%s_%s" % (args.device_id, key),
                  "state_topic": state_topic, "value_template": "{{ value_json.%s }}" % key,
                  "unit_of_measurement": unit, "state_class": "measurement",
                  "availability_topic": availability_topic, "payload_available": "online",
                  "payload_not_available": "offline", "device": device}
        if device_class:
            config["device_class"] = device_class
        topic = "%s/sensor/%s/%s/config" % (args.discovery_prefix, args.device_id, key)
        yield topic, json.dumps(config, ensure_ascii=False)


def report(text):
    print("mqtt_publish: " + text, file=sys.stderr, flush=True)


class Outbox:
    """Readings on their way to the broker, oldest first, until the broker acknowledges each. At most
    `bound` wait; the oldest give way to new ones beyond that. With a spool file, every reading not yet
    acknowledged is also in the file, which is emptied once all of them are."""

    def __init__(self, link, bound, spool_path):
        self.link = link
        self.bound = bound
        self.waiting = collections.deque()
        self.in_flight = []
        self.dropped = 0
        self.spool = None
        if spool_path:
            self.spool = open(spool_path, "a+", encoding="utf-8")
            self.spool.seek(0)
            for line in self.spool:
                if line.endswith("\n"):
                    self.keep(line[:-1])
            if self.waiting:
                report("%d readings from %s are waiting to be delivered" % (len(self.waiting), spool_path))

    def __len__(self):
        return len(self.waiting) + len(self.in_flight)

    def keep(self, message):
        self.waiting.append(message)
        if len(self) > self.bound and self.waiting:
            self.waiting.popleft()
            self.dropped += 1

    def add(self, message):
        if self.spool:
            self.spool.write(message + "\n")
            self.spool.flush()
            os.fsync(self.spool.fileno())
        dropped = self.dropped
        self.keep(message)
        if self.dropped > dropped and (self.dropped == 1 or self.dropped % 100 == 0):
            report("queue full: %d readings dropped so far, the oldest first" % self.dropped)

    def deliver(self):
        """Hands waiting readings to the client while it is connected, and lets go of acknowledged ones."""
        acknowledged = self.link.take_acknowledged()
        self.in_flight = [mid for mid in self.in_flight if mid not in acknowledged]
        # A message handed over while the connection drops stays with the client, which sends it again on
        # reconnecting, so nothing is lost between the check and the publish.
        client = self.link.client
        while self.waiting and len(self.in_flight) < WINDOW and client.is_connected():
            self.in_flight.append(client.publish(self.link.state_topic, self.waiting.popleft(), qos=1).mid)
        if self.spool and not self and self.spool.tell():
            self.spool.seek(0)
            self.spool.truncate()
            self.spool.flush()
            os.fsync(self.spool.fileno())


class Link:
    """The connection to the broker, as the client's network thread reports it."""

    def __init__(self, args):
        self.args = args
        self.state_topic = "%s/%s/state" % (args.topic, args.device_id)
        self.availability_topic = "%s/%s/availability" % (args.topic, args.device_id)
        self.changed = threading.Event()
        # Message ids the broker has acknowledged since the main thread last looked, under their own lock:
        # the client calls on_publish holding its lock, and the main thread never takes both.
        self.acknowledged = set()
        self.acknowledged_lock = threading.Lock()
        self.answered = False
        self.refusal = None
        self.lost = False
        self.stopping = False
        client = mqtt.Client(mqtt.CallbackAPIVersion.VERSION2, client_id="tarvel-" + args.device_id)
        client.will_set(self.availability_topic, "offline", qos=1, retain=True)
        client.reconnect_delay_set(min_delay=1, max_delay=30)
        client.max_inflight_messages_set(WINDOW)
        client.on_connect = self.on_connect
        client.on_disconnect = self.on_disconnect
        client.on_publish = self.on_publish
        self.client = client

    def set_credentials(self, password):
        if self.args.username is not None:
            self.client.username_pw_set(self.args.username, password)
        if self.args.tls:
            context = ssl.create_default_context(cafile=self.args.cafile)
            if self.args.certfile:
                context.load_cert_chain(self.args.certfile, self.args.keyfile)
            self.client.tls_set_context(context)

    # The callbacks run on the client's network thread: they only note what happened and wake the main
    # thread, which does all the publishing of readings.
    def on_connect(self, client, userdata, flags, reason_code, properties):
        if reason_code.is_failure:
            # At the start, the refusal is the start's error; later the client goes on trying.
            if self.answered:
                report("the broker refused the connection: %s; trying again" % reason_code)
            self.refusal = str(reason_code)
        else:
            self.refusal = None
            if self.lost:
                report("connected to the broker again")
                self.lost = False
            client.publish(self.availability_topic, "online", qos=1, retain=True)
            if not self.args.no_discovery:
                for topic, config in discovery_messages(self.args, self.state_topic, self.availability_topic):
                    client.publish(topic, config, qos=1, retain=True)
        self.answered = True
        self.changed.set()

    def on_disconnect(self, client, userdata, flags, reason_code, properties):
        if not self.lost and self.answered and self.refusal is None and not self.stopping:
            report("lost the broker (%s); keeping readings until it is back" % reason_code)
        self.lost = True
        self.changed.set()

    def on_publish(self, client, userdata, mid, reason_code, properties):
        with self.acknowledged_lock:
            self.acknowledged.add(mid)
        self.changed.set()

    def take_acknowledged(self):
        """The ids acknowledged since the last call. The main thread records an id as soon as publish returns
        it and looks only afterwards, so an id here that it does not hold belongs to another message (the
        availability or a discovery config) and can go."""
        with self.acknowledged_lock:
            acknowledged, self.acknowledged = self.acknowledged, set()
        return acknowledged

    def start(self):
        """Connects, or says why not: None when the broker accepted us, else the reason."""
        where = "%s:%d" % (self.args.host, self.args.port)
        try:
            self.client.connect(self.args.host, self.args.port, keepalive=60)
        except ssl.SSLError as error:
            return "TLS with the broker at %s failed: %s" % (where, getattr(error, "verify_message", None)
                                                             or error.reason or error)
        except (OSError, ValueError) as error:
            return "cannot reach the broker at %s: %s" % (where, getattr(error, "strerror", None) or error)
        self.client.loop_start()
        deadline = time.monotonic() + CONNECT_TIMEOUT_S
        while not self.answered and time.monotonic() < deadline:
            self.changed.wait(deadline - time.monotonic())
            self.changed.clear()
        if self.refusal is not None:
            return "the broker at %s refused the connection: %s" % (where, self.refusal)
        if not self.answered:
            return "the broker at %s did not answer within %d s" % (where, CONNECT_TIMEOUT_S)
        return None

    def stop(self):
        self.stopping = True
        if self.client.is_connected():
            self.client.publish(self.availability_topic, "offline", qos=1, retain=True).wait_for_publish(2)
        self.client.disconnect()
        self.client.loop_stop()


def read_password(path):
    try:
        with open(path, encoding="utf-8") as file:
            return file.readline().rstrip("\r\n")
    except OSError as error:
        raise SystemExit("mqtt_publish: cannot read the password file %s: %s" % (path, error.strerror))


def publish(args, link, outbox):
    tarvel.init(args.device, args.address)
    if args.timezone:
        tarvel.set_timezone("TZ=" + args.timezone)
    # The module set TZ in the C library's environment; Python's own offsets follow it from here on.
    time.tzset()
    tarvel.forced_mode()
    taken = 0
    slot = time.monotonic()
    while args.count is None or taken < args.count:
        reading = tarvel.get_data()
        taken += 1
        outbox.add(state_message(taken, reading, time.time()))
        # Between readings the queue is worked on until the next slot, which the queue work never moves.
        slot = next_slot(slot, args.interval)
        due = slot
        if args.count is not None and taken == args.count:
            due = time.monotonic() + DRAIN_TIMEOUT_S
        while True:
            outbox.deliver()
            left = due - time.monotonic()
            if left <= 0 or (taken == args.count and not outbox):
                break
            link.changed.wait(left)
            link.changed.clear()
    if outbox:
        kept = "; the rest stay in " + args.spool if args.spool else ""
        report("the broker took only %d of the last %d readings within %d s%s"
               % (taken - len(outbox), taken, DRAIN_TIMEOUT_S, kept))
        return 1
    return 0


def main(argv):
    args = parse_args(argv)
    password = read_password(args.password_file) if args.password_file else None
    link = Link(args)
    try:
        try:
            link.set_credentials(password)
        except (OSError, ssl.SSLError) as error:
            report("cannot load the TLS files: %s" % (getattr(error, "strerror", None) or error))
            return 1
        problem = link.start()
        if problem:
            report(problem)
            link.client.loop_stop()
            return 1
        try:
            outbox = Outbox(link, args.queue, args.spool)
        except OSError as error:
            report("cannot open the spool file %s: %s" % (args.spool, error.strerror))
            link.stop()
            return 1
        # A device or sensor failure ends the process inside the module (status 255, message on stderr); the
        # broker then tells the subscribers "offline", and the spool keeps what was not yet delivered.
        status = publish(args, link, outbox)
        if outbox.dropped:
            report("%d readings were dropped while the broker was away" % outbox.dropped)
        link.stop()
        return status
    except KeyboardInterrupt:
        # A second Ctrl-C must not cut the goodbye short with a traceback.
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        link.stop()
        return 130


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
