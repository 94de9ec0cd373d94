"""The connection to the broker, kept by paho's network thread, which reconnects on its own."""
import ssl
import sys
import threading
import time

try:
    import paho.mqtt.client as mqtt
except ImportError:
    sys.exit("tarvel-mqtt: needs paho-mqtt 2 or later: pip install 'tarvel[mqtt]'")

from tarvel_programs.mqtt_messages import discovery_messages, report

# How long the start waits for the broker's answer.
CONNECT_TIMEOUT_S = 15
# The pause between tries to reach a broker that has gone: short, so that the readings flow again within
# a second or two of its return; a try costs the broker one refused connection.
RECONNECT_DELAY_S = 1
# Messages handed to the client at a time; the rest wait in the queue, which keeps them in order.
WINDOW = 20
# A connection that the broker ends this soon after accepting it is cut short, as when another client
# connects with the same client id and the broker drops the older one; so many in a row, each made again
# at the first try, tell that apart from an outage, in which tries fail.
CUT_SHORT_S = 5
CUT_SHORT_CONNECTIONS = 3


def state_topic(args, device_id):
    return "%s/%s/state" % (args.topic, device_id)


class Link:
    """The connection to the broker, as the client's network thread reports it."""

    def __init__(self, args, devices=None):
        """devices: the (ID, state topic) of each sensor, which Home Assistant is told of; by default the one
        of --id."""
        self.args = args
        self.state_topic = state_topic(args, args.device_id)
        self.devices = devices or [(args.device_id, self.state_topic)]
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
                for device_id, topic_of_state in self.devices:
                    for topic, config in discovery_messages(self.args, device_id, topic_of_state,
                                                            self.availability_topic):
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
        it and looks only afterwards, so an id here that no outbox holds belongs to another message (the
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
