"""The programs side by side on one simulated chip, as they run on one Pi: the logger, the publisher with its
probe, the exporter's reader and one-off read_sensor.py checks. None of them ends for sharing the sensor,
and every value is the one a program alone reads.

Two runs: hours of the virtual clock for the programs that keep their own time, and the real clock for
the publisher too. Its broker lives in real time, while the run's one virtual clock jumps by every other
program's sleeps, which its keep-alive would take for a silent broker."""
import json
import subprocess
import sys

import pytest

from conftest import BUILD_DIR, EMULATED, EXAMPLES, program, run_python_under_sim, run_sim, sanitizer_env, sim_env
from mosquitto import Broker, Subscriber, wait_until

DEVICE_ID = "together"
STATE = "tarvel/%s/state" % DEVICE_ID

# The run's command: starts the unattended programs at once, runs the one-off checks one after another
# meanwhile, scrapes the exporter once its readings are all taken, and prints what each did.
DRIVER = r"""
import json, re, signal, subprocess, sys, time, urllib.request
examples, folder, plan = sys.argv[1], sys.argv[2], json.loads(sys.argv[3])
python = sys.executable
every = ["--interval", str(plan["interval"]), "--count", str(plan["readings"])]
def program(name):
    return [python, "-m", "tarvel_programs." + name]
logger = subprocess.Popen([*program("log_csv"), folder + "/readings.csv", "--timezone", "UTC", *every],
                          stderr=subprocess.PIPE, text=True)
publisher = None
if plan["broker_port"]:
    publisher = subprocess.Popen([*program("mqtt_publish"), "--port", str(plan["broker_port"]),
                                  "--id", "together", "--timezone", "UTC", *every], stderr=subprocess.PIPE, text=True)
exporter = subprocess.Popen([*program("prometheus_exporter"), "--port", "0", *every],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
url = re.fullmatch(r"tarvel-exporter: serving (http://\S+)\n", exporter.stdout.readline()).group(1)
checks = [subprocess.run([python, examples + "/read_sensor.py", "--count", "1"], capture_output=True, text=True)
          for _ in range(plan["one_offs"])]
results = {"logger": [logger.wait(), logger.stderr.read()],
           "checks": [[c.returncode, c.stdout, c.stderr] for c in checks]}
if publisher:
    results["publisher"] = [publisher.wait(), publisher.stderr.read()]
while True:
    text = urllib.request.urlopen(url, timeout=10).read().decode()
    samples = dict(line.split(" ", 1) for line in text.splitlines() if line and not line.startswith("#"))
    if float(samples.get("bme68x_readings_total", "0")) >= plan["readings"]:
        break
    time.sleep(plan["interval"])
exporter.send_signal(signal.SIGINT)
exporter.wait()
results["exporter"] = [samples, exporter.stderr.read()]
print(json.dumps(results))
"""

# Hours of the virtual clock: 120 readings a minute apart for each of two programs, 30 one-off checks
# among them; and on the real clock, the publisher and the others each reading five times a second,
# more than the sensor can serve them all, beside 10 checks.
RUNS = {
    "virtual_hours": (["--virtual-clock", "2024-01-15T00:00:00Z"],
                      {"interval": 60, "readings": 120, "one_offs": 30, "broker_port": None}),
    "real_clock_with_the_publisher": ([], {"interval": 0.2, "readings": 20, "one_offs": 10}),
}


def run_alone(command):
    """A program alone on a chip of its own; its standard output."""
    result = run_sim([], command)
    assert result.returncode == 0, result.stderr.decode()
    return result.stdout.decode()


def values_of_check(line):
    """read_sensor.py's line without its time stamp."""
    return line.split("  ", 1)[1]


@pytest.fixture(scope="module")
def alone(tmp_path_factory):
    """What a program alone on the chip reads, prints and logs."""
    module = run_python_under_sim([], "import json, tarvel\ntarvel.init('/dev/i2c-1', 0x77)\n"
                                      "tarvel.forced_mode()\nprint(json.dumps(tarvel.get_data()[6:]))")
    assert module.returncode == 0, module.stderr.decode()
    log = tmp_path_factory.mktemp("alone") / "alone.csv"
    run_alone([*program("log_csv"), str(log), "--count", "1"])
    check = run_alone([sys.executable, str(EXAMPLES / "read_sensor.py"), "--count", "1"])
    return {"reading": json.loads(module.stdout), "check": values_of_check(check.strip()),
            "row": log.read_text().splitlines()[1].split(",")[1:]}


@pytest.mark.parametrize("run", RUNS)
def test_the_examples_share_one_sensor(run, alone, tmp_path, monkeypatch):
    sim_args, plan = RUNS[run]
    monkeypatch.setenv("XDG_STATE_HOME", str(tmp_path / "state"))
    broker = subscriber = None
    if "broker_port" not in plan:
        broker = Broker(tmp_path).start()
        subscriber = Subscriber(broker)
        plan = {**plan, "broker_port": broker.port}
    try:
        argv = [str(BUILD_DIR / "tarvel-sim"), *sim_args, "--", sys.executable, "-c", DRIVER, str(EXAMPLES),
                str(tmp_path), json.dumps(plan)]
        result = subprocess.run(argv, capture_output=True, text=True, env=sanitizer_env(argv[3:], sim_env()),
                                timeout=900 if EMULATED else 300)
        assert result.returncode == 0, result.stderr
        results = json.loads(result.stdout.splitlines()[-1])
        if subscriber:
            wait_until(lambda: len(subscriber.payloads(STATE)) >= plan["readings"], 60, "every reading at the broker")
            states = subscriber.json(STATE)
    finally:
        if subscriber:
            subscriber.close()
        if broker:
            broker.stop()

    readings = plan["readings"]
    assert results["logger"] == [0, ""]
    assert [(status, stderr) for status, _, stderr in results["checks"]] == [(0, "")] * plan["one_offs"]
    assert {values_of_check(out.strip()) for _, out, _ in results["checks"]} == {alone["check"]}

    rows = (tmp_path / "readings.csv").read_text().splitlines()[1:]
    assert len(rows) == readings
    assert all(row.split(",")[1:] == alone["row"] for row in rows)

    # The publisher and the exporter both start before either writes the sensor's air-quality state.
    fresh = ("%s: %s/state/tarvel/air-quality_dev_i2c-1_0x77_300C_100ms.state: no state yet; a fresh burn-in "
             "begins\n")
    if subscriber:
        assert results["publisher"] == [0, fresh % ("tarvel-mqtt", tmp_path)]
        assert [s["reading"] for s in states] == list(range(1, readings + 1))
        assert all([s["temperature_degC"], s["pressure_Pa"], s["humidity_percent"], s["gas_resistance_ohm"],
                    s["status"]] == alone["reading"] for s in states)

    samples, exporter_errors = results["exporter"]
    assert exporter_errors == fresh % ("tarvel-exporter", tmp_path)
    assert float(samples["bme68x_readings_total"]) == readings
    assert float(samples["bme68x_reading_failures_total"]) == 0
    temperature, pressure, humidity, gas, status = alone["reading"]
    assert [float(samples[name]) for name in ("bme68x_temperature_celsius", "bme68x_pressure_pascals",
                                              "bme68x_humidity_ratio", "bme68x_gas_resistance_ohms",
                                              "bme68x_status")] == [temperature, pressure, humidity / 100, gas,
                                                                    status]
