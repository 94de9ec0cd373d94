"""examples/prometheus_exporter.py under the simulated sensor, scraped over HTTP on loopback: its values,
scrapes while a reading is under way, failures, errors and Ctrl-C."""
import json
import os
import pathlib
import signal
import socket
import subprocess
import sys
import time
import urllib.request

import pytest
from prometheus_client.parser import text_string_to_metric_families

from conftest import BUILD_DIR, run_python_under_sim, sanitizer_env, sim_env, trace_lines
from mosquitto import free_port, wait_until

EXPORTER = pathlib.Path(__file__).resolve().parents[2] / "examples" / "prometheus_exporter.py"
ENVIRONMENT = ["--temperature", "31.25", "--pressure", "95000.5", "--humidity", "22.5", "--gas", "80000"]
WAIT_S = 60
GAUGES = ["bme68x_temperature_celsius", "bme68x_pressure_pascals", "bme68x_humidity_ratio",
          "bme68x_gas_resistance_ohms", "bme68x_status", "bme68x_last_reading_timestamp_seconds"]


class Exporter:
    def __init__(self, *options, sim_args=ENVIRONMENT):
        self.port = free_port()
        command = [sys.executable, str(EXPORTER), "--port", str(self.port), *options]
        argv = [str(BUILD_DIR / "tarvel-sim"), *sim_args, "--", *command]
        self.process = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                        env=sanitizer_env(command, sim_env()), start_new_session=True)

    def scrape(self):
        """The exported samples by name; None while nothing listens yet."""
        try:
            with urllib.request.urlopen("http://127.0.0.1:%d/metrics" % self.port, timeout=10) as response:
                text = response.read().decode()
        except ConnectionRefusedError:
            return None
        except urllib.error.URLError as error:
            if isinstance(error.reason, ConnectionRefusedError):
                return None
            raise
        return {sample.name: sample.value for family in text_string_to_metric_families(text)
                for sample in family.samples}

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

    def reader_pid(self):
        """The process that takes the readings (the one started from multiprocessing's spawn)."""
        children = pathlib.Path("/proc/%d/task/%d/children" % (self.process.pid, self.process.pid)).read_text()
        for pid in map(int, children.split()):
            if b"spawn_main" in pathlib.Path("/proc/%d/cmdline" % pid).read_bytes():
                return pid
        raise AssertionError("no reading process among %s" % children)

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


def test_the_values_are_the_simulated_environment_and_ctrl_c_ends_it(exporters):
    before = time.time()
    exporter = exporters("--interval", "0.2")
    samples = exporter.scrape_when(lambda s: s.get("bme68x_readings_total", 0) >= 2, "two readings")
    reading = module_reading()
    temperature, pressure, humidity, gas, status = reading[6:]
    assert [samples[name] for name in GAUGES[:5]] == [temperature, pressure, humidity / 100, gas, status]
    assert (temperature, pressure, humidity, gas) == pytest.approx((31.25, 95000.5, 22.5, 80000), rel=0.01)
    assert before <= samples["bme68x_last_reading_timestamp_seconds"] <= time.time()
    assert samples["bme68x_reading_failures_total"] == 0
    assert exporter.interrupt() == (130, "")


def test_a_scrape_during_a_reading_answers_with_the_last_one(exporters, tmp_path):
    trace = tmp_path / "trace"
    exporter = exporters("--interval", "0", sim_args=[*ENVIRONMENT, "--trace", str(trace)])
    exporter.scrape_when(lambda s: s.get("bme68x_readings_total", 0) >= 1, "a reading")
    reader = exporter.reader_pid()
    # Stopped while the sensor measures (the last message on the bus is the forced-mode trigger), the
    # reading cannot end; a scrape must not wait for it.
    for _ in range(50):
        os.kill(reader, signal.SIGSTOP)
        if trace_lines(trace)[-1].startswith("write 0x77 74 45 "):
            break
        os.kill(reader, signal.SIGCONT)
        time.sleep(0.05)
    else:
        pytest.fail("the reader was never caught measuring")
    try:
        during = [exporter.scrape() for _ in range(3)]
        assert all(s["bme68x_readings_total"] == during[0]["bme68x_readings_total"] >= 1 for s in during)
        assert all(s["bme68x_temperature_celsius"] == pytest.approx(31.25, abs=0.01) for s in during)
    finally:
        os.kill(reader, signal.SIGCONT)
    exporter.scrape_when(lambda s: s["bme68x_readings_total"] > during[0]["bme68x_readings_total"],
                         "the reading after")


def test_a_failed_reading_is_counted_and_the_last_values_stay(exporters):
    # The chip goes away after two readings: the third fails and ends the reading process.
    exporter = exporters("--interval", "0.1", sim_args=[*ENVIRONMENT, "--vanish-after", "2"])
    samples = exporter.scrape_when(lambda s: s.get("bme68x_reading_failures_total", 0) >= 1, "a failure")
    assert samples["bme68x_readings_total"] >= 2
    assert samples["bme68x_temperature_celsius"] == pytest.approx(31.25, abs=0.01)
    assert exporter.process.poll() is None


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
        1, "prometheus_exporter: cannot serve on 127.0.0.1 port %d: Address already in use\n" % port)


def test_no_sensor_at_the_start_is_a_clear_error(exporters):
    exporter = exporters(sim_args=["--absent"])
    out, err = exporter.process.communicate(timeout=WAIT_S)
    assert exporter.process.returncode == 1
    assert err.decode().endswith("prometheus_exporter: no reading from the sensor (status 255)\n")
