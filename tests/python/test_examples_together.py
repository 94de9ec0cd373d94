"""The examples side by side on one simulated chip, as they run on one Pi: the logger, the publisher with its
probe, the exporter's reader and one-off read_sensor.py checks, for hours of the virtual clock. None of
them ends for sharing the sensor, and every value is the one a program alone reads."""
import json
import pathlib
import subprocess
import sys

import pytest

from conftest import BUILD_DIR, run_python_under_sim, run_sim, sanitizer_env, sim_env
from mosquitto import Broker, Subscriber, wait_until

EXAMPLES = pathlib.Path(__file__).resolve().parents[2] / "examples"
READINGS = 120
ONE_OFFS = 30
DEVICE_ID = "together"
STATE = "tarvel/%s/state" % DEVICE_ID

# The run's command: starts the three unattended programs at once, runs the one-off checks one after
# another meanwhile, scrapes the exporter once its readings are all taken, and prints what each did.
DRIVER = r"""
import json, os, re, signal, subprocess, sys, time, urllib.request
examples, folder, port, readings, one_offs = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5])
python = sys.executable
every = ["--interval", "60", "--count", str(readings)]
logger = subprocess.Popen([python, examples + "/log_csv.py", folder + "/readings.csv", "--timezone", "UTC", *every],
                          stderr=subprocess.PIPE, text=True)
# The publisher waits for its broker's answers in real time: its readings come faster, among the others'.
publisher = subprocess.Popen([python, examples + "/mqtt_publish.py", "--port", port, "--id", "together",
                              "--timezone", "UTC", "--interval", "0.05", "--count", str(readings)],
                             stderr=subprocess.PIPE, text=True)
exporter = subprocess.Popen([python, examples + "/prometheus_exporter.py", "--port", "0", *every],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
url = re.fullmatch(r"prometheus_exporter: serving (http://\S+)\n", exporter.stdout.readline()).group(1)
checks = [subprocess.run([python, examples + "/read_sensor.py", "--count", "1"], capture_output=True, text=True)
          for _ in range(one_offs)]
results = {"logger": [logger.wait(), logger.stderr.read()], "publisher": [publisher.wait(), publisher.stderr.read()],
           "checks": [[c.returncode, c.stdout, c.stderr] for c in checks]}
while True:
    text = urllib.request.urlopen(url, timeout=10).read().decode()
    samples = dict(line.split(" ", 1) for line in text.splitlines() if line and not line.startswith("#"))
    if float(samples.get("bme68x_readings_total", "0")) >= readings:
        break
    time.sleep(60)
exporter.send_signal(signal.SIGINT)
exporter.wait()
results["exporter"] = [samples, exporter.stderr.read()]
print(json.dumps(results))
"""


def run_alone(command):
    """An example alone on a chip of its own; its standard output."""
    result = run_sim([], [sys.executable, *command])
    assert result.returncode == 0, result.stderr.decode()
    return result.stdout.decode()


@pytest.fixture
def broker(tmp_path):
    broker = Broker(tmp_path).start()
    yield broker
    broker.stop()


def values_of_check(line):
    """read_sensor.py's line without its time stamp."""
    return line.split("  ", 1)[1]


def test_the_examples_share_one_sensor_for_hours(broker, tmp_path, monkeypatch):
    monkeypatch.setenv("XDG_STATE_HOME", str(tmp_path / "state"))
    # What each program prints or stores when it is alone on the chip.
    module = run_python_under_sim([], "import json, tarvel\ntarvel.init('/dev/i2c-1', 0x77)\n"
                                      "tarvel.forced_mode()\nprint(json.dumps(tarvel.get_data()[6:]))")
    assert module.returncode == 0, module.stderr.decode()
    lone = json.loads(module.stdout)
    lone_check = values_of_check(run_alone([str(EXAMPLES / "read_sensor.py"), "--count", "1"]).strip())
    alone_log = tmp_path / "alone.csv"
    run_alone([str(EXAMPLES / "log_csv.py"), str(alone_log), "--count", "1"])
    lone_row = alone_log.read_text().splitlines()[1].split(",")[1:]

    subscriber = Subscriber(broker)
    try:
        argv = [str(BUILD_DIR / "tarvel-sim"), "--virtual-clock", "2024-01-15T00:00:00Z", "--", sys.executable,
                "-c", DRIVER, str(EXAMPLES), str(tmp_path), str(broker.port), str(READINGS), str(ONE_OFFS)]
        result = subprocess.run(argv, capture_output=True, text=True, env=sanitizer_env(argv[3:], sim_env()),
                                timeout=600)
        assert result.returncode == 0, result.stderr
        results = json.loads(result.stdout.splitlines()[-1])
        wait_until(lambda: len(subscriber.payloads(STATE)) >= READINGS, 60, "every reading at the broker")
        states = subscriber.json(STATE)
    finally:
        subscriber.close()

    assert results["logger"] == [0, ""]
    assert results["publisher"] == [0, ""]
    assert [(status, stderr) for status, _, stderr in results["checks"]] == [(0, "")] * ONE_OFFS
    assert {values_of_check(out.strip()) for _, out, _ in results["checks"]} == {lone_check}

    rows = (tmp_path / "readings.csv").read_text().splitlines()[1:]
    assert len(rows) == READINGS
    assert all(row.split(",")[1:] == lone_row for row in rows)

    assert [s["reading"] for s in states] == list(range(1, READINGS + 1))
    assert all([s["temperature_degC"], s["pressure_Pa"], s["humidity_percent"], s["gas_resistance_ohm"],
                s["status"]] == lone for s in states)

    samples, exporter_errors = results["exporter"]
    assert exporter_errors == ""
    assert float(samples["bme68x_readings_total"]) == READINGS
    assert float(samples["bme68x_reading_failures_total"]) == 0
    temperature, pressure, humidity, gas, status = lone
    assert [float(samples[name]) for name in ("bme68x_temperature_celsius", "bme68x_pressure_pascals",
                                              "bme68x_humidity_ratio", "bme68x_gas_resistance_ohms",
                                              "bme68x_status")] == [temperature, pressure, humidity / 100, gas,
                                                                    status]
