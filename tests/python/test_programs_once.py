"""Each program once (examples/read_sensor.py and those of tarvel_programs), end to end on the simulated
sensor, with the module and interpreter of the build's CPU. Their full suites are pure Python and run
natively; a cross build runs this instead, so that what can differ by CPU (the module under each program,
their time stamps) is still tried there."""
import re
import select
import signal
import subprocess
import sys
import urllib.request

import pytest

from conftest import BUILD_DIR, EXAMPLES, program, programs_env, run_sim, sanitizer_env, sim_env
from mosquitto import Broker, Subscriber, wait_until

CLOCK = ["--virtual-clock", "2023-05-17T12:03:09Z"]
# The simulator's default environment, as the module hands it out and the programs show it.
TEMPERATURE = 23.45675277709961
LINE = re.compile(r"2023-05-17 12:03:09  temperature 23\.46 °C  pressure 1008\.52 hPa  humidity 41\.27 %  "
                  r"gas resistance 12\.35 kΩ  status 0xb0\n")


def run_program(name, *args, sim_args=CLOCK):
    return run_sim(sim_args, [*program(name), *map(str, args)])


def test_read_sensor():
    result = run_sim(CLOCK, [sys.executable, str(EXAMPLES / "read_sensor.py"), "--count", "1", "--timezone", "UTC"])
    assert (result.returncode, result.stderr) == (0, b"")
    assert LINE.fullmatch(result.stdout.decode())


def test_log_csv(tmp_path):
    log = tmp_path / "readings.csv"
    result = run_program("log_csv", log, "--count", "2", "--interval", "60", "--timezone", "UTC")
    assert (result.returncode, result.stderr) == (0, b"")
    rows = log.read_text().splitlines()
    assert rows[0].startswith("time,temperature_degC")
    assert [row.split(",")[0] for row in rows[1:]] == ["2023-05-17T12:03:09", "2023-05-17T12:04:09"]
    assert all(row.split(",")[-1] == "176" for row in rows[1:])


def test_mqtt_publish(tmp_path, monkeypatch):
    monkeypatch.setenv("XDG_STATE_HOME", str(tmp_path / "state"))
    broker = Broker(tmp_path).start()
    try:
        subscriber = Subscriber(broker)
        try:
            result = run_program("mqtt_publish", "--port", broker.port, "--id", "once", "--count", "2",
                                 "--interval", "0.2", sim_args=[])
            # Its first reading of a sensor starts the air-quality estimate's state.
            assert (result.returncode, result.stderr.decode()) == (
                0, "tarvel-mqtt: %s/state/tarvel/air-quality_dev_i2c-1_0x77_300C_100ms.state: no state yet; "
                   "a fresh burn-in begins\n" % tmp_path)
            wait_until(lambda: len(subscriber.payloads("tarvel/once/state")) >= 2, 60, "two readings")
            states = subscriber.json("tarvel/once/state")
        finally:
            subscriber.close()
    finally:
        broker.stop()
    assert [s["reading"] for s in states] == [1, 2]
    assert all(s["temperature_degC"] == TEMPERATURE and s["status"] == 0xb0 for s in states)


def test_prometheus_exporter():
    command = [*program("prometheus_exporter"), "--port", "0", "--interval", "0.2"]
    argv = [str(BUILD_DIR / "tarvel-sim"), "--", *command]
    exporter = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                env=sanitizer_env(command, sim_env()), start_new_session=True)
    try:
        ready, _, _ = select.select([exporter.stdout], [], [], 120)
        line = exporter.stdout.readline().decode() if ready else ""
        url = re.fullmatch(r"tarvel-exporter: serving (http://\S+)\n", line).group(1)

        def scraped():
            with urllib.request.urlopen(url, timeout=10) as response:
                samples = dict(row.split(" ", 1) for row in response.read().decode().splitlines()
                               if row and not row.startswith("#"))
            return samples if float(samples.get("bme68x_readings_total", "0")) >= 1 else None

        samples = []
        wait_until(lambda: samples.append(scraped()) or samples[-1], 120, "a reading")
        assert float(samples[-1]["bme68x_temperature_celsius"]) == TEMPERATURE
    finally:
        exporter.send_signal(signal.SIGINT)
        exporter.communicate(timeout=60)
    assert exporter.returncode == 130


def test_plot_csv(tmp_path):
    pytest.importorskip("matplotlib", reason="matplotlib has no wheels for this CPU")
    log = tmp_path / "readings.csv"
    assert run_program("log_csv", log, "--count", "3", "--interval", "60").returncode == 0
    png = tmp_path / "day.png"
    result = subprocess.run([*program("plot_csv"), str(log), "-o", str(png)], capture_output=True,
                            env=programs_env(), timeout=300)
    assert (result.returncode, result.stderr) == (0, b"")
    assert png.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
