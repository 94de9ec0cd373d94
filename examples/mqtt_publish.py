#!/usr/bin/env python3
"""Publish readings of a BME680 or BME688 to an MQTT broker, announced to Home Assistant.

Each reading is one JSON message on PREFIX/ID/state, sent with QoS 1:

    {"reading": 1, "time": "2023-05-17T14:03:09+02:00", "temperature_degC": 23.4567528,
     "pressure_Pa": 100852.32, "humidity_percent": 41.2741928, "gas_resistance_ohm": 12350.4434,
     "status": 176}

"reading" counts the readings taken under this ID, on over restarts of the publisher (the count is kept
in --state), so a gap in it shows readings that were lost. PREFIX/ID/availability says "online" while the
publisher runs and "offline" after it stops or its connection dies (the broker sends the last will). Home
Assistant finds the four sensors through retained discovery messages under homeassistant/sensor/ID/. The
sensor is read once before anything is announced.

While the broker is away, readings wait in a queue of --queue entries and go out in order once it is
back; past that bound the oldest give way, and the count of dropped readings is reported. With --spool
they also wait in a file of this program's own, so a restart of the publisher delivers them as well.
Give each Pi its own --id: the broker lets only one client use it at a time.

    python3 mqtt_publish.py --host broker.local                  # every 3 s until Ctrl-C
    python3 mqtt_publish.py /dev/i2c-1 0x76 --host broker.local --interval 60 --spool ~/.local/state/tarvel/spool
    python3 mqtt_publish.py --host broker.example --tls --username pi --password-file ~/.mqtt-password
"""
import argparse
import collections
import errno
import fcntl
import json
import math
import os
import re
import signal
import socket
import ssl
import stat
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
# The pause between tries to reach a broker that has gone: short, so that the readings flow again within
# a second or two of its return; a try costs the broker one refused connection.
RECONNECT_DELAY_S = 1
# The longest interval: a year, which every clock and timed wait of the platforms this runs on holds with
# room to spare (a 32-bit time_t among them).
MAX_INTERVAL_S = 365 * 24 * 3600
# Home Assistant shows a sensor as unavailable when no state has come for this many intervals (and at
# least EXPIRE_MIN_S), as when the publisher hangs with its connection still open.
EXPIRE_INTERVALS = 3
EXPIRE_MIN_S = 15
# The first line of a spool file and of a count file, naming the format and its version.
SPOOL_HEADER = "tarvel mqtt_publish spool 1"
COUNT_HEADER = "tarvel mqtt_publish count 1"
# Exit statuses: 1 for a broker or sensor that cannot be used now, 2 for a wrong argument or a file named
# by one (argparse's own status), which no retry mends.
BROKER_FAILED = 1
BAD_ARGUMENT = 2
# Messages handed to the client at a time; the rest wait in the queue, which keeps them in order.
WINDOW = 20
# Acknowledged readings that may stay in the spool before it is written anew without them: a crash sends
# them again, with the WINDOW in flight, so at most SPOOL_BATCH - 1 + WINDOW = 39 arrive twice. Each
# rewrite writes all waiting readings, so a batch of one would write a long queue over and over.
SPOOL_BATCH = WINDOW
# A connection that the broker ends this soon after accepting it is cut short, as when another client
# connects with the same client id and the broker drops the older one; so many in a row, each made again
# at the first try, tell that apart from an outage, in which tries fail.
CUT_SHORT_S = 5
CUT_SHORT_CONNECTIONS = 3
NAME = re.compile(r"^[A-Za-z0-9_-]+$")
TIME_STAMP = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d$")
SENSORS = [
    # key in the message, name, Home Assistant device class, unit, digits shown (the sensor's resolution)
    ("temperature_degC", "Temperature", "temperature", "°C", 2),
    ("pressure_Pa", "Pressure", "pressure", "Pa", 0),
    ("humidity_percent", "Humidity", "humidity", "%", 1),
    # Home Assistant has no device class for a resistance.
    ("gas_resistance_ohm", "Gas resistance", None, "Ω", 0),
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
    if not (math.isfinite(value) and 0 <= value <= MAX_INTERVAL_S):
        raise argparse.ArgumentTypeError("must be a number of seconds from 0 to %d (a year): %s"
                                         % (MAX_INTERVAL_S, text))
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
    args = parser.parse_args(argv)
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
    expire_after = max(math.ceil(EXPIRE_INTERVALS * args.interval), EXPIRE_MIN_S)
    for key, label, device_class, unit, precision in SENSORS:
        config = {"name": label, "unique_id": "%s_%s" % (args.device_id, key),
                  "state_topic": state_topic, "value_template": "{{ value_json.%s }}" % key,
                  "unit_of_measurement": unit, "state_class": "measurement",
                  "suggested_display_precision": precision, "qos": 1, "expire_after": expire_after,
                  "availability_topic": availability_topic, "payload_available": "online",
                  "payload_not_available": "offline", "device": device,
                  "origin": {"name": "tarvel mqtt_publish.py"}}
        if device_class:
            config["device_class"] = device_class
        topic = "%s/sensor/%s/%s/config" % (args.discovery_prefix, args.device_id, key)
        yield topic, json.dumps(config, ensure_ascii=False)


def report(text):
    print("mqtt_publish: " + text, file=sys.stderr, flush=True)


class Refused(Exception):
    """A file named by an option (or its default) that this program cannot or must not use; the text names
    the option and the file."""


def kind_of(mode):
    for test, kind in ((stat.S_ISDIR, "a folder"), (stat.S_ISFIFO, "a FIFO"), (stat.S_ISCHR, "a device"),
                       (stat.S_ISBLK, "a device"), (stat.S_ISSOCK, "a socket")):
        if test(mode):
            return kind
    return "something else"


def refuse_odd_file(option, path):
    """Refuses a path that is there as anything but a regular file, before it is opened: opening a device
    can act on it, and a FIFO is no file to keep readings in."""
    try:
        mode = os.lstat(path).st_mode
    except FileNotFoundError:
        return
    except OSError as error:
        raise Refused("%s %s: %s" % (option, path, error.strerror))
    if stat.S_ISLNK(mode):
        raise Refused("%s %s: a symbolic link, which is not followed" % (option, path))
    if not stat.S_ISREG(mode):
        raise Refused("%s %s: %s, not a regular file" % (option, path, kind_of(mode)))


def read_all(fd):
    chunks = []
    while True:
        chunk = os.read(fd, 1 << 16)
        if not chunk:
            return b"".join(chunks)
        chunks.append(chunk)


def write_all(fd, data, offset):
    """Writes at an offset of its own, so that the descriptor's position never runs past a line that was cut
    short and then taken back."""
    view = memoryview(data)
    while view:
        written = os.pwrite(fd, view, offset)
        view = view[written:]
        offset += written


def open_own_file(option, path, header):
    """Opens a file of this program's own for reading and writing, creating it when missing, and locks it
    against a second publisher. Returns the descriptor and what follows the header line, or None for a file
    that is new or empty. Refuses a link (an attacker's, in a folder others can write), anything but a
    regular file, and a file that does not start with the header, leaving them as they are."""
    refuse_odd_file(option, path)
    try:
        # Non-blocking, should something else have taken the name since the check.
        fd = os.open(path, os.O_RDWR | os.O_CREAT | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC, 0o600)
    except OSError as error:
        reason = "a symbolic link, which is not followed" if error.errno == errno.ELOOP else error.strerror
        raise Refused("%s %s: %s" % (option, path, reason))
    try:
        mode = os.fstat(fd).st_mode
        if not stat.S_ISREG(mode):
            raise Refused("%s %s: %s, not a regular file" % (option, path, kind_of(mode)))
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            # A publisher that rewrote the file renamed a new one over it after it was opened here; this one
            # is no longer the file, and the lock on it keeps out nobody.
            if not os.path.samestat(os.fstat(fd), os.stat(path)):
                raise BlockingIOError
        except (BlockingIOError, FileNotFoundError):
            raise Refused("%s %s: in use by another mqtt_publish.py" % (option, path))
        content = read_all(fd)
        if not content:
            return fd, None
        first, _, rest = content.partition(b"\n")
        if first != header.encode():
            raise Refused("%s %s: not a file of this program (its first line is not \"%s\"); left as it is"
                          % (option, path, header))
        return fd, rest
    except BaseException:
        os.close(fd)
        raise


MESSAGE_VALUES = ["temperature_degC", "pressure_Pa", "humidity_percent", "gas_resistance_ohm"]


def is_reading(line):
    """Whether a line of a spool is a state message as this program sends them."""
    try:
        message = json.loads(line)
    except ValueError:
        return False
    return (isinstance(message, dict) and set(message) == {"reading", "time", "status", *MESSAGE_VALUES}
            and type(message["reading"]) is int and message["reading"] >= 1
            and isinstance(message["time"], str) and TIME_STAMP.match(message["time"]) is not None
            and all(type(message[key]) in (int, float) and math.isfinite(message[key]) for key in MESSAGE_VALUES)
            and type(message["status"]) is int and 0 <= message["status"] <= 255)


class Spool:
    """The readings not yet acknowledged, on disk: the header line, then one state message per line. Lines
    that are not readings (one cut short by a power failure, say) are left out, and said so.

    A reading is appended to the file when it is taken. The file is never rewritten in place: a new one is
    written next to it, synced and renamed over it, so that a crash at any instant leaves the old or the
    new one whole. That happens at the start, once SPOOL_BATCH readings have been acknowledged, and once
    none is left. A file that cannot be written, on a full disk say, is said so once; the readings then
    wait in memory only, and each new one tries to write them all again."""

    def __init__(self, path):
        self.path = path
        self.new_path = path + ".new"
        self.folder = os.path.dirname(path) or "."
        self.failing = False
        # Readings acknowledged since the file was last written anew, which a crash would send again.
        self.stale = 0
        self.fd, rest = open_own_file("--spool", path, SPOOL_HEADER)
        self.size = os.fstat(self.fd).st_size
        lines = [line.decode("utf-8", errors="replace") for line in (rest or b"").split(b"\n") if line]
        self.kept = [line for line in lines if is_reading(line)]
        if len(self.kept) < len(lines):
            report("%d lines of %s are not readings and are left out" % (len(lines) - len(self.kept), path))
        # Written anew unless it is as this program writes it, so that the lines left out are gone and the
        # next reading starts a line.
        if rest is None or rest != "".join(line + "\n" for line in self.kept).encode():
            self.replace(self.kept)

    def holds_readings(self):
        return self.size > len(SPOOL_HEADER) + 1

    def add(self, message, outstanding):
        """Appends the reading just taken; outstanding are all readings not yet acknowledged, the new one
        last, which are written whole where the file could not be written before."""
        if self.failing:
            self.replace(outstanding)
            return
        data = (message + "\n").encode()
        try:
            write_all(self.fd, data, self.size)
            os.fsync(self.fd)
        except OSError as error:
            # A line cut short would run into the next reading's: the file goes back to its last whole line.
            try:
                os.ftruncate(self.fd, self.size)
            except OSError:
                pass
            self.failed(error)
            return
        self.size += len(data)

    def replace(self, outstanding):
        data = "".join(line + "\n" for line in [SPOOL_HEADER, *outstanding]).encode()
        try:
            # Left by a crash before the rename; the lock on the spool keeps other publishers off the name.
            os.unlink(self.new_path)
        except FileNotFoundError:
            pass
        except OSError as error:
            return self.failed(error)
        try:
            fd = os.open(self.new_path, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC, 0o600)
        except OSError as error:
            return self.failed(error)
        try:
            # Locked before it takes the spool's name, so that no second publisher finds it free.
            fcntl.flock(fd, fcntl.LOCK_EX)
            write_all(fd, data, 0)
            os.fsync(fd)
            os.replace(self.new_path, self.path)
        except OSError as error:
            os.close(fd)
            try:
                os.unlink(self.new_path)
            except OSError:
                pass
            return self.failed(error)
        os.close(self.fd)
        self.fd = fd
        self.size = len(data)
        self.stale = 0
        try:
            folder = os.open(self.folder, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
            try:
                os.fsync(folder)
            finally:
                os.close(folder)
        except OSError as error:
            return self.failed(error)
        if self.failing:
            self.failing = False
            report("--spool %s: written again, with the %d readings waiting" % (self.path, len(outstanding)))
        return True

    def failed(self, error):
        if not self.failing:
            report("--spool %s: cannot be written (%s); the readings wait in memory only until it can"
                   % (self.path, error.strerror))
        self.failing = True
        return False


class Count:
    """The number of readings taken under this ID, in FOLDER/ID.count, so that a restarted publisher counts
    on and readings lost in between leave a gap. A power cut may lose the last few updates of the file;
    the numbers after it then come again, with later times."""

    def __init__(self, folder, device_id):
        try:
            mode = os.stat(folder).st_mode
        except FileNotFoundError:
            mode = None
        except OSError as error:
            raise Refused("--state %s: %s" % (folder, error.strerror))
        if mode is not None and not stat.S_ISDIR(mode):
            kind = "a plain file" if stat.S_ISREG(mode) else kind_of(mode)
            raise Refused("--state %s: %s, not a folder" % (folder, kind))
        try:
            os.makedirs(folder, mode=0o700, exist_ok=True)
        except OSError as error:
            raise Refused("--state %s: %s" % (folder, error.strerror))
        path = os.path.join(folder, device_id + ".count")
        fd, rest = open_own_file("--state", path, COUNT_HEADER)
        self.file = os.fdopen(fd, "r+b")
        if rest is None:
            self.file.write(COUNT_HEADER.encode() + b"\n")
            self.file.flush()
        lines = [line.decode("utf-8", errors="replace") for line in (rest or b"").split(b"\n") if line]
        if lines and not (len(lines) == 1 and lines[0].isdigit()):
            self.file.close()
            raise Refused("--state %s: its count is not a number; left as it is" % path)
        self.taken = int(lines[0]) if lines else 0

    def next(self):
        self.taken += 1
        self.file.seek(0)
        self.file.write(("%s\n%d\n" % (COUNT_HEADER, self.taken)).encode())
        self.file.truncate()
        self.file.flush()
        return self.taken


class Outbox:
    """Readings on their way to the broker, oldest first, until the broker acknowledges each. At most
    `bound` wait, besides the WINDOW at most that the client has and the broker has not acknowledged yet;
    the oldest waiting give way to new ones beyond that. With a spool, every reading not yet acknowledged
    is also in its file, and acknowledged ones leave it SPOOL_BATCH at a time, or all once none is left."""

    def __init__(self, link, bound, spool):
        self.link = link
        self.bound = bound
        self.waiting = collections.deque()
        self.in_flight = []
        self.dropped = 0
        self.spool = spool
        if spool:
            for message in spool.kept:
                self.keep(message)
            if self.waiting:
                report("%d readings from %s are waiting to be delivered" % (len(self.waiting), spool.path))

    def __len__(self):
        return len(self.waiting) + len(self.in_flight)

    def keep(self, message):
        self.waiting.append(message)
        # Those the client has can no longer give way: counted against the bound, they would make the reading
        # just taken give way while the first ones after an outage await their acknowledgement.
        if len(self.waiting) > self.bound:
            self.waiting.popleft()
            self.dropped += 1

    def outstanding(self):
        return [message for _, _, message in self.in_flight] + list(self.waiting)

    def add(self, message):
        dropped = self.dropped
        self.keep(message)
        if self.spool:
            self.spool.add(message, self.outstanding())
        if self.dropped > dropped and (self.dropped == 1 or self.dropped % 100 == 0):
            report("queue full: %d readings dropped so far, the oldest first" % self.dropped)

    def deliver(self):
        """Hands waiting readings to the client while it is connected, and lets go of acknowledged ones."""
        acknowledged = self.link.take_acknowledged()
        held = len(self.in_flight)
        self.in_flight = [entry for entry in self.in_flight if entry[0] not in acknowledged]
        # Written anew before the window fills again: the old file then holds at most SPOOL_BATCH - 1 + WINDOW
        # readings that the broker has, acknowledged or in flight.
        if self.spool:
            self.spool.stale += held - len(self.in_flight)
            if self.spool.stale >= SPOOL_BATCH or not self and (self.spool.holds_readings() or self.spool.failing):
                self.spool.replace(self.outstanding())
        # A message handed over while the connection drops stays with the client, which sends it again on
        # reconnecting, so nothing is lost between the check and the publish. It does so only after saying
        # that it is connected again: until the broker has acknowledged those, a new one would overtake them.
        client = self.link.client
        connection = self.link.connections
        resending = any(handed != connection for _, handed, _ in self.in_flight)
        while self.waiting and not resending and len(self.in_flight) < WINDOW and client.is_connected():
            message = self.waiting.popleft()
            mid = client.publish(self.link.state_topic, message, qos=1).mid
            self.in_flight.append((mid, connection, message))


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
        # Connections the broker has accepted so far, counted by the client's network thread; when the
        # current one began, and how many before it in a row the broker cut short.
        self.connections = 0
        self.connected_at = None
        self.cut_short = 0
        self.stopping = False
        client = mqtt.Client(mqtt.CallbackAPIVersion.VERSION2, client_id="tarvel-" + args.device_id)
        client.will_set(self.availability_topic, "offline", qos=1, retain=True)
        client.reconnect_delay_set(min_delay=RECONNECT_DELAY_S, max_delay=RECONNECT_DELAY_S)
        client.max_inflight_messages_set(WINDOW)
        client.on_connect = self.on_connect
        client.on_disconnect = self.on_disconnect
        client.on_connect_fail = self.on_connect_fail
        client.on_publish = self.on_publish
        self.client = client

    def set_credentials(self, password, tls):
        if self.args.username is not None:
            self.client.username_pw_set(self.args.username, password)
        if tls:
            self.client.tls_set_context(tls)

    # The callbacks run on the client's network thread: they only note what happened and wake the main
    # thread, which does all the publishing of readings.
    def on_connect(self, client, userdata, flags, reason_code, properties):
        if reason_code.is_failure:
            self.cut_short = 0
            # At the start, the refusal is the start's error; later the client goes on trying.
            if self.answered:
                report("the broker refused the connection: %s; trying again" % reason_code)
            self.refusal = str(reason_code)
        else:
            self.refusal = None
            self.connections += 1
            self.connected_at = time.monotonic()
            if self.lost:
                if self.cut_short < CUT_SHORT_CONNECTIONS:
                    report("connected to the broker again")
                self.lost = False
            client.publish(self.availability_topic, "online", qos=1, retain=True)
            if not self.args.no_discovery:
                for topic, config in discovery_messages(self.args, self.state_topic, self.availability_topic):
                    client.publish(topic, config, qos=1, retain=True)
        self.answered = True
        self.changed.set()

    def on_disconnect(self, client, userdata, flags, reason_code, properties):
        if self.connected_at is not None and not self.stopping:
            if time.monotonic() - self.connected_at < CUT_SHORT_S:
                self.cut_short += 1
            else:
                self.cut_short = 0
            if self.cut_short == CUT_SHORT_CONNECTIONS:
                report("the broker drops each connection right after accepting it, as it does when another "
                       "client connects as tarvel-%s: another publisher uses --id %s (the host name by default); "
                       "give each Pi its own with --id NAME" % (self.args.device_id, self.args.device_id))
        self.connected_at = None
        if (not self.lost and self.answered and self.refusal is None and not self.stopping
                and self.cut_short < CUT_SHORT_CONNECTIONS):
            report("lost the broker (%s); keeping readings until it is back" % reason_code)
        self.lost = True
        self.changed.set()

    def on_connect_fail(self, client, userdata):
        # The other client's connections go through at once; a try that fails is an outage.
        self.cut_short = 0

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
        try:
            self.client.loop_stop()
        except AttributeError:
            # paho's network thread ended on its own after the disconnect, between loop_stop's check that
            # it runs and its join: stopped, as asked.
            pass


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


def set_up_sensor(args):
    tarvel.init(args.device, args.address)
    if args.timezone:
        tarvel.set_timezone("TZ=" + args.timezone)
    # The module set TZ in the C library's environment; Python's own offsets follow it from here on.
    time.tzset()
    tarvel.forced_mode()


def sensor_answers(args):
    """Whether the sensor gives a reading, tried in a child process: a device or sensor failure ends the
    process inside the module with the module's line alone, which names neither this program nor the
    device. Returns the child's exit status, 0 for a reading."""
    try:
        os.close(os.open(args.device, os.O_RDWR | os.O_CLOEXEC))
    except OSError as error:
        report("cannot open the I2C bus %s: %s" % (args.device, error.strerror))
        return BROKER_FAILED
    # Forked before the client's thread starts, so the child copies no lock that another thread holds.
    child = os.fork()
    if child == 0:
        status = 1
        try:
            set_up_sensor(args)
            tarvel.get_data()
            status = 0
        finally:
            os._exit(status)
    status = os.waitstatus_to_exitcode(os.waitpid(child, 0)[1])
    if status != 0:
        report("no reading from the sensor at 0x%02x on %s (status %d); nothing announced"
               % (args.address, args.device, status))
    return status


def first_reading(args):
    """Sets the sensor up and takes a reading, before anything is announced: a device that cannot be read
    must not appear in Home Assistant. Returns the reading and its Unix time, or the exit status."""
    status = sensor_answers(args)
    if status != 0:
        return status
    set_up_sensor(args)
    return tarvel.get_data(), time.time()


def publish(args, link, outbox, count, first):
    taken = 0
    slot = time.monotonic()
    while args.count is None or taken < args.count:
        reading, taken_at = first if taken == 0 else (tarvel.get_data(), time.time())
        taken += 1
        outbox.add(state_message(count.next(), reading, taken_at))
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
        return BROKER_FAILED
    return 0


def main(argv):
    args = parse_args(argv)
    link = None
    try:
        try:
            password = read_password(args.password_file) if args.password_file else None
            tls = tls_context(args) if args.tls else None
            # Checked before the count file is made, so that a refusal leaves no file behind.
            if args.spool:
                refuse_odd_file("--spool", args.spool)
            count = Count(args.state, args.device_id)
            spool = Spool(args.spool) if args.spool else None
        except Refused as error:
            report(str(error))
            return BAD_ARGUMENT
        first = first_reading(args)
        if isinstance(first, int):
            return first
        link = Link(args)
        link.set_credentials(password, tls)
        problem = link.start()
        if problem:
            report(problem)
            link.client.loop_stop()
            return BROKER_FAILED
        outbox = Outbox(link, args.queue, spool)
        # A device or sensor failure ends the process inside the module (status 255, message on stderr); the
        # broker then tells the subscribers "offline", and the spool keeps what was not yet delivered.
        status = publish(args, link, outbox, count, first)
        if outbox.dropped:
            report("%d readings were dropped while the broker was away" % outbox.dropped)
        link.stop()
        return status
    except KeyboardInterrupt:
        # A second Ctrl-C must not cut the goodbye short with a traceback.
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        if link is not None:
            link.stop()
        return 130


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
