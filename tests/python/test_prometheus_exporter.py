"""tarvel-exporter (tarvel_programs/prometheus_exporter.py) under the simulated sensor, scraped over HTTP on
loopback: its values, scrapes while a reading is under way, failures and their reports, a hundred clients
at once, idle and slow ones, heads of every shape, a small descriptor limit, errors and Ctrl-C."""
import json
import os
import pathlib
import re
import resource
import select
import signal
import socket
import subprocess
import sys
import time
import urllib.request

import pytest
from prometheus_client.parser import text_string_to_metric_families

from conftest import BUILD_DIR, program, run_python_under_sim, sanitizer_env, sim_env, trace_lines
from mosquitto import wait_until

EXPORTER = program("prometheus_exporter")
ENVIRONMENT = ["--temperature", "31.25", "--pressure", "95000.5", "--humidity", "22.5", "--gas", "80000"]
WAIT_S = 60
GAUGES = ["bme68x_temperature_celsius", "bme68x_pressure_pascals", "bme68x_humidity_ratio",
          "bme68x_gas_resistance_ohms", "bme68x_status", "bme68x_last_reading_timestamp_seconds"]
# Those of the values derived from a reading, without --altitude (test_programs_air.py has their tests).
DERIVED_GAUGES = ["bme68x_dew_point_celsius", "bme68x_air_quality_index", "bme68x_air_quality_accuracy",
                  "bme68x_air_quality_baseline_ohms"]


@pytest.fixture(autouse=True)
def state_folder(tmp_path, monkeypatch):
    """Each test's exporters keep their air-quality state in a folder of the test's own."""
    folder = tmp_path / "state"
    monkeypatch.setenv("XDG_STATE_HOME", str(folder))
    return folder / "tarvel"


def fresh_state(state_folder, name="air-quality_dev_i2c-1_0x77_300C_100ms.state"):
    """The exporter's line at its first reading of a sensor that has no air-quality state yet."""
    return "tarvel-exporter: %s/%s: no state yet; a fresh burn-in begins\n" % (state_folder, name)


class Exporter:
    """The exporter on a port of its choosing (--port 0), which it names on its first line."""

    def __init__(self, *options, sim_args=ENVIRONMENT, descriptors=None, program=EXPORTER):
        command = [*program, *(options if "--port" in options else ("--port", "0", *options))]
        argv = [str(BUILD_DIR / "tarvel-sim"), *sim_args, "--", *command]

        def limit_descriptors():
            if descriptors is not None:
                resource.setrlimit(resource.RLIMIT_NOFILE, (descriptors, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))

        self.process = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                        env=sanitizer_env(command, sim_env()), start_new_session=True,
                                        preexec_fn=limit_descriptors)
        self.port = None

    def serving(self):
        """Waits for the line that names the address; returns the port, or None if the exporter ended first."""
        if self.port is None:
            ready, _, _ = select.select([self.process.stdout], [], [], WAIT_S)
            line = self.process.stdout.readline().decode() if ready else ""
            match = re.fullmatch(r"tarvel-exporter: serving http://127\.0\.0\.1:(\d+)/metrics\n", line)
            if not match:
                return None
            self.port = int(match.group(1))
        return self.port

    def url(self):
        if self.serving() is None:
            raise AssertionError("the exporter named no address: %r" % (self.process.communicate()[1],))
        return "http://127.0.0.1:%d/metrics" % self.port

    def scrape(self):
        """The exported samples by name; None while nothing listens yet."""
        try:
            with urllib.request.urlopen(self.url(), timeout=10) as response:
                text = response.read().decode()
        except ConnectionRefusedError:
            return None
        except urllib.error.URLError as error:
            if isinstance(error.reason, ConnectionRefusedError):
                return None
            raise
        return {(sample.name, *sample.labels.values()) if sample.labels else sample.name: sample.value
                for family in text_string_to_metric_families(text) for sample in family.samples}

    def scrape_when(self, condition, what):
        found = []

        def ready():
            if self.process.poll() is not None:
                raise AssertionError("the exporter ended: %s" % self.process.communicate()[1].decode())
            samples = self.scrape()
            found[:] = [samples]
            return samples is not None and condition(samples)

        wait_until(ready, WAIT_S, what)
        return found[0]

    def children(self):
        """The processes that the exporter started (under the simulator's launcher, which runs it as its own)."""
        return pathlib.Path("/proc/%d/task/%d/children" % (self.process.pid, self.process.pid)).read_text().split()

    def error_line(self):
        """The next line on the standard error, read a byte at a time so that none of the rest is taken from
        what interrupt() collects."""
        line = b""
        while not line.endswith(b"\n"):
            ready, _, _ = select.select([self.process.stderr], [], [], WAIT_S)
            byte = os.read(self.process.stderr.fileno(), 1) if ready else b""
            if not byte:
                raise AssertionError("no line on the standard error, only %r" % line)
            line += byte
        return line.decode()

    def descriptors(self):
        return {int(fd) for fd in os.listdir("/proc/%d/fd" % self.process.pid)}

    def interrupt(self):
        os.killpg(self.process.pid, signal.SIGINT)
        out, err = self.process.communicate(timeout=WAIT_S)
        return self.process.returncode, err.decode()

    def close(self):
        if self.process.poll() is None:
            os.killpg(self.process.pid, signal.SIGCONT)
            os.killpg(self.process.pid, signal.SIGKILL)
            self.process.communicate()


@pytest.fixture
def exporters():
    started = []
    yield lambda *options, **kwargs: started.append(Exporter(*options, **kwargs)) or started[-1]
    for exporter in started:
        exporter.close()


def module_reading():
    result = run_python_under_sim(ENVIRONMENT, "import json, tarvel\ntarvel.init('/dev/i2c-1', 0x77)\n"
                                               "tarvel.forced_mode()\nprint(json.dumps(tarvel.get_data()))")
    assert result.returncode == 0, result.stderr.decode()
    return json.loads(result.stdout)


def test_the_values_are_the_simulated_environment_and_ctrl_c_ends_it(exporters, state_folder):
    before = time.time()
    exporter = exporters("--interval", "0.2")
    samples = exporter.scrape_when(lambda s: s.get("bme68x_readings_total", 0) >= 2, "two readings")
    reading = module_reading()
    temperature, pressure, humidity, gas, status = reading[6:]
    assert [samples[name] for name in GAUGES[:5]] == [temperature, pressure, humidity / 100, gas, status]
    assert (temperature, pressure, humidity, gas) == pytest.approx((31.25, 95000.5, 22.5, 80000), rel=0.01)
    assert before <= samples["bme68x_last_reading_timestamp_seconds"] <= time.time()
    assert samples["bme68x_reading_failures_total"] == 0
    assert exporter.interrupt() == (130, fresh_state(state_folder))


def test_a_scrape_during_a_reading_answers_with_the_last_one_from_one_process(exporters, tmp_path):
    trace = tmp_path / "trace"
    exporter = exporters("--interval", "0", sim_args=[*ENVIRONMENT, "--trace", str(trace)])
    exporter.scrape_when(lambda s: s.get("bme68x_readings_total", 0) >= 1, "a reading")
    # A scrape that begins and ends with the forced-mode trigger as the last message on the bus was answered
    # while the sensor measured: it did not wait for the reading.
    for _ in range(200):
        before = trace_lines(trace)
        samples = exporter.scrape()
        after = trace_lines(trace)
        if before == after and after[-1].startswith("write 0x77 74 45 "):
            break
    else:
        pytest.fail("no scrape was answered while the sensor measured")
    assert samples["bme68x_temperature_celsius"] == pytest.approx(31.25, abs=0.01)
    # The readings are taken in the exporter's own process: it starts none.
    assert exporter.children() == []
    exporter.scrape_when(lambda s: s["bme68x_readings_total"] > samples["bme68x_readings_total"],
                         "the reading after")
    assert exporter.children() == []


def test_a_sensor_that_has_gone_shows_as_failed_without_values_and_is_reported_once(exporters, state_folder):
    # The chip goes away after two readings: the third fails inside the reading, every try after it when
    # the device is opened.
    exporter = exporters("--interval", "0.1", sim_args=[*ENVIRONMENT, "--vanish-after", "2"])
    # The tries are a second apart: the eleventh opening of the device is its tenth failure in a row.
    samples = exporter.scrape_when(lambda s: s.get("bme68x_reading_failures_total", 0) >= 12, "twelve failures")
    assert samples["bme68x_reading_ok"] == 0
    assert not {*GAUGES[:5], *DERIVED_GAUGES} & set(samples), samples
    assert samples["bme68x_readings_total"] == 2
    # When the last good reading was taken stays on offer: it tells since when the sensor is away.
    assert samples["bme68x_last_reading_timestamp_seconds"] <= time.time()
    assert exporter.children() == []
    status, errors = exporter.interrupt()
    assert status == 130
    lines = errors.splitlines(True)
    assert lines[:2] == [fresh_state(state_folder), "tarvel-exporter: bme68x_set_op_mode: Input/output error\n"], errors
    lines = errors.splitlines()
    assert lines.count("tarvel-exporter: i2c_open: No such device or address") == 1, errors
    assert lines.count("tarvel-exporter: the same failure again, 10 times in a row") == 1, errors
    repeats = [int(n) for n in re.findall(r"^tarvel-exporter: that failure came (\d+) times in a row$", errors,
                                          re.MULTILINE)]
    assert len(repeats) == 1 and repeats[0] >= 11, errors


def test_a_reading_after_a_failure_brings_the_values_back(exporters):
    # One message on the bus is not acknowledged, a few readings in: that reading fails, the next succeed.
    exporter = exporters("--interval", "0.1", sim_args=[*ENVIRONMENT, "--nack", "100"])
    failed = exporter.scrape_when(lambda s: s.get("bme68x_reading_failures_total", 0) == 1, "a failure")
    samples = exporter.scrape_when(
        lambda s: s["bme68x_readings_total"] > failed["bme68x_readings_total"] and s["bme68x_reading_ok"] == 1,
        "a reading after the failure")
    assert samples["bme68x_temperature_celsius"] == pytest.approx(31.25, abs=0.01)
    assert samples["bme68x_reading_failures_total"] == 1
    status, errors = exporter.interrupt()
    assert status == 130 and errors.endswith("tarvel-exporter: readings again\n"), errors


def connect_all(port, count):
    """count connections started at once; returns the sockets."""
    clients = []
    for _ in range(count):
        client = socket.socket()
        client.setblocking(False)
        client.connect_ex(("127.0.0.1", port))
        clients.append(client)
    return clients


def test_arrivals_wait_in_the_kernel_while_the_server_is_busy(exporters):
    exporter = exporters("--interval", "1")
    exporter.scrape_when(lambda s: s.get("bme68x_readings_total", 0) >= 1, "a reading")
    # Stopped, the server accepts nothing: what the kernel then completes is what its listen queue holds.
    os.kill(exporter.process.pid, signal.SIGSTOP)
    try:
        clients = connect_all(exporter.port, 100)
        time.sleep(0.5)
        _, writable, _ = select.select([], clients, [], 0)
        connected = [c for c in writable if c.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) == 0]
    finally:
        os.kill(exporter.process.pid, signal.SIGCONT)
    try:
        assert len(connected) == 100
        for client in clients:
            client.setblocking(True)
            client.settimeout(WAIT_S)
            client.sendall(b"GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
        for client in clients:
            assert client.makefile("rb").readline() == b"HTTP/1.1 200 OK\r\n"
    finally:
        for client in clients:
            client.close()


def test_idle_and_slow_clients_hold_no_thread_and_are_cut_off(exporters):
    exporter = exporters("--interval", "1")
    exporter.scrape_when(lambda s: s.get("bme68x_readings_total", 0) >= 1, "a reading")
    idle = [socket.create_connection(("127.0.0.1", exporter.port)) for _ in range(100)]
    slow = socket.create_connection(("127.0.0.1", exporter.port))
    started = time.monotonic()
    try:
        # A scrape meanwhile is answered long before the idle ones are cut off (a server they held would
        # answer only then), and no connection has a thread of its own (the server's and the main thread,
        # and under qemu-user its own one or two).
        assert exporter.scrape()["bme68x_readings_total"] >= 1
        assert time.monotonic() - started < 5
        assert len(os.listdir("/proc/%d/task" % exporter.process.pid)) < 10
        # A request a byte at a time never ends: the server answers it when its 5 s for the head are up and
        # closes it once it has taken in what came for another 2 s, and closes the idle ones.
        closed_at = None
        for byte in b"GET /metrics HTTP/1.1\r\n" * 10:
            try:
                slow.send(bytes([byte]))
            except (BrokenPipeError, ConnectionResetError):
                closed_at = time.monotonic() - started
                break
            time.sleep(0.1)
        assert closed_at is not None and 6 < closed_at < 10, closed_at
        for client in idle:
            client.settimeout(5)
            assert client.recv(1) == b""
    finally:
        for client in idle + [slow]:
            client.close()


def head_of(size):
    """A scrape's head of size bytes, a header padded to make it up."""
    start, end = b"GET /metrics HTTP/1.1\r\nX-Padding: ", b"\r\n\r\n"
    return start + b"a" * (size - len(start) - len(end)) + end


@pytest.mark.parametrize("request_head, status", [
    (b"GET /metrics HTTP/1.0\r\n\r\n", b"200 OK"),
    (b"GET / HTTP/1.1\r\nHost: x\r\n\r\n", b"404 Not Found"),
    (b"POST /metrics HTTP/1.1\r\nContent-Length: 0\r\n\r\n", b"405 Method Not Allowed"),
    (b"nonsense\r\n\r\n", b"400 Bad Request"),
    # RFC 9112: a bare LF may be taken as a line end, an empty line before the request line is skipped,
    # and a target in absolute form is accepted, its path being what names the resource.
    (b"GET /metrics HTTP/1.1\nHost: x\n\n", b"200 OK"),
    (b"GET /metrics HTTP/1.1\r\nHost: x\n\r\n", b"200 OK"),
    (b"\r\nGET /metrics HTTP/1.1\r\n\r\n", b"200 OK"),
    (b"GET http://127.0.0.1:9768/metrics?x=1 HTTP/1.1\r\nHost: 127.0.0.1:9768\r\n\r\n", b"200 OK"),
    (b"GET HTTP://localhost/other HTTP/1.1\r\n\r\n", b"404 Not Found"),
    (b"GET http://localhost HTTP/1.1\r\n\r\n", b"404 Not Found"),
    # 8 KiB of head is still a request; a byte more is answered as too large, whether it is one long
    # header, many short ones or far more than the server takes in before it answers.
    (head_of(8192), b"200 OK"),
    (head_of(8193), b"431 Request Header Fields Too Large"),
    (b"GET /metrics HTTP/1.1\r\n" + b"X-Header: value\r\n" * 600 + b"\r\n", b"431 Request Header Fields Too Large"),
    (head_of(65536), b"431 Request Header Fields Too Large"),
    # A head left unfinished is answered when its 5 s are up.
    (b"GET /metrics HTTP/1.1\r\nHost: x\r\n", b"408 Request Timeout"),
], ids=["get", "another path", "post", "not http", "bare lf", "mixed line ends", "empty line first",
        "absolute form", "absolute form another path", "absolute form no path", "head of 8 kib",
        "long header", "many headers", "far too long", "unfinished"])
def test_requests_other_than_a_scrape_are_answered_with_their_status(exporters, state_folder, request_head, status):
    exporter = exporters("--interval", "1")
    exporter.scrape_when(lambda s: s.get("bme68x_readings_total", 0) >= 1, "a reading")
    with socket.create_connection(("127.0.0.1", exporter.port), timeout=WAIT_S) as client:
        client.sendall(request_head)
        # Read to the end: the server closes the connection after its answer.
        answer = client.makefile("rb").read()
    assert answer.split(b"\r\n", 1)[0] == b"HTTP/1.1 " + status, answer[:200]
    assert exporter.interrupt() == (130, fresh_state(state_folder))


def test_a_small_descriptor_limit_caps_the_connections_and_scrapes_go_on(exporters, state_folder):
    exporter = exporters("--interval", "1", descriptors=200)
    exporter.scrape_when(lambda s: s.get("bme68x_readings_total", 0) >= 1, "a reading")
    line = exporter.error_line()
    capacity = int(re.fullmatch(
        r"tarvel-exporter: at most (\d+) connections at once, as the descriptor limit is 200 \(ulimit -n\)\n",
        line).group(1))
    # Room is left for the exporter's own descriptors.
    assert 0 < capacity < 200 - 16, line
    # More idle clients than the limit allows descriptors: the server holds no more than it may, the rest
    # wait in the kernel's queue, and a scrape behind them is answered once the idle ones are cut off. How
    # many it holds at its peak depends on how fast it accepts them before the first are cut off, which a
    # busy machine slows: the bound is what is checked.
    own = len(exporter.descriptors())
    idle = connect_all(exporter.port, 300)
    peak = [own]

    def held_some():
        peak[0] = max(peak[0], len(exporter.descriptors()))
        return peak[0] > own

    try:
        wait_until(held_some, WAIT_S, "connections held")
        assert exporter.scrape()["bme68x_readings_total"] >= 1
        held_some()
    finally:
        for client in idle:
            client.close()
    assert peak[0] <= own + capacity, (peak[0], own, capacity)
    # No traceback, nor any line after the first but that of the first reading.
    assert exporter.interrupt() == (130, fresh_state(state_folder))


def test_accepts_the_kernel_refuses_are_one_line_a_run_and_serving_resumes(exporters, state_folder):
    # A limit that leaves room for the 512 connections: the line on the capacity stays away.
    exporter = exporters("--interval", "1", descriptors=1024)
    exporter.scrape_when(lambda s: s.get("bme68x_readings_total", 0) >= 1, "a reading")
    assert exporter.error_line() == fresh_state(state_folder)
    pid = exporter.process.pid
    limits = resource.prlimit(pid, resource.RLIMIT_NOFILE)
    for _ in range(2):
        held = exporter.descriptors()
        # Descriptors are numbered from the lowest free one, which the limit now excludes.
        resource.prlimit(pid, resource.RLIMIT_NOFILE, (min(set(range(len(held) + 1)) - held), limits[1]))
        try:
            clients = [socket.create_connection(("127.0.0.1", exporter.port), timeout=WAIT_S) for _ in range(5)]
            for client in clients:
                client.sendall(b"GET /metrics HTTP/1.1\r\n\r\n")
            assert exporter.error_line() == ("tarvel-exporter: cannot accept connections: Too many open files; "
                                             "trying again every 1 s\n")
        finally:
            resource.prlimit(pid, resource.RLIMIT_NOFILE, limits)
        for client in clients:
            with client:
                assert client.makefile("rb").readline() == b"HTTP/1.1 200 OK\r\n"
    # Each run of refusals was the one line read above.
    assert exporter.interrupt() == (130, "")


def test_count_keeps_serving_the_last_reading(exporters):
    exporter = exporters("--count", "2", "--interval", "0")
    exporter.scrape_when(lambda s: s.get("bme68x_readings_total", 0) == 2, "two readings")
    # Readings back to back would have gone past two by now; the server is still there to scrape.
    time.sleep(0.5)
    assert exporter.scrape()["bme68x_readings_total"] == 2 and exporter.process.poll() is None


def test_a_port_in_use_is_a_clear_error(exporters):
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        port = taken.getsockname()[1]
        exporter = exporters("--port", str(port))
        out, err = exporter.process.communicate(timeout=WAIT_S)
    assert (exporter.process.returncode, err.decode()) == (
        1, "tarvel-exporter: cannot serve on 127.0.0.1 port %d: Address already in use\n" % port)


@pytest.mark.parametrize("options, sim_args, lines", [
    ([], ["--absent"], ["tarvel-exporter: initialize BME68X: Remote I/O error",
                        "tarvel-exporter: no reading from the sensor at 0x77 on /dev/i2c-1"]),
    # The second sensor is not there: the first one's readings do not keep the exporter going. (The first
    # one's reading began its air-quality estimate.)
    (["--sensor", "0x77=indoor", "--sensor", "0x76=outdoor"], ENVIRONMENT,
     [fresh_state("{state}").rstrip("\n"), "tarvel-exporter: sensor outdoor: initialize BME68X: Remote I/O error",
      "tarvel-exporter: no reading from the sensor at 0x76 on /dev/i2c-1"]),
], ids=["no chip", "one of two"])
def test_no_sensor_at_the_start_is_a_clear_error(exporters, state_folder, options, sim_args, lines):
    exporter = exporters(*options, sim_args=sim_args)
    out, err = exporter.process.communicate(timeout=WAIT_S)
    assert (exporter.process.returncode, err.decode()) == (
        1, "".join(line.format(state=state_folder) + "\n" for line in lines))


def test_temperature_offset_reaches_the_metrics(exporters):
    exporter = exporters("--interval", "0.2", "--temperature-offset", "-1.5")
    samples = exporter.scrape_when(lambda s: s.get("bme68x_readings_total", 0) >= 1, "a reading")
    assert samples["bme68x_temperature_celsius"] == pytest.approx(29.75, abs=0.01)


# A second chip at 0x76, in an environment of its own.
OUTDOOR = "address=0x76,temperature=12.25,pressure=99000,humidity=80,gas=30000"
# bme68x_temperature_celsius, _pressure_pascals, _humidity_ratio and _gas_resistance_ohms of each chip.
INDOOR_VALUES, OUTDOOR_VALUES = (31.25, 95000.5, 0.225, 80000), (12.25, 99000, 0.8, 30000)


def values(samples, label=None):
    return [samples[name if label is None else (name, label)] for name in GAUGES[:4]]


def test_several_sensors_each_have_their_label_on_every_metric(exporters, state_folder):
    exporter = exporters("--interval", "0.1", "--sensor", "0x77=indoor", "--sensor", "0x76=outdoor",
                         sim_args=[*ENVIRONMENT, "--sensor", OUTDOOR])
    samples = exporter.scrape_when(lambda s: s.get(("bme68x_readings_total", "outdoor"), 0) >= 1, "readings")
    assert values(samples, "indoor") == pytest.approx(INDOOR_VALUES, rel=0.01)
    assert values(samples, "outdoor") == pytest.approx(OUTDOOR_VALUES, rel=0.01)
    names = {"bme68x_reading_ok", *GAUGES, *DERIVED_GAUGES, "bme68x_readings_total", "bme68x_reading_failures_total"}
    assert set(samples) == {(name, label) for name in names for label in ("indoor", "outdoor")}
    # Each sensor's estimate has a state file of its own.
    assert exporter.interrupt() == (130, fresh_state(state_folder) + fresh_state(
        state_folder, "air-quality_dev_i2c-1_0x76_300C_100ms.state"))


# The chip goes away at its third reading and comes back 3 s later, unset; meanwhile the tries, a second
# apart, fail with the first message, then the second again and again.
@pytest.mark.parametrize("unplug, first, again", [
    ("bus", "bme68x_set_op_mode: Input/output error", "i2c_open: No such device or address"),
    ("chip", "bme68x_set_op_mode: Remote I/O error", "initialize BME68X: Remote I/O error"),
])
def test_a_sensor_that_comes_back_is_read_again_by_the_same_process(exporters, state_folder, unplug, first, again):
    exporter = exporters("--interval", "0.1",
                         sim_args=[*ENVIRONMENT, "--vanish-after", "2", "--return-after", "3", "--unplug", unplug])
    away = exporter.scrape_when(lambda s: s.get("bme68x_reading_failures_total", 0) >= 1, "a failure")
    assert (away["bme68x_reading_ok"], away["bme68x_readings_total"]) == (0, 2)
    assert not set(GAUGES[:5]) & set(away), away
    back = exporter.scrape_when(lambda s: s["bme68x_readings_total"] > 2, "a reading after the return")
    assert back["bme68x_reading_ok"] == 1
    assert values(back) == pytest.approx(INDOOR_VALUES, rel=0.01)
    # Still the process that started: it started none to read, and its counts went on.
    assert exporter.process.poll() is None and exporter.children() == []
    status, errors = exporter.interrupt()
    repeated = re.fullmatch("%starvel-exporter: %s\ntarvel-exporter: %s\n"
                            "tarvel-exporter: that failure came (\\d+) times in a row\n"
                            "tarvel-exporter: readings again\n"
                            % (re.escape(fresh_state(state_folder)), re.escape(first), re.escape(again)), errors)
    assert status == 130 and repeated, errors
    assert back["bme68x_reading_failures_total"] == 1 + int(repeated.group(1))


# The outdoor chip goes away at its third reading and comes back 5 s later, its wire loose on the shared
# bus or its own bus gone: the indoor one's readings go on meanwhile, with their values.
@pytest.mark.parametrize("sim_sensor, where", [
    (OUTDOOR + ",unplug=chip", "0x76"),
    (OUTDOOR + ",device=/dev/i2c-3", "/dev/i2c-3:0x76"),
], ids=["chip on the shared bus", "its own bus"])
def test_one_sensor_away_leaves_the_others_metrics_coming(exporters, sim_sensor, where):
    exporter = exporters("--interval", "0.1", "--sensor", "0x77=indoor", "--sensor", where + "=outdoor",
                         sim_args=[*ENVIRONMENT, "--sensor", sim_sensor + ",vanish-after=2,return-after=5"])
    away = exporter.scrape_when(lambda s: s.get(("bme68x_reading_failures_total", "outdoor"), 0) >= 1,
                                "a failure of the outdoor sensor")
    later = exporter.scrape_when(
        lambda s: s[("bme68x_reading_ok", "outdoor")] == 0
        and s[("bme68x_readings_total", "indoor")] >= away[("bme68x_readings_total", "indoor")] + 2,
        "indoor readings while the outdoor sensor is away")
    for samples in (away, later):
        assert samples[("bme68x_readings_total", "outdoor")] == 2
        assert not {(name, "outdoor") for name in GAUGES[:5]} & set(samples), samples
        assert samples[("bme68x_reading_ok", "indoor")] == 1
        assert samples[("bme68x_reading_failures_total", "indoor")] == 0
        assert values(samples, "indoor") == pytest.approx(INDOOR_VALUES, rel=0.01)
    back = exporter.scrape_when(lambda s: s[("bme68x_readings_total", "outdoor")] > 2, "the outdoor sensor back")
    assert values(back, "outdoor") == pytest.approx(OUTDOOR_VALUES, rel=0.01)
    assert values(back, "indoor") == pytest.approx(INDOOR_VALUES, rel=0.01)
