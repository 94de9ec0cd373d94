"""examples/mqtt_publish.py under the simulated sensor, against a real Mosquitto broker on loopback and a
real subscriber: discovery, the readings and their values, a broker outage, the last will, errors."""
import datetime
import json
import os
import pathlib
import re
import signal
import subprocess
import sys
import time

import pytest

from conftest import BUILD_DIR, EMULATED, foreign_env, sanitizer_env, sim_env
from mosquitto import Broker, Subscriber, free_port, wait_until

PUBLISHER = pathlib.Path(__file__).resolve().parents[2] / "examples" / "mqtt_publish.py"
ENVIRONMENT = ["--temperature", "-5.5", "--pressure", "98000", "--humidity", "80", "--gas", "50000"]
DEVICE_ID = "test-pi"
STATE = "tarvel/%s/state" % DEVICE_ID
AVAILABILITY = "tarvel/%s/availability" % DEVICE_ID
WAIT_S = 60
TIME_STAMP = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d$")


@pytest.fixture
def broker(tmp_path):
    broker = Broker(tmp_path).start()
    yield broker
    broker.stop()


@pytest.fixture
def subscriber(broker):
    subscriber = Subscriber(broker)
    yield subscriber
    subscriber.close()


def start_publisher(port, *options, sim_args=ENVIRONMENT):
    command = [sys.executable, str(PUBLISHER), "--port", str(port), "--id", DEVICE_ID, *options]
    argv = [str(BUILD_DIR / "tarvel-sim"), *sim_args, "--", *command]
    # A process group of its own, so that Ctrl-C can be sent to it as a terminal would.
    return subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            env=sanitizer_env(command, sim_env()), start_new_session=True)


def finish(publisher):
    out, err = publisher.communicate(timeout=WAIT_S)
    return publisher.returncode, err.decode()


# A minute in which every quantity climbs steeply, so that each reading's values tell its instant.
SCENARIO = "time,temperature,pressure,humidity,gas\n0,0,95000,20,20000\n60,60,101000,80,80000\n"
START = "2023-05-17T12:00:00Z"
START_SECONDS = 1684324800


def scenario_at(seconds):
    """The scenario's temperature, pressure, humidity and gas resistance that many seconds after its start."""
    share = min(max(seconds / 60, 0), 1)
    return [low + (high - low) * share for low, high in ((0, 60), (95000, 101000), (20, 80), (20000, 80000))]


def test_discovery_and_readings_arrive_with_the_scenarios_values(broker, subscriber, tmp_path):
    scenario = tmp_path / "climb.csv"
    scenario.write_text(SCENARIO)
    publisher = start_publisher(broker.port, "--count", "5", "--interval", "0.3", "--timezone", "UTC",
                                sim_args=["--virtual-clock", START, "--scenario", str(scenario)])
    status, errors = finish(publisher)
    assert (status, errors) == (0, "")
    wait_until(lambda: len(subscriber.payloads(STATE)) >= 5, WAIT_S, "five readings")

    states = subscriber.json(STATE)
    assert [s["reading"] for s in states] == [1, 2, 3, 4, 5]
    for state in states:
        assert TIME_STAMP.match(state["time"]) and state["time"].endswith("+00:00")
        # The time stamp has whole seconds and is taken once the measurement is done, which began up to
        # 143 ms earlier: the values are the scenario's within that span.
        second = (datetime.datetime.fromisoformat(state["time"]).timestamp() - START_SECONDS)
        values = [state["temperature_degC"], state["pressure_Pa"], state["humidity_percent"],
                  state["gas_resistance_ohm"]]
        for value, low, high, margin in zip(values, scenario_at(second - 0.15), scenario_at(second + 1),
                                            (0.01, 1, 0.05, 100)):
            assert low - margin <= value <= high + margin, (state, low, high)
        assert state["status"] == 0xb0
    assert len({s["temperature_degC"] for s in states}) == 5

    configs = {topic: json.loads(payload) for topic, payload, retained in subscriber.messages
               if topic.startswith("homeassistant/")}
    wanted = {"temperature_degC": ("temperature", "°C"), "pressure_Pa": ("pressure", "Pa"),
              "humidity_percent": ("humidity", "%"), "gas_resistance_ohm": (None, "Ω")}
    assert set(configs) == {"homeassistant/sensor/%s/%s/config" % (DEVICE_ID, key) for key in wanted}
    for key, (device_class, unit) in wanted.items():
        config = configs["homeassistant/sensor/%s/%s/config" % (DEVICE_ID, key)]
        assert (config.get("device_class"), config["unit_of_measurement"]) == (device_class, unit)
        assert config["state_topic"] == STATE and config["availability_topic"] == AVAILABILITY
        assert config["value_template"] == "{{ value_json.%s }}" % key
        assert config["device"]["identifiers"] == ["tarvel_" + DEVICE_ID]
    # The clean end says so itself; the discovery configs and the availability stay on the broker.
    wait_until(lambda: subscriber.payloads(AVAILABILITY)[-1:] == ["offline"], WAIT_S, "offline")
    late = Subscriber(broker, client_id="late")
    try:
        wait_until(lambda: len(late.messages) >= 5, WAIT_S, "retained messages")
        assert all(retained for _, _, retained in late.messages)
        assert {topic for topic, _, _ in late.messages} == set(configs) | {AVAILABILITY}
    finally:
        late.close()


def take_readings_through_outages(broker, subscriber, count, outages, *options):
    """Runs the publisher for count readings while the broker goes away the given number of times, each
    time once ten more readings have arrived."""
    publisher = start_publisher(broker.port, "--count", str(count), "--interval", "0.2", *options)
    for outage in range(outages):
        arrived = 5 + 10 * outage
        wait_until(lambda: len({s["reading"] for s in subscriber.json(STATE)}) >= arrived, WAIT_S,
                   "%d readings before outage %d" % (arrived, outage + 1))
        broker.stop()
        # A few readings' worth of outage.
        time.sleep(1.5)
        broker.start()
    return finish(publisher)


def test_broker_outages_lose_no_reading(broker, subscriber):
    status, errors = take_readings_through_outages(broker, subscriber, 40, 2)
    assert status == 0, errors
    assert errors.count("lost the broker") == errors.count("connected to the broker again") == 2, errors
    wait_until(lambda: {s["reading"] for s in subscriber.json(STATE)} == set(range(1, 41)), WAIT_S,
               "all 40 readings")
    # QoS 1 may repeat a message whose acknowledgement was cut off, but never reorders the first arrivals.
    first_arrivals = list(dict.fromkeys(s["reading"] for s in subscriber.json(STATE)))
    assert first_arrivals == list(range(1, 41))


@pytest.mark.skipif(EMULATED, reason="timed in real seconds: under emulation a reading taken just after the "
                    "outage, while those sent on reconnecting await their acknowledgement, may give way too; the "
                    "queue is pure Python and the native run checks it")
def test_an_outage_longer_than_the_queue_reports_the_dropped_readings(broker, subscriber):
    status, errors = take_readings_through_outages(broker, subscriber, 30, 1, "--queue", "3")
    assert status == 0, errors
    dropped = re.search(r"(\d+) readings were dropped while the broker was away", errors)
    assert dropped, errors
    wait_until(lambda: max(s["reading"] for s in subscriber.json(STATE)) == 30, WAIT_S, "the last reading")
    time.sleep(0.5)
    received = {s["reading"] for s in subscriber.json(STATE)}
    assert 30 - len(received) == int(dropped.group(1)) > 0
    # What gave way are the oldest of the outage: the received ones are a run before it and one after.
    missing = sorted(set(range(1, 31)) - received)
    assert missing == list(range(missing[0], missing[-1] + 1))


def test_the_spool_delivers_what_a_killed_publisher_had_kept(broker, subscriber, tmp_path):
    spool = tmp_path / "spool"
    publisher = start_publisher(broker.port, "--interval", "0.2", "--spool", str(spool))
    wait_until(lambda: len(subscriber.payloads(STATE)) >= 2, WAIT_S, "two readings")
    broker.stop()
    wait_until(lambda: spool.exists() and len(spool.read_text().splitlines()) >= 3, WAIT_S,
               "three spooled readings")
    publisher.kill()
    publisher.communicate(timeout=WAIT_S)
    kept = spool.read_text().splitlines()
    assert all(json.loads(line)["reading"] for line in kept)

    broker.start()
    again = start_publisher(broker.port, "--count", "1", "--spool", str(spool))
    status, errors = finish(again)
    assert status == 0, errors
    wait_until(lambda: set(kept) <= set(subscriber.payloads(STATE)), WAIT_S, "the spooled readings")
    assert spool.read_text() == ""


@pytest.mark.parametrize("stop, status", [(signal.SIGINT, 130), (signal.SIGKILL, -signal.SIGKILL)],
                         ids=["ctrl-c", "killed"])
def test_a_stopped_publisher_is_offline(broker, subscriber, stop, status):
    publisher = start_publisher(broker.port, "--interval", "0.2")
    wait_until(lambda: subscriber.payloads(STATE) and subscriber.payloads(AVAILABILITY) == ["online"], WAIT_S,
               "a reading and online")
    os.killpg(publisher.pid, stop)
    returncode, errors = finish(publisher)
    assert (returncode, errors) == (status, "")
    # Ctrl-C says goodbye itself; after a kill the broker sends the last will.
    wait_until(lambda: subscriber.payloads(AVAILABILITY)[-1:] == ["offline"], WAIT_S, "offline")


def make_tls_broker(folder):
    """A broker that speaks only TLS, with a self-signed certificate for 127.0.0.1, and wants a password."""
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                    "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", str(folder / "key.pem"),
                    "-out", str(folder / "cert.pem")], check=True, capture_output=True, env=foreign_env())
    subprocess.run(["mosquitto_passwd", "-b", "-c", str(folder / "passwords"), "pi", "s3cret"], check=True,
                   capture_output=True, env=foreign_env())
    return Broker(folder, "allow_anonymous false\npassword_file %s\ncertfile %s\nkeyfile %s\n"
                  % (folder / "passwords", folder / "cert.pem", folder / "key.pem"))


@pytest.fixture
def tls_broker(tmp_path):
    broker = make_tls_broker(tmp_path).start()
    yield broker
    broker.stop()


def test_tls_and_a_password_reach_a_real_broker(tls_broker, tmp_path):
    (tmp_path / "password").write_text("s3cret\n")
    publisher = start_publisher(tls_broker.port, "--host", "127.0.0.1", "--cafile", str(tmp_path / "cert.pem"),
                                "--username", "pi", "--password-file", str(tmp_path / "password"), "--count", "1")
    assert finish(publisher) == (0, "")
    log = tls_broker.log.read_text()
    assert "as tarvel-%s" % DEVICE_ID in log and "u'pi'" in log


@pytest.mark.parametrize("options, message", [
    (["--port", "{free}"], "cannot reach the broker at 127.0.0.1:{free}: Connection refused"),
    (["--cafile", "{folder}/cert.pem", "--username", "pi", "--password-file", "{folder}/wrong"],
     "the broker at 127.0.0.1:{port} refused the connection: Not authorized"),
    (["--tls"], "TLS with the broker at 127.0.0.1:{port} failed: self-signed certificate"),
    (["--username", "pi", "--password-file", "{folder}/missing"],
     "cannot read the password file {folder}/missing: No such file or directory"),
    (["--cafile", "{folder}/missing"], "cannot load the TLS files: No such file or directory"),
], ids=["nothing listens", "wrong password", "unknown certificate", "no password file", "no CA file"])
def test_broker_problems_at_the_start_are_clear_errors(tls_broker, tmp_path, options, message):
    (tmp_path / "wrong").write_text("guess\n")
    values = {"free": free_port(), "port": tls_broker.port, "folder": tmp_path}
    options = [o.format(**values) for o in options]
    if "--port" not in options:
        options = ["--port", str(tls_broker.port), *options]
    command = [sys.executable, str(PUBLISHER), "--host", "127.0.0.1", "--count", "1", *options]
    result = subprocess.run([str(BUILD_DIR / "tarvel-sim"), "--", *command], capture_output=True,
                            env=sanitizer_env(command, sim_env()), timeout=WAIT_S)
    assert (result.returncode, result.stderr.decode()) == (1, "mqtt_publish: " + message.format(**values) + "\n")
