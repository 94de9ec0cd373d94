"""tarvel-mqtt (tarvel_programs/mqtt_publish.py) under the simulated sensor, against a real Mosquitto broker
on loopback and a real subscriber: discovery, the readings and their values, broker outages and the return
to the broker, the last will, the spool and the count of readings across restarts, errors."""
import argparse
import datetime
import errno
import fcntl
import json
import os
import pathlib
import re
import shutil
import signal
import subprocess
import sys
import threading
import time

import pytest

from conftest import BUILD_DIR, EMULATED, ROOT, foreign_env, program, sanitizer_env, sim_env
from mosquitto import Broker, Subscriber, free_port, wait_until

PUBLISHER = program("mqtt_publish")
ENVIRONMENT = ["--temperature", "-5.5", "--pressure", "98000", "--humidity", "80", "--gas", "50000"]
DEVICE_ID = "test-pi"
STATE = "tarvel/%s/state" % DEVICE_ID
AVAILABILITY = "tarvel/%s/availability" % DEVICE_ID
WAIT_S = 60
SPOOL_HEADER = "tarvel mqtt_publish spool 1"
TIME_STAMP = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d$")


@pytest.fixture(autouse=True)
def state_folder(tmp_path, monkeypatch):
    """Each test's publishers keep their count of readings in a folder of the test's own."""
    folder = tmp_path / "state"
    monkeypatch.setenv("XDG_STATE_HOME", str(folder))
    monkeypatch.delenv("STATE_DIRECTORY", raising=False)
    return folder / "tarvel"


def fresh_state(state_folder, name="air-quality_dev_i2c-1_0x77_300C_100ms.state"):
    """The publisher's line at its first reading of a sensor that has no air-quality state yet, as in the
    test's own state folder (test_programs_air.py has the estimate's tests)."""
    return "tarvel-mqtt: %s/%s: no state yet; a fresh burn-in begins\n" % (state_folder, name)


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
    command = [*PUBLISHER, "--port", str(port), "--id", DEVICE_ID, *options]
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


def test_discovery_and_readings_arrive_with_the_scenarios_values(broker, subscriber, tmp_path, state_folder):
    scenario = tmp_path / "climb.csv"
    scenario.write_text(SCENARIO)
    publisher = start_publisher(broker.port, "--count", "5", "--interval", "0.3", "--timezone", "UTC",
                                sim_args=["--virtual-clock", START, "--scenario", str(scenario)])
    status, errors = finish(publisher)
    assert (status, errors) == (0, fresh_state(state_folder))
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

    # An empty one removes a sensor: without --altitude, that of the sea-level pressure.
    configs = {topic: json.loads(payload) for topic, payload, retained in subscriber.messages
               if topic.startswith("homeassistant/") and payload}
    wanted = {"temperature_degC": ("temperature", "°C"), "pressure_Pa": ("pressure", "Pa"),
              "humidity_percent": ("humidity", "%"), "gas_resistance_ohm": (None, "Ω")}
    # Besides those of the readings' own values, those of the values derived from them.
    derived = ["air_quality_index", "air_quality_accuracy", "dew_point_degC"]
    assert set(configs) == {"homeassistant/sensor/%s/%s/config" % (DEVICE_ID, key) for key in [*wanted, *derived]}
    for key, (device_class, unit) in wanted.items():
        config = configs["homeassistant/sensor/%s/%s/config" % (DEVICE_ID, key)]
        assert (config.get("device_class"), config["unit_of_measurement"]) == (device_class, unit)
        assert config["state_topic"] == STATE and config["availability_topic"] == AVAILABILITY
        assert config["value_template"] == "{{ value_json.%s }}" % key
        assert config["device"]["identifiers"] == ["tarvel_" + DEVICE_ID]
        # Home Assistant subscribes with the payload's QoS (0 without it), shows the unit's digits and
        # marks the state unavailable when none has come for three intervals (15 s at the least).
        assert (config["qos"], config["expire_after"], config["origin"]["name"]) == (1, 15, "tarvel-mqtt")
        assert config["suggested_display_precision"] == {"temperature_degC": 2, "pressure_Pa": 0,
                                                         "humidity_percent": 1, "gas_resistance_ohm": 0}[key]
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


def test_outages_soon_after_each_return_are_not_taken_for_another_client_with_this_id(broker, subscriber):
    # Each connection lasts a few seconds only, as in a take-over; but the broker is away in between.
    status, errors = take_readings_through_outages(broker, subscriber, 50, 3)
    assert status == 0, errors
    assert "another publisher uses --id" not in errors, errors
    assert errors.count("lost the broker") == errors.count("connected to the broker again") == 3, errors


@pytest.mark.skipif(EMULATED, reason="timed in real seconds, which emulation stretches; the queue is pure Python "
                    "and the native run checks it")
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


def test_a_reading_taken_while_the_first_after_an_outage_await_their_acknowledgement_waits(broker, subscriber):
    # The publisher's own queue and connection, in this process, on a broker held still (SIGSTOP) once three
    # readings are in the client's hands, as after an outage on a busy machine: the next one must wait
    # rather than give way, and all four arrive once the broker goes on.
    sys.path[:0] = [str(BUILD_DIR), str(ROOT)]
    from tarvel_programs.mqtt_link import Link
    from tarvel_programs.mqtt_outbox import Outbox

    args = argparse.Namespace(host="127.0.0.1", port=broker.port, topic="tarvel", device_id=DEVICE_ID,
                              no_discovery=True, username=None)
    link = Link(args)
    try:
        assert link.start() is None
        outbox = Outbox(link, 3, None)
        broker.process.send_signal(signal.SIGSTOP)
        try:
            for reading in (1, 2, 3):
                outbox.add(json.dumps({"reading": reading}))
            outbox.deliver(link.take_acknowledged())
            assert len(outbox.in_flight) == 3
            outbox.add(json.dumps({"reading": 4}))
            assert outbox.dropped == 0 and len(outbox.waiting) == 1
        finally:
            broker.process.send_signal(signal.SIGCONT)

        def delivered():
            outbox.deliver(link.take_acknowledged())
            return list(dict.fromkeys(s["reading"] for s in subscriber.json(STATE))) == [1, 2, 3, 4]

        wait_until(delivered, WAIT_S, "the four readings in order")
    finally:
        link.stop()


def test_the_spool_delivers_what_a_killed_publisher_had_kept(broker, subscriber, tmp_path):
    spool = tmp_path / "spool"
    publisher = start_publisher(broker.port, "--interval", "0.2", "--spool", str(spool))
    wait_until(lambda: len(subscriber.payloads(STATE)) >= 2, WAIT_S, "two readings")
    broker.stop()
    wait_until(lambda: spool.exists() and len(spool.read_text().splitlines()) >= 3, WAIT_S,
               "three spooled readings")
    publisher.kill()
    publisher.communicate(timeout=WAIT_S)
    header, *kept = spool.read_text().splitlines()
    assert header == SPOOL_HEADER
    assert all(json.loads(line)["reading"] for line in kept)

    broker.start()
    again = start_publisher(broker.port, "--count", "1", "--spool", str(spool))
    status, errors = finish(again)
    assert status == 0, errors
    wait_until(lambda: set(kept) <= set(subscriber.payloads(STATE)), WAIT_S, "the spooled readings")
    assert spool.read_text() == SPOOL_HEADER + "\n"


@pytest.mark.parametrize("stop, status", [(signal.SIGINT, 130), (signal.SIGTERM, -signal.SIGTERM),
                                          (signal.SIGKILL, -signal.SIGKILL)], ids=["ctrl-c", "sigterm", "killed"])
def test_a_stopped_publisher_is_offline(broker, subscriber, state_folder, stop, status):
    publisher = start_publisher(broker.port, "--interval", "0.2")
    wait_until(lambda: subscriber.payloads(STATE) and subscriber.payloads(AVAILABILITY) == ["online"], WAIT_S,
               "a reading and online")
    os.killpg(publisher.pid, stop)
    returncode, errors = finish(publisher)
    assert (returncode, errors) == (status, fresh_state(state_folder))
    # Ctrl-C and SIGTERM say goodbye themselves (and SIGTERM then ends the publisher as it always has);
    # after a kill the broker sends the last will.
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


def test_tls_and_a_password_reach_a_real_broker(tls_broker, tmp_path, state_folder):
    (tmp_path / "password").write_text("s3cret\n")
    publisher = start_publisher(tls_broker.port, "--host", "127.0.0.1", "--cafile", str(tmp_path / "cert.pem"),
                                "--username", "pi", "--password-file", str(tmp_path / "password"), "--count", "1")
    assert finish(publisher) == (0, fresh_state(state_folder))
    log = tls_broker.log.read_text()
    assert "as tarvel-%s" % DEVICE_ID in log and "u'pi'" in log


@pytest.mark.parametrize("options, status, message", [
    (["--port", "{free}"], 1, "cannot reach the broker at 127.0.0.1:{free}: Connection refused"),
    (["--cafile", "{folder}/cert.pem", "--username", "pi", "--password-file", "{folder}/wrong"], 1,
     "the broker at 127.0.0.1:{port} refused the connection: Not authorized"),
    (["--tls"], 1, "TLS with the broker at 127.0.0.1:{port} failed: self-signed certificate"),
    (["--username", "pi", "--password-file", "{folder}/missing"], 2,
     "--password-file {folder}/missing: No such file or directory"),
    (["--username", "pi", "--password-file", "{folder}/latin1"], 2,
     "--password-file {folder}/latin1: its first line is not UTF-8 text"),
    (["--username", "pi", "--password-file", "{folder}/empty"], 2, "--password-file {folder}/empty: its first line is empty"),
    (["--cafile", "{folder}/missing"], 2, "--cafile {folder}/missing: No such file or directory"),
    (["--cafile", "{folder}/wrong"], 2, "--cafile {folder}/wrong: not a certificate in PEM (NO_CERTIFICATE_OR_CRL_FOUND)"),
    (["--cafile", "{folder}/cert.pem", "--certfile", "{folder}/missing"], 2,
     "--certfile {folder}/missing: No such file or directory"),
    (["--cafile", "{folder}/cert.pem", "--certfile", "{folder}/cert.pem", "--keyfile", "{folder}/missing"], 2,
     "--keyfile {folder}/missing: No such file or directory"),
], ids=["nothing listens", "wrong password", "unknown certificate", "no password file", "password not utf-8",
        "empty password", "no CA file", "CA file not PEM", "no certificate file", "no key file"])
def test_broker_problems_at_the_start_are_clear_errors(tls_broker, tmp_path, options, status, message):
    (tmp_path / "wrong").write_text("guess\n")
    (tmp_path / "latin1").write_bytes("geheim\u00df\n".encode("latin-1"))
    (tmp_path / "empty").write_text("\n")
    values = {"free": free_port(), "port": tls_broker.port, "folder": tmp_path}
    options = [o.format(**values) for o in options]
    if "--port" not in options:
        options = ["--port", str(tls_broker.port), *options]
    command = [*PUBLISHER, "--host", "127.0.0.1", "--count", "1", *options]
    result = subprocess.run([str(BUILD_DIR / "tarvel-sim"), "--", *command], capture_output=True,
                            env=sanitizer_env(command, sim_env()), timeout=WAIT_S)
    assert (result.returncode, result.stderr.decode()) == (status,
                                                           "tarvel-mqtt: " + message.format(**values) + "\n")


def test_a_password_file_without_a_user_name_is_a_wrong_argument(tmp_path):
    (tmp_path / "password").write_text("s3cret\n")
    command = [*PUBLISHER, "--password-file", str(tmp_path / "password")]
    result = subprocess.run(command, capture_output=True, env=sanitizer_env(command, sim_env()), timeout=WAIT_S)
    assert result.returncode == 2
    assert result.stderr.decode().endswith("error: --password-file needs --username\n")


@pytest.mark.parametrize("sim_args, device, status, lines", [
    # The sensor's failure, then the line naming the sensor, both the publisher's.
    (["--absent"], "/dev/i2c-1", 255, ["tarvel-mqtt: initialize BME68X: Remote I/O error",
                                       "tarvel-mqtt: no reading from the sensor at 0x77 on /dev/i2c-1; "
                                       "nothing announced"]),
    ([], "/dev/i2c-7", 1, ["tarvel-mqtt: cannot open the I2C bus /dev/i2c-7: No such file or directory"]),
], ids=["no chip", "no bus"])
def test_a_sensor_that_cannot_be_read_is_never_announced(broker, subscriber, sim_args, device, status, lines):
    publisher = start_publisher(broker.port, device, "--count", "1", sim_args=sim_args)
    assert finish(publisher) == (status, "".join(line + "\n" for line in lines))
    # The subscriber would have had the retained discovery and "online" by now, had they been sent.
    late = Subscriber(broker, client_id="late")
    try:
        time.sleep(0.5)
        assert late.messages == [] and subscriber.messages == []
    finally:
        late.close()


def spool_line(number):
    return json.dumps({"reading": number, "time": "2023-05-17T14:03:09+02:00", "temperature_degC": 21.5,
                       "pressure_Pa": 100000.0, "humidity_percent": 40.0, "gas_resistance_ohm": 12000.0,
                       "status": 176})


@pytest.mark.parametrize("content, link, message", [
    (b"hello\nworld\n", False, "not a file of this program (its first line is not \"%s\"); left as it is" % SPOOL_HEADER),
    (spool_line(1).encode() + b"\n", False,
     "not a file of this program (its first line is not \"%s\"); left as it is" % SPOOL_HEADER),
    ((SPOOL_HEADER + "\n").encode(), True, "a symbolic link, which is not followed"),
], ids=["text", "readings without the header", "a link to a spool"])
def test_a_spool_that_is_not_this_programs_is_refused_untouched(broker, subscriber, tmp_path, content, link,
                                                                 message):
    target = tmp_path / "target"
    target.write_bytes(content)
    spool = tmp_path / "spool"
    if link:
        spool.symlink_to(target)
    else:
        spool = target
    publisher = start_publisher(broker.port, "--count", "1", "--spool", str(spool))
    assert finish(publisher) == (2, "tarvel-mqtt: --spool %s: %s\n" % (spool, message))
    assert target.read_bytes() == content
    time.sleep(0.5)
    assert subscriber.messages == []


def test_a_spool_in_use_is_refused(broker, tmp_path):
    spool = tmp_path / "spool"
    spool.write_text(SPOOL_HEADER + "\n")
    with open(spool) as held:
        fcntl.flock(held, fcntl.LOCK_EX)
        publisher = start_publisher(broker.port, "--count", "1", "--spool", str(spool))
        assert finish(publisher) == (2, "tarvel-mqtt: --spool %s: in use by another tarvel-mqtt\n" % spool)


def test_only_readings_of_a_spool_are_sent(broker, subscriber, tmp_path, state_folder):
    spool = tmp_path / "spool"
    cut_short = spool_line(4)[:30]
    bad = [json.dumps({**json.loads(spool_line(3)), "temperature_degC": "hot"}), "not json",
           spool_line(5).replace("21.5", "1e999"), cut_short]
    spool.write_text("\n".join([SPOOL_HEADER, spool_line(1), spool_line(2), *bad]))
    publisher = start_publisher(broker.port, "--count", "1", "--spool", str(spool), "--timezone", "UTC")
    status, errors = finish(publisher)
    assert status == 0, errors
    assert errors == ("tarvel-mqtt: 4 lines of %s are not readings and are left out\n"
                      "tarvel-mqtt: 2 readings from %s are waiting to be delivered\n" % (spool, spool)
                      + fresh_state(state_folder))
    wait_until(lambda: len(subscriber.payloads(STATE)) >= 3, WAIT_S, "three readings")
    assert subscriber.payloads(STATE)[:2] == [spool_line(1), spool_line(2)]
    assert spool.read_text() == SPOOL_HEADER + "\n"


def test_readings_lost_in_a_crash_leave_a_gap_in_the_count(broker, subscriber, state_folder):
    publisher = start_publisher(broker.port, "--interval", "0.2")
    wait_until(lambda: len(subscriber.payloads(STATE)) >= 3, WAIT_S, "three readings")
    broker.stop()
    count = state_folder / (DEVICE_ID + ".count")
    delivered = max(s["reading"] for s in subscriber.json(STATE))
    wait_until(lambda: int(count.read_text().split()[-1]) >= delivered + 5, WAIT_S, "five readings in the outage")
    # Killed while the broker is away: the readings of the outage are lost with it.
    publisher.kill()
    publisher.communicate(timeout=WAIT_S)
    taken = int(count.read_text().split()[-1])
    broker.start()
    status, errors = finish(start_publisher(broker.port, "--count", "2", "--interval", "0.2"))
    assert status == 0, errors
    wait_until(lambda: max(s["reading"] for s in subscriber.json(STATE)) == taken + 2, WAIT_S, "the new readings")
    numbers = sorted({s["reading"] for s in subscriber.json(STATE)})
    # What a subscriber sees: a run of numbers, then a gap as wide as the readings that were lost.
    before = [n for n in numbers if n <= taken]
    assert before == list(range(1, len(before) + 1))
    assert numbers[len(before):] == [taken + 1, taken + 2]
    assert taken - len(before) >= 5


@pytest.mark.skipif(EMULATED, reason="timed in real seconds, which an emulated interpreter's start-up and "
                    "connection may take on a busy machine; the reconnection is pure Python and the native run "
                    "checks it")
def test_the_publisher_is_back_within_two_seconds_of_the_broker(broker, subscriber):
    publisher = start_publisher(broker.port, "--interval", "0.5")
    try:
        wait_until(lambda: subscriber.payloads(STATE), WAIT_S, "a reading")
        broker.stop()
        # Long enough for a growing back-off to wait far beyond the broker's return.
        time.sleep(8)
        connections = broker.log.read_text().count("as tarvel-%s" % DEVICE_ID)
        broker.start()
        back = time.monotonic()
        wait_until(lambda: broker.log.read_text().count("as tarvel-%s" % DEVICE_ID) > connections, WAIT_S,
                   "the publisher's connection")
        assert time.monotonic() - back < 2
    finally:
        publisher.kill()
        publisher.communicate()


def run_direct(*options):
    """The publisher without the simulator, which it does not reach when a file of its own is refused or
    when the I2C bus named is missing, as here."""
    command = [*PUBLISHER, "--port", str(free_port()), "--id", DEVICE_ID, *options]
    return subprocess.run(command, capture_output=True, env=sanitizer_env(command, sim_env()), timeout=WAIT_S)


def make_fifo(path):
    os.mkfifo(path)


def make_folder(path):
    path.mkdir()


def make_plain_file(path):
    path.write_text("notes\n")


@pytest.mark.parametrize("make, where, message", [
    (make_fifo, "spool", "--spool {path}: a FIFO, not a regular file"),
    (make_folder, "spool", "--spool {path}: a folder, not a regular file"),
    (None, "/dev/null", "--spool {path}: a device, not a regular file"),
    (make_fifo, "count", "--state {path}: a FIFO, not a regular file"),
    (make_folder, "count", "--state {path}: a folder, not a regular file"),
    (make_fifo, "state", "--state {path}: a FIFO, not a folder"),
    (make_plain_file, "state", "--state {path}: a plain file, not a folder"),
], ids=["spool fifo", "spool folder", "spool device", "count fifo", "count folder", "state fifo", "state file"])
def test_a_spool_count_or_state_folder_of_the_wrong_kind_is_refused_untouched(tmp_path, make, where, message):
    state = tmp_path / "state"
    options = ["--state", str(state)]
    if where == "state":
        path = state
    elif where == "count":
        state.mkdir()
        path = state / (DEVICE_ID + ".count")
    else:
        path = pathlib.Path(where) if where.startswith("/") else tmp_path / where
        options += ["--spool", str(path)]
    if make:
        make(path)
    before = sorted(tmp_path.rglob("*"))
    result = run_direct(*options)
    assert (result.returncode, result.stderr.decode()) == (2, "tarvel-mqtt: " + message.format(path=path) + "\n")
    assert sorted(tmp_path.rglob("*")) == before


STRACE = shutil.which("strace")


def strace_traces_here():
    """Whether strace can trace a program here: a system whose own programs all run under qemu-user has no
    ptrace."""
    return STRACE and subprocess.run([STRACE, "-qq", "-o", os.devnull, "true"], capture_output=True).returncode == 0


needs_strace = pytest.mark.skipif(not strace_traces_here(), reason="needs strace and ptrace (scripts/setup --test "
                                  "installs strace; qemu-user has no ptrace)")
# The calls that change a file, each of which a crash may interrupt: the publisher is killed at each in turn.
# As patterns, since the names differ between the Pi's CPUs (no rename on arm64, ftruncate64 on armhf).
CHANGES = ["/^write$", "/^pwrite64$", "/^ftruncate(64)?$", "/^fsync$", "/^rename(at2?)?$", "/^unlink(at)?$"]
CHANGE_IDS = ["write", "pwrite", "ftruncate", "fsync", "rename", "unlink"]


def killed_at_each_call(calls, command, env, prepare, check):
    """Runs command under strace once for each time one of its threads makes one of the calls, killed by
    SIGKILL at that call, with prepare() before each run and check(result) after it, until a run ends by
    itself."""
    for when in range(1, 200):
        prepare()
        result = subprocess.run([STRACE, "-f", "-qq", "-o", os.devnull,
                                 "--inject=%s:signal=SIGKILL:when=%d" % (calls, when), *command],
                                capture_output=True, env=env, timeout=WAIT_S)
        check(result)
        if result.returncode != -signal.SIGKILL:
            return
    raise AssertionError("still killed after 200 calls of %s" % calls)


def spooled(spool):
    """The reading numbers in a spool, checking that it is one: its header, then whole readings."""
    content = spool.read_text()
    assert content.startswith(SPOOL_HEADER + "\n") and content.endswith("\n"), content
    return [json.loads(line)["reading"] for line in content.splitlines()[1:]]


@needs_strace
@pytest.mark.parametrize("calls", CHANGES, ids=CHANGE_IDS)
@pytest.mark.parametrize("tail", ["\n" + spool_line(99)[:40], ""], ids=["a line cut short", "no last line end"])
def test_a_kill_at_any_call_of_the_start_keeps_every_spooled_reading(tmp_path, calls, tail):
    spool = tmp_path / "spool"
    original = "\n".join([SPOOL_HEADER, *map(spool_line, range(1, 31))]) + tail
    spool.write_text(original)
    command = [*PUBLISHER, str(tmp_path / "no-bus"), "--port", str(free_port()), "--id",
               DEVICE_ID, "--spool", str(spool)]

    def check(result):
        if result.returncode != -signal.SIGKILL:
            assert (result.returncode, result.stderr.decode().splitlines()[-1]) == (
                1, "tarvel-mqtt: cannot open the I2C bus %s: No such file or directory" % (tmp_path / "no-bus"))
        # The spool as it was, or written anew with all of its readings.
        if spool.read_text() != original:
            assert spooled(spool) == list(range(1, 31))

    killed_at_each_call(calls, command, sanitizer_env(command, sim_env()), lambda: None, check)
    assert spool.read_text() == "\n".join([SPOOL_HEADER, *map(spool_line, range(1, 31))]) + "\n"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["spool", "state"]


@needs_strace
@pytest.mark.parametrize("calls", CHANGES, ids=CHANGE_IDS)
def test_a_kill_at_any_call_of_a_drain_repeats_at_most_39_readings_and_loses_none(broker, subscriber, tmp_path,
                                                                                   state_folder, calls):
    # 45 readings wait in the spool; the publisher takes one more and delivers all. Killed at any call that
    # changes a file, the next start delivers the rest: every reading arrives, and at most the 20 in flight
    # and the 19 acknowledged since the spool was last written anew arrive twice.
    spool = tmp_path / "spool"
    state_folder.mkdir(parents=True)
    count = state_folder / (DEVICE_ID + ".count")
    waiting = set(range(1, 46))
    command = [*PUBLISHER, "--port", str(broker.port), "--id", DEVICE_ID, "--count", "1",
               "--spool", str(spool)]
    env = sanitizer_env(command, sim_env())
    command = [str(BUILD_DIR / "tarvel-sim"), *ENVIRONMENT, "--", *command]
    runs = []

    def prepare():
        runs.append(len(subscriber.payloads(STATE)))
        spool.write_text("".join(line + "\n" for line in [SPOOL_HEADER, *map(spool_line, sorted(waiting))]))
        # Each run's own readings count from a thousand on, apart from the spooled ones and from each other's.
        count.write_text("tarvel mqtt_publish count 1\n%d\n" % (1000 * len(runs)))

    def check(result):
        if result.returncode == -signal.SIGKILL:
            spooled(spool)
            again = subprocess.run(command, capture_output=True, env=env, timeout=WAIT_S)
            assert again.returncode == 0, again.stderr
        else:
            assert result.returncode == 0, result.stderr
        # The last reading taken goes out after the spooled ones: once it is there, so are they.
        last = int(count.read_text().split()[-1])
        wait_until(lambda: last in [s["reading"] for s in subscriber.json(STATE)[runs[-1]:]], WAIT_S,
                   "reading %d" % last)
        numbers = [s["reading"] for s in subscriber.json(STATE)[runs[-1]:] if s["reading"] in waiting]
        assert set(numbers) == waiting
        assert len(numbers) - len(waiting) <= 39, (result.returncode, len(numbers) - len(waiting))
        assert spooled(spool) == []

    killed_at_each_call(calls, command, env, prepare, check)


class Lines:
    """The lines a running publisher writes to standard error, collected as they come."""

    def __init__(self, stream):
        self.lines = []
        self.thread = threading.Thread(target=self.collect, args=(stream,), daemon=True)
        self.thread.start()

    def collect(self, stream):
        for line in stream:
            self.lines.append(line.decode().rstrip("\n"))

    def wait_for(self, line):
        wait_until(lambda: line in self.lines, WAIT_S, repr(line))

    def all(self):
        self.thread.join(WAIT_S)
        return self.lines


def small_tmpfs_here(folder):
    """Whether a tmpfs can be mounted in a mount namespace of its own here (as root, outside a container
    that forbids it)."""
    if not shutil.which("unshare"):
        return False
    folder.mkdir()
    return subprocess.run(["unshare", "-m", "sh", "-c", 'mount -t tmpfs -o size=64k tarvel "$0"', str(folder)],
                          capture_output=True).returncode == 0


def test_a_full_disk_keeps_the_readings_in_memory_and_spools_again_once_there_is_room(broker, subscriber, tmp_path):
    disk = tmp_path / "disk"
    if not small_tmpfs_here(disk):
        pytest.skip("no tmpfs can be mounted here (needs root and a mount namespace)")
    spool = disk / "spool"
    command = [*PUBLISHER, "--port", str(broker.port), "--id", DEVICE_ID, "--interval", "0.2",
               "--spool", str(spool)]
    # The tmpfs is the publisher's own: mounted in its own mount namespace, and seen from here through
    # /proc/PID/root, so that nothing outlives it.
    publisher = subprocess.Popen(["unshare", "-m", "sh", "-c", 'mount -t tmpfs -o size=64k tarvel "$0" && exec "$@"',
                                  str(disk), str(BUILD_DIR / "tarvel-sim"), *ENVIRONMENT, "--", *command],
                                 stderr=subprocess.PIPE, env=sanitizer_env(command, sim_env()),
                                 start_new_session=True)
    errors = Lines(publisher.stderr)
    try:
        inside = pathlib.Path("/proc/%d/root" % publisher.pid) / disk.relative_to("/")
        wait_until(lambda: len(subscriber.payloads(STATE)) >= 2, WAIT_S, "two readings")
        broker.stop()
        with open(inside / "filler", "wb", buffering=0) as filler:
            try:
                while True:
                    filler.write(b"\0" * 512)
            except OSError as error:
                assert error.errno == errno.ENOSPC
        full = "tarvel-mqtt: --spool %s: cannot be written (No space left on device); the readings wait in " \
               "memory only until it can" % spool
        errors.wait_for(full)
        before = spooled(inside / "spool")
        count = tmp_path / "state" / "tarvel" / (DEVICE_ID + ".count")
        wait_until(lambda: int(count.read_text().split()[-1]) > before[-1] + 5, WAIT_S, "readings on a full disk")
        (inside / "filler").unlink()
        wait_until(lambda: any(line.startswith("tarvel-mqtt: --spool %s: written again" % spool)
                               for line in errors.lines), WAIT_S, "the spool written again")
        # Everything not delivered is on disk again without a gap, those taken while the disk was full too.
        numbers = spooled(inside / "spool")
        assert numbers == list(range(before[0], numbers[-1] + 1)) and numbers[-1] > before[-1] + 5
        broker.start()
        wait_until(lambda: {s["reading"] for s in subscriber.json(STATE)} >= set(range(1, numbers[-1] + 1)),
                   WAIT_S, "every reading")
    finally:
        os.killpg(publisher.pid, signal.SIGINT)
        publisher.wait(WAIT_S)
    lines = errors.all()
    assert publisher.returncode == 130, lines
    assert lines.count(full) == 1 and not any("Traceback" in line for line in lines), lines
    assert len([line for line in lines if "written again" in line]) == 1, lines


def test_two_publishers_with_one_id_are_told_to_choose_one_each(broker, subscriber, tmp_path):
    publishers = [start_publisher(broker.port, "--interval", "0.5", "--state", str(tmp_path / name))
                  for name in ("kitchen", "cellar")]
    errors = [Lines(publisher.stderr) for publisher in publishers]
    clash = ("tarvel-mqtt: the broker drops each connection right after accepting it, as it does when another "
             "client connects as tarvel-%s: another publisher uses --id %s (the host name by default); give "
             "each Pi its own with --id NAME" % (DEVICE_ID, DEVICE_ID))
    try:
        wait_until(lambda: all(clash in e.lines for e in errors), WAIT_S, "the line on both publishers")
    finally:
        for publisher in publishers:
            os.killpg(publisher.pid, signal.SIGINT)
    for publisher, lines in zip(publishers, errors):
        publisher.wait(WAIT_S)
        lines = lines.all()
        assert publisher.returncode == 130, lines
        assert lines.count(clash) == 1 and not any("Traceback" in line for line in lines), lines


@pytest.mark.parametrize("sim_args, states, lines", [
    # The chip goes away after two readings: the third fails inside the reading, each try after it when
    # the bus is opened; the tries are a second apart.
    ([*ENVIRONMENT, "--vanish-after", "2"], [1, 2], ["tarvel-mqtt: bme68x_set_op_mode: Input/output error",
                                                    "tarvel-mqtt: i2c_open: No such device or address",
                                                    "tarvel-mqtt: that failure came 3 times in a row"]),
    # One message on the bus is not acknowledged: that reading fails, the next are sent on.
    ([*ENVIRONMENT, "--nack", "100"], list(range(1, 15)), ["tarvel-mqtt: bme68x_get_data: Remote I/O error",
                                                           "tarvel-mqtt: readings again"]),
], ids=["vanishing", "one failure"])
def test_a_failed_reading_is_reported_and_the_publisher_goes_on(broker, subscriber, state_folder, sim_args, states,
                                                                lines):
    count = 6 if len(states) == 2 else 15
    publisher = start_publisher(broker.port, "--count", str(count), "--interval", "0", sim_args=sim_args)
    assert finish(publisher) == (0, fresh_state(state_folder) + "".join(line + "\n" for line in lines))
    wait_until(lambda: [s["reading"] for s in subscriber.json(STATE)] == states, WAIT_S, "the readings taken")
    assert all(s["temperature_degC"] == pytest.approx(-5.5, abs=0.01) for s in subscriber.json(STATE))


def test_temperature_offset_reaches_the_messages(broker, subscriber, state_folder):
    publisher = start_publisher(broker.port, "--count", "1", "--temperature-offset", "-2")
    assert finish(publisher) == (0, fresh_state(state_folder))
    wait_until(lambda: subscriber.json(STATE), WAIT_S, "a reading")
    assert subscriber.json(STATE)[0]["temperature_degC"] == pytest.approx(-7.5, abs=0.01)


# A second chip at 0x76, in an environment of its own, published as the sensor "outdoor" beside "indoor".
OUTDOOR = "address=0x76,temperature=12.25,pressure=99000,humidity=60,gas=30000"
TWO_SENSORS = ["--sensor", "0x77=indoor", "--sensor", "0x76=outdoor"]
# temperature_degC, pressure_Pa, humidity_percent and gas_resistance_ohm of each chip.
VALUES = {"indoor": (-5.5, 98000, 80, 50000), "outdoor": (12.25, 99000, 60, 30000)}
STATE_OF_0X76 = "air-quality_dev_i2c-1_0x76_300C_100ms.state"


def state_of(label):
    return "tarvel/%s_%s/state" % (DEVICE_ID, label)


def first_arrivals(subscriber, topic):
    """Each reading's message on the topic as it first arrived (QoS 1 may repeat one), in order."""
    return list({s["reading"]: s for s in subscriber.json(topic)}.values())


def assert_values(states, label):
    for state in states:
        values = [state[key] for key in ("temperature_degC", "pressure_Pa", "humidity_percent", "gas_resistance_ohm")]
        assert values == pytest.approx(VALUES[label], rel=0.01), (label, state)


def test_several_sensors_are_each_a_device_with_its_own_topics_count_and_spool(broker, subscriber, tmp_path,
                                                                              state_folder):
    # Each sensor's count and spool start where an earlier run left them, apart from the other's.
    spool = tmp_path / "spool"
    state_folder.mkdir(parents=True)
    counts = {label: state_folder / ("%s_%s.count" % (DEVICE_ID, label)) for label in VALUES}
    for label, taken in (("indoor", 100), ("outdoor", 500)):
        counts[label].write_text("tarvel mqtt_publish count 1\n%d\n" % taken)
        pathlib.Path("%s.%s" % (spool, label)).write_text(SPOOL_HEADER + "\n" + spool_line(taken) + "\n")
    publisher = start_publisher(broker.port, *TWO_SENSORS, "--count", "2", "--interval", "0.2",
                                "--spool", str(spool), sim_args=[*ENVIRONMENT, "--sensor", OUTDOOR])
    assert finish(publisher) == (0, "".join("tarvel-mqtt: 1 readings from %s.%s are waiting to be delivered\n"
                                            % (spool, label) for label in VALUES)
                                 # Each sensor's estimate has a state file of its own.
                                 + fresh_state(state_folder) + fresh_state(state_folder, STATE_OF_0X76))
    for label, taken in (("indoor", 100), ("outdoor", 500)):
        wait_until(lambda: len(first_arrivals(subscriber, state_of(label))) == 3, WAIT_S, label + " readings")
        kept, *states = first_arrivals(subscriber, state_of(label))
        assert json.dumps(kept) == spool_line(taken)
        assert [s["reading"] for s in states] == [taken + 1, taken + 2]
        assert_values(states, label)
        assert counts[label].read_text().split()[-1] == str(taken + 2)
        assert pathlib.Path("%s.%s" % (spool, label)).read_text() == SPOOL_HEADER + "\n"

    configs = {topic: json.loads(payload) for topic, payload, _ in subscriber.messages
               if topic.startswith("homeassistant/") and payload}
    keys = ["temperature_degC", "pressure_Pa", "humidity_percent", "gas_resistance_ohm", "air_quality_index",
            "air_quality_accuracy", "dew_point_degC"]
    assert set(configs) == {"homeassistant/sensor/%s_%s/%s/config" % (DEVICE_ID, label, key)
                            for label in VALUES for key in keys}
    for label in VALUES:
        for key in keys:
            config = configs["homeassistant/sensor/%s_%s/%s/config" % (DEVICE_ID, label, key)]
            assert config["state_topic"] == state_of(label)
            assert config["device"]["identifiers"] == ["tarvel_%s_%s" % (DEVICE_ID, label)]
            # One availability for the publisher: it is the publisher that goes offline.
            assert config["availability_topic"] == AVAILABILITY
    assert len({config["unique_id"] for config in configs.values()}) == 2 * len(keys)


# The chip goes away at its third reading and comes back 4.5 s later, unset; the tries a second apart fail
# until then, each failure shown once, and the same process delivers readings again, counted on. The half
# second keeps the return clear of a try: the publisher's waits between readings are timed waits, which
# take real time on the virtual clock too.
@pytest.mark.parametrize("unplug, lines", [
    ("bus", ["bme68x_set_op_mode: Input/output error", "i2c_open: No such device or address",
             "that failure came 4 times in a row", "readings again"]),
    ("chip", ["bme68x_set_op_mode: Remote I/O error", "initialize BME68X: Remote I/O error",
              "that failure came 4 times in a row", "readings again"]),
])
def test_readings_are_delivered_again_once_the_chip_is_back(broker, subscriber, state_folder, unplug, lines):
    publisher = start_publisher(broker.port, "--count", "10", "--interval", "1", "--timezone", "UTC",
                                sim_args=[*ENVIRONMENT, "--virtual-clock", START, "--vanish-after", "2",
                                          "--return-after", "4.5", "--unplug", unplug])
    assert finish(publisher) == (0, fresh_state(state_folder) + "".join("tarvel-mqtt: %s\n" % line for line in lines))
    wait_until(lambda: len(first_arrivals(subscriber, STATE)) == 5, WAIT_S, "five readings")
    states = first_arrivals(subscriber, STATE)
    assert [(s["reading"], s["time"][11:19]) for s in states] == [
        (1, "12:00:00"), (2, "12:00:01"), (3, "12:00:07"), (4, "12:00:08"), (5, "12:00:09")]
    assert_values(states, "indoor")


# The outdoor chip goes away at its third reading and is back 2.5 s later, its wire loose on the shared bus
# or its own bus gone: the indoor one's readings go out every second meanwhile.
@pytest.mark.parametrize("sim_sensor, where, state, lines", [
    (OUTDOOR + ",unplug=chip", "0x76", STATE_OF_0X76,
     ["bme68x_set_op_mode: Remote I/O error", "initialize BME68X: Remote I/O error",
      "that failure came 2 times in a row", "readings again"]),
    (OUTDOOR + ",device=/dev/i2c-3", "/dev/i2c-3:0x76", "air-quality_dev_i2c-3_0x76_300C_100ms.state",
     ["bme68x_set_op_mode: Input/output error", "i2c_open: No such device or address",
      "that failure came 2 times in a row", "readings again"]),
], ids=["chip on the shared bus", "its own bus"])
def test_one_sensor_away_leaves_the_others_readings_coming(broker, subscriber, state_folder, sim_sensor, where, state,
                                                          lines):
    publisher = start_publisher(broker.port, "--sensor", "0x77=indoor", "--sensor", where + "=outdoor", "--count", "8",
                                "--interval", "1", "--timezone", "UTC",
                                sim_args=[*ENVIRONMENT, "--virtual-clock", START,
                                          "--sensor", sim_sensor + ",vanish-after=2,return-after=2.5"])
    assert finish(publisher) == (0, fresh_state(state_folder) + fresh_state(state_folder, state)
                                 + "".join("tarvel-mqtt: sensor outdoor: %s\n" % line for line in lines))
    seconds = {"indoor": list(range(8)), "outdoor": [0, 1, 5, 6, 7]}
    for label in VALUES:
        wait_until(lambda: len(first_arrivals(subscriber, state_of(label))) == len(seconds[label]), WAIT_S,
                   label + " readings")
        states = first_arrivals(subscriber, state_of(label))
        assert [(s["reading"], s["time"][11:19]) for s in states] == [
            (number, "12:00:%02d" % second) for number, second in enumerate(seconds[label], 1)]
        assert_values(states, label)
