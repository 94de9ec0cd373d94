"""A real Mosquitto broker on a free loopback port, started and stopped by the test, and a real subscriber
that records what arrives."""
import json
import os
import shutil
import signal
import socket
import subprocess
import threading
import time

import paho.mqtt.client as mqtt

from conftest import foreign_env

START_TIMEOUT_S = 10


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def wait_until(condition, timeout, what):
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError("no %s within %g s" % (what, timeout))
        time.sleep(0.02)


class Broker:
    """mosquitto with its sessions kept on disk, so that a subscriber's queue outlives a restart."""

    def __init__(self, folder, extra_config=""):
        self.folder = folder
        self.port = free_port()
        self.log = folder / "mosquitto.log"
        self.config = folder / "mosquitto.conf"
        # Started as root, mosquitto changes to its own user unless told to stay.
        user = "user root\n" if os.geteuid() == 0 else ""
        self.config.write_text("listener %d 127.0.0.1\npersistence true\npersistence_location %s/\n%s%s"
                               % (self.port, folder, user, extra_config or "allow_anonymous true\n"))
        self.process = None

    def start(self):
        with open(self.log, "ab") as log:
            self.process = subprocess.Popen([shutil.which("mosquitto") or "/usr/sbin/mosquitto", "-c",
                                             str(self.config)], stdout=log, stderr=subprocess.STDOUT,
                                            env=foreign_env())
        deadline = time.monotonic() + START_TIMEOUT_S
        while True:
            if self.process.poll() is not None:
                raise AssertionError("mosquitto ended with %d:\n%s"
                                     % (self.process.returncode, self.log.read_text()))
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return self
            except OSError:
                if time.monotonic() > deadline:
                    raise AssertionError("mosquitto did not listen within %d s" % START_TIMEOUT_S)
                time.sleep(0.02)

    def stop(self):
        if self.process and self.process.poll() is None:
            # SIGTERM lets it write its sessions to disk before it goes.
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout=START_TIMEOUT_S)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


class Subscriber:
    """Records every message under the given topics, in arrival order, across broker restarts (its session
    is kept by the broker, with QoS 1)."""

    def __init__(self, broker, topics=("#",), client_id="recorder"):
        self.messages = []
        self.lock = threading.Lock()
        self.subscribed = threading.Event()
        self.client = mqtt.Client(mqtt.CallbackAPIVersion.VERSION2, client_id=client_id, clean_session=False)
        self.client.reconnect_delay_set(min_delay=1, max_delay=1)
        self.client.on_message = self.on_message
        self.client.on_subscribe = lambda *args: self.subscribed.set()
        self.client.on_connect = lambda client, *args: client.subscribe([(topic, 1) for topic in topics])
        self.client.connect("127.0.0.1", broker.port)
        self.client.loop_start()
        if not self.subscribed.wait(START_TIMEOUT_S):
            raise AssertionError("the subscription was not acknowledged")

    def on_message(self, client, userdata, message):
        with self.lock:
            self.messages.append((message.topic, message.payload.decode(), bool(message.retain)))

    def payloads(self, topic):
        with self.lock:
            return [payload for t, payload, _ in self.messages if t == topic]

    def json(self, topic):
        return [json.loads(payload) for payload in self.payloads(topic)]

    def close(self):
        self.client.disconnect()
        try:
            self.client.loop_stop()
        except AttributeError:
            # paho's network thread ended on its own after the disconnect, between loop_stop's check that
            # it runs and its join: stopped, as asked.
            pass
