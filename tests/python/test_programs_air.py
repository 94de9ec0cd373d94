"""The air-quality estimate and the values derived from a reading in the programs (tarvel_programs/air.py):
tarvel-mqtt's messages and Home Assistant's sensors of them against a real broker, tarvel-exporter's gauges
in a real scrape, tarvel-log's columns with --air-quality and without, tarvel-plot's index panel; the dew
point and --altitude's sea-level pressure against their formulas; a state folder that cannot be used, and
the state file that a clean stop leaves."""
import json
import math
import os
import select
import shutil
import signal
import subprocess
import sys

import numpy
import pytest
from PIL import Image

from conftest import BUILD_DIR, ROOT, program, programs_env, run_sim, sanitizer_env, sim_env
from mosquitto import Broker, Subscriber, wait_until
from test_prometheus_exporter import Exporter

WAIT_S = 60
DEVICE_ID = "air-pi"
STATE_TOPIC = "tarvel/%s/state" % DEVICE_ID
CLOCK = ["--virtual-clock", "2023-05-17T12:03:09Z"]
# The state file of the sensor at 0x77 on /dev/i2c-1, with the heater as the programs set it.
STATE_NAME = "air-quality_dev_i2c-1_0x77_300C_100ms.state"
READING_KEYS = {"reading", "time", "temperature_degC", "pressure_Pa", "humidity_percent", "gas_resistance_ohm",
                "status"}
DERIVED_KEYS = {"air_quality_index", "air_quality_accuracy", "dew_point_degC", "sea_level_pressure_Pa"}
HEADER = "time,temperature_degC,pressure_Pa,humidity_percent,gas_resistance_ohm,status"
AIR_HEADER = HEADER + ",air_quality_index,air_quality_accuracy,dew_point_degC"
# Air that stays as it is: the estimate takes it for the place's clean air, which the index puts at 25.
CLEAN_AIR_INDEX = 25


@pytest.fixture(autouse=True)
def state_folder(tmp_path, monkeypatch):
    """The programs' default --air-state folder, the test's own."""
    folder = tmp_path / "state"
    monkeypatch.setenv("XDG_STATE_HOME", str(folder))
    monkeypatch.delenv("STATE_DIRECTORY", raising=False)
    return folder / "tarvel"


@pytest.fixture
def broker(tmp_path):
    (tmp_path / "broker").mkdir()
    broker = Broker(tmp_path / "broker").start()
    yield broker
    broker.stop()


@pytest.fixture
def subscriber(broker):
    subscriber = Subscriber(broker)
    yield subscriber
    subscriber.close()


def fresh(name, folder, state=STATE_NAME):
    """The line of a program that finds no state of its sensor yet."""
    return "%s: %s/%s: no state yet; a fresh burn-in begins\n" % (name, folder, state)


def dew_point(temperature, humidity):
    """The Magnus form with the constants of WMO-No. 8 (Sonntag)."""
    gamma = math.log(humidity / 100) + 17.62 * temperature / (243.12 + temperature)
    return 243.12 * gamma / (17.62 - gamma)


def sea_level(pressure, altitude):
    """The International Standard Atmosphere's reduction (U.S. Standard Atmosphere 1976)."""
    return pressure * (1 - 0.0065 * altitude / 288.15) ** -5.25588


def run_program(name, *args, sim_args=CLOCK, **kwargs):
    return run_sim(sim_args, [*program(name), *map(str, args)], **kwargs)


def run_publisher(port, *options, sim_args):
    # On the real clock: the broker answers in real time, which the virtual clock would not wait for.
    return run_program("mqtt_publish", "--port", port, "--id", DEVICE_ID, *options, sim_args=sim_args)


def start_program(name, *args):
    """A program under the simulator in a process group of its own, for a signal as a terminal sends it."""
    command = [*program(name), *map(str, args)]
    return subprocess.Popen([str(BUILD_DIR / "tarvel-sim"), "--", *command], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, env=sanitizer_env(command, sim_env()), start_new_session=True)


def first_line(stream):
    ready, _, _ = select.select([stream], [], [], WAIT_S)
    return stream.readline().decode() if ready else ""


def discovery(subscriber):
    """The discovery messages that arrived, by their sensor's key; None for an empty one."""
    return {topic.split("/")[-2]: json.loads(payload) if payload else None
            for topic, payload, _ in subscriber.messages if topic.startswith("homeassistant/")}


# key: device class, unit, entity category; None where a config has none.
DERIVED_SENSORS = {
    "air_quality_index": ("aqi", None, None),
    "air_quality_accuracy": (None, None, "diagnostic"),
    "dew_point_degC": ("temperature", "°C", None),
    "sea_level_pressure_Pa": ("atmospheric_pressure", "Pa", None),
}


@pytest.mark.parametrize("options, sim_args, keys", [
    (["--altitude", "250"], [], DERIVED_KEYS),
    ([], [], DERIVED_KEYS - {"sea_level_pressure_Pa"}),
    # Air without water vapour has no dew point.
    (["--altitude", "-20"], ["--humidity", "0"], DERIVED_KEYS - {"dew_point_degC"}),
], ids=["altitude", "no altitude", "dry air"])
def test_mqtt_sends_the_derived_values_and_announces_their_sensors(broker, subscriber, state_folder, options,
                                                                   sim_args, keys):
    result = run_publisher(broker.port, "--count", "3", "--interval", "0.2", *options, sim_args=sim_args)
    assert (result.returncode, result.stderr.decode()) == (0, fresh("tarvel-mqtt", state_folder))
    wait_until(lambda: len(subscriber.payloads(STATE_TOPIC)) >= 3, WAIT_S, "three readings")

    for state in subscriber.json(STATE_TOPIC):
        assert set(state) == READING_KEYS | keys
        assert (state["air_quality_index"], state["air_quality_accuracy"]) == (CLEAN_AIR_INDEX, 0)
        if "dew_point_degC" in keys:
            assert state["dew_point_degC"] == pytest.approx(
                dew_point(state["temperature_degC"], state["humidity_percent"]), abs=1e-9)
        if "sea_level_pressure_Pa" in keys:
            assert state["sea_level_pressure_Pa"] == pytest.approx(
                sea_level(state["pressure_Pa"], float(options[1])), rel=1e-6)

    configs = discovery(subscriber)
    unique_ids = [config["unique_id"] for config in configs.values() if config]
    assert len(set(unique_ids)) == len(unique_ids) == 8 - (not options)
    for key, (device_class, unit, category) in DERIVED_SENSORS.items():
        config = configs[key]
        if key == "sea_level_pressure_Pa" and not options:
            # Empty: a sensor that an earlier run with --altitude announced goes away.
            assert config is None
            continue
        assert (config.get("device_class"), config.get("unit_of_measurement"), config.get("entity_category")) == (
            device_class, unit, category)
        assert config["unique_id"] == "%s_%s" % (DEVICE_ID, key)
        assert config["state_topic"] == STATE_TOPIC and config["state_class"] == "measurement"
        # A message without the key makes the sensor unknown rather than an error in Home Assistant's log.
        assert config["value_template"] == "{{ value_json.%s | default(none) }}" % key
        assert config["device"]["identifiers"] == ["tarvel_" + DEVICE_ID]


SPOOL_HEADER = "tarvel mqtt_publish spool 1"
OLD_LINE = {"reading": 1, "time": "2023-05-17T14:03:09+02:00", "temperature_degC": 21.5, "pressure_Pa": 100000.0,
            "humidity_percent": 40.0, "gas_resistance_ohm": 12000.0, "status": 176}
NEW_LINE = {**OLD_LINE, "reading": 2, "air_quality_index": 31.5, "air_quality_accuracy": 2, "dew_point_degC": 7.6,
            "sea_level_pressure_Pa": 101200.5}


def test_a_spool_keeps_readings_of_the_old_form_and_the_new(broker, subscriber, tmp_path, state_folder):
    good = [OLD_LINE, NEW_LINE, {**OLD_LINE, "reading": 3, "dew_point_degC": -2.25},
            {**OLD_LINE, "reading": 4, "air_quality_index": 0, "air_quality_accuracy": 0}]
    bad = [{**NEW_LINE, "air_quality_accuracy": 4}, {**NEW_LINE, "air_quality_accuracy": 1.0},
           {**NEW_LINE, "air_quality_index": 500.5}, {**NEW_LINE, "air_quality_index": "good"},
           {**OLD_LINE, "air_quality_index": 40.0}, {**OLD_LINE, "air_quality_accuracy": 1},
           {**NEW_LINE, "dew_point_degC": None}, {**NEW_LINE, "co2_ppm": 400}]
    spool = tmp_path / "spool"
    spool.write_text("\n".join([SPOOL_HEADER, *map(json.dumps, good + bad)]) + "\n")
    result = run_publisher(broker.port, "--count", "1", "--spool", spool, sim_args=[])
    assert (result.returncode, result.stderr.decode()) == (
        0, "tarvel-mqtt: %d lines of %s are not readings and are left out\n"
           "tarvel-mqtt: %d readings from %s are waiting to be delivered\n" % (len(bad), spool, len(good), spool)
        + fresh("tarvel-mqtt", state_folder))
    wait_until(lambda: len(subscriber.payloads(STATE_TOPIC)) >= len(good) + 1, WAIT_S, "the readings")
    assert subscriber.json(STATE_TOPIC)[:len(good)] == good
    assert spool.read_text() == SPOOL_HEADER + "\n"


def air_samples(samples, label=None):
    names = ["bme68x_air_quality_index", "bme68x_air_quality_accuracy", "bme68x_air_quality_baseline_ohms",
             "bme68x_dew_point_celsius", "bme68x_sea_level_pressure_pascals"]
    return {name: samples.get(name if label is None else (name, label)) for name in names}


def compensated(gas, temperature, humidity, slope=0.05):
    """The gas resistance the sensor would show at 10 g/m³ of water vapour (docs/air-quality.md)."""
    saturation = 6.112 * math.exp(17.62 * temperature / (243.12 + temperature))
    absolute = 216.7 * humidity / 100 * saturation / (273.15 + temperature)
    return gas * math.exp(slope * (absolute - 10))


OUTDOOR = "address=0x76,temperature=12.25,pressure=99000,humidity=80,gas=30000"


@pytest.mark.parametrize("options, sim_args, labels", [
    (["--altitude", "480.5"], [], [None]),
    (["--sensor", "0x77=indoor", "--sensor", "0x76=outdoor"], ["--sensor", OUTDOOR], ["indoor", "outdoor"]),
], ids=["one sensor", "two sensors"])
def test_the_exporter_serves_the_estimate_and_the_derived_values(exporters, state_folder, options, sim_args,
                                                                 labels):
    exporter = exporters("--interval", "0.2", *options, sim_args=[
        "--temperature", "31.25", "--pressure", "95000.5", "--humidity", "22.5", "--gas", "80000", *sim_args])
    total = "bme68x_readings_total" if labels == [None] else ("bme68x_readings_total", labels[-1])
    samples = exporter.scrape_when(lambda s: s.get(total, 0) >= 2, "two readings")
    altitude = float(options[1]) if options[0] == "--altitude" else None
    for label in labels:
        def value(name):
            return samples[name if label is None else (name, label)]

        temperature, pressure = value("bme68x_temperature_celsius"), value("bme68x_pressure_pascals")
        humidity, gas = value("bme68x_humidity_ratio") * 100, value("bme68x_gas_resistance_ohms")
        assert air_samples(samples, label) == {
            "bme68x_air_quality_index": CLEAN_AIR_INDEX, "bme68x_air_quality_accuracy": 0,
            "bme68x_air_quality_baseline_ohms": pytest.approx(compensated(gas, temperature, humidity), rel=1e-3),
            "bme68x_dew_point_celsius": pytest.approx(dew_point(temperature, humidity), abs=1e-6),
            "bme68x_sea_level_pressure_pascals": altitude and pytest.approx(sea_level(pressure, altitude), rel=1e-6)}
    status, errors = exporter.interrupt()
    names = ["air-quality_dev_i2c-1_0x%02x_300C_100ms.state" % address for address in (0x77, 0x76)][:len(labels)]
    assert (status, sorted(errors.splitlines(True))) == (
        130, sorted(fresh("tarvel-exporter", state_folder, name) for name in names))
    # Each sensor learns a baseline of its own, in a file of its own, which Ctrl-C wrote.
    assert sorted(path.name for path in state_folder.iterdir()) == sorted(names)


@pytest.fixture
def exporters():
    started = []
    yield lambda *options, **kwargs: started.append(Exporter(*options, **kwargs)) or started[-1]
    for exporter in started:
        exporter.close()


def log_rows(path):
    return [row.split(",") for row in path.read_text().splitlines()[1:]]


def test_log_without_air_quality_is_as_before_and_with_it_gains_the_columns(tmp_path, state_folder):
    plain, air = tmp_path / "plain.csv", tmp_path / "air.csv"
    result = run_program("log_csv", plain, "--count", "2", "--interval", "60", "--timezone", "UTC")
    assert (result.returncode, result.stderr) == (0, b"")
    assert plain.read_bytes() == (HEADER + "\r\n2023-05-17T12:03:09,23.4567528,100852.32,41.2741928,12350.4434,176"
                                  "\r\n2023-05-17T12:04:09,23.4567528,100852.32,41.2741928,12350.4434,176\r\n").encode()
    # Without --air-quality the estimate does not run: nothing is said, and no state is kept.
    assert not state_folder.exists()

    result = run_program("log_csv", air, "--count", "2", "--interval", "60", "--timezone", "UTC", "--air-quality",
                         "--altitude", "8848")
    assert (result.returncode, result.stderr.decode()) == (0, fresh("tarvel-log", state_folder))
    assert air.read_text().splitlines()[0] == AIR_HEADER + ",sea_level_pressure_Pa"
    for before, row in zip(log_rows(plain), log_rows(air)):
        assert row[:6] == before
        index, accuracy, dew, sea = row[6:]
        assert (float(index), accuracy) == (CLEAN_AIR_INDEX, "0")
        # Nine significant digits, as the other values.
        assert float(dew) == pytest.approx(dew_point(float(row[1]), float(row[3])), rel=1e-8)
        assert float(sea) == pytest.approx(sea_level(float(row[2]), 8848), rel=1e-8)
    assert (state_folder / STATE_NAME).exists()


def test_a_value_the_reading_does_not_give_is_an_empty_field(tmp_path):
    log = tmp_path / "dry.csv"
    result = run_program("log_csv", log, "--count", "1", "--air-quality", sim_args=[*CLOCK, "--humidity", "0"])
    assert result.returncode == 0, result.stderr
    (row,) = log_rows(log)
    assert (row[3], row[6:]) == ("0", [str(CLEAN_AIR_INDEX), "0", ""])


@pytest.mark.parametrize("first, then", [
    ([], ["--air-quality"]),
    (["--air-quality"], []),
    (["--air-quality"], ["--air-quality", "--altitude", "100"]),
    (["--air-quality", "--altitude", "100"], ["--air-quality"]),
], ids=["then with", "then without", "then with altitude", "then without altitude"])
def test_log_continues_only_a_file_of_its_own_columns(tmp_path, first, then):
    log = tmp_path / "readings.csv"
    assert run_program("log_csv", log, "--count", "1", *first).returncode == 0
    before = log.read_bytes()
    result = run_program("log_csv", log, "--count", "1", *then)
    assert (result.returncode, result.stderr.decode()) == (
        1, "tarvel-log: %s does not start with the header of this program's logs; nothing appended\n" % log)
    assert log.read_bytes() == before


@pytest.mark.parametrize("name", ["log_csv", "mqtt_publish", "prometheus_exporter"])
@pytest.mark.parametrize("value, message", [
    ("9000.5", "must be -500 to 9000 metres above sea level: 9000.5"),
    ("-501", "must be -500 to 9000 metres above sea level: -501"),
    ("nan", "must be -500 to 9000 metres above sea level: nan"),
    ("high", "invalid altitude value: 'high'"),
])
def test_an_altitude_out_of_range_is_a_wrong_argument(name, value, message):
    command = [*program(name), "--altitude=" + value]
    result = subprocess.run(command, capture_output=True, env=sanitizer_env(command, sim_env()), timeout=WAIT_S)
    assert result.returncode == 2
    assert result.stderr.decode().endswith("error: argument --altitude: %s\n" % message)


def test_log_takes_an_altitude_only_with_air_quality(tmp_path):
    command = [*program("log_csv"), str(tmp_path / "readings.csv"), "--altitude", "100"]
    result = subprocess.run(command, capture_output=True, env=sanitizer_env(command, sim_env()), timeout=WAIT_S)
    assert result.returncode == 2
    assert result.stderr.decode().endswith("error: --altitude needs --air-quality\n")
    assert not (tmp_path / "readings.csv").exists()


@pytest.mark.parametrize("altitude", ["-500", "9000"])
def test_the_ends_of_the_altitudes_range_are_taken(tmp_path, altitude):
    log = tmp_path / "readings.csv"
    result = run_program("log_csv", log, "--count", "1", "--air-quality", "--altitude=" + altitude)
    assert result.returncode == 0, result.stderr
    (row,) = log_rows(log)
    assert float(row[-1]) == pytest.approx(sea_level(float(row[2]), float(altitude)), rel=1e-8)


def read_only_folder(folder, command):
    """command with folder unwritable for it, and the error a write there gets: as root, which writes
    wherever the modes say no, a read-only file system mounted there in a mount namespace of its own."""
    folder.mkdir()
    if os.geteuid() != 0:
        folder.chmod(0o500)
        return command, os.strerror(13)
    if not shutil.which("unshare") or subprocess.run(
            ["unshare", "-m", "sh", "-c", 'mount -t tmpfs -o ro tarvel "$0"', str(folder)],
            capture_output=True).returncode != 0:
        pytest.skip("no file system can be mounted here (needs root and a mount namespace)")
    return ["unshare", "-m", "sh", "-c", 'mount -t tmpfs -o ro tarvel "$0" && exec "$@"', str(folder),
            *command], os.strerror(30)


@pytest.mark.parametrize("where", ["a plain file", "below a plain file", "read-only"])
def test_a_state_folder_that_cannot_be_used_is_one_line_and_the_log_goes_on(tmp_path, where):
    notes = tmp_path / "notes"
    notes.write_text("not a folder\n")
    log = tmp_path / "readings.csv"
    folder = {"a plain file": notes, "below a plain file": notes / "tarvel", "read-only": tmp_path / "ro"}[where]
    # Three minutes of readings: two syncs with the folder, and the write at the end.
    command = [str(BUILD_DIR / "tarvel-sim"), *CLOCK, "--", *program("log_csv"), str(log), "--count", "4",
               "--interval", "60", "--air-quality", "--air-state", str(folder)]
    if where == "read-only":
        command, error = read_only_folder(folder, command)
        lines = [fresh("tarvel-log", folder).rstrip("\n"),
                 "tarvel-log: %s/%s: cannot be written (%s); the state is kept in memory" % (folder, STATE_NAME, error)]
    else:
        lines = ["tarvel-log: %s: %s; a fresh burn-in begins, and the state is kept in memory"
                 % (folder, os.strerror(20))]
    result = subprocess.run(command, capture_output=True, env=sanitizer_env(program("log_csv"), sim_env()),
                            timeout=WAIT_S)
    assert (result.returncode, result.stderr.decode().splitlines()) == (0, lines)
    assert [row[6:8] for row in log_rows(log)] == [[str(CLEAN_AIR_INDEX), "0"]] * 4
    assert notes.read_text() == "not a folder\n"


COMMANDS = {"log_csv": "tarvel-log", "mqtt_publish": "tarvel-mqtt", "prometheus_exporter": "tarvel-exporter"}


@pytest.mark.parametrize("name, options, stop, status", [
    ("log_csv", ["{folder}/readings.csv", "--air-quality", "--count", "3"], None, 0),
    ("log_csv", ["{folder}/readings.csv", "--air-quality"], signal.SIGTERM, -signal.SIGTERM),
    ("log_csv", ["{folder}/readings.csv", "--air-quality"], signal.SIGINT, 130),
    ("prometheus_exporter", ["--port", "0"], signal.SIGTERM, -signal.SIGTERM),
    ("mqtt_publish", ["--port", "{port}", "--id", DEVICE_ID], signal.SIGTERM, -signal.SIGTERM),
    # Killed, it writes nothing: what it learned since its last write (here: all) is lost.
    ("log_csv", ["{folder}/readings.csv", "--air-quality"], signal.SIGKILL, -signal.SIGKILL),
], ids=["log count", "log sigterm", "log ctrl-c", "exporter sigterm", "mqtt sigterm", "log killed"])
def test_a_clean_stop_writes_the_state(request, tmp_path, state_folder, name, options, stop, status):
    port = request.getfixturevalue("broker").port if name == "mqtt_publish" else None
    started = start_program(name, "--interval", "0.2", *[o.format(folder=tmp_path, port=port) for o in options])
    errors = ""
    if stop is not None:
        # The line comes with the first reading, a minute of readings before the first write.
        errors = first_line(started.stderr)
        os.killpg(started.pid, stop)
    errors += started.communicate(timeout=WAIT_S)[1].decode()
    assert (started.returncode, errors) == (status, fresh(COMMANDS[name], state_folder))
    state = state_folder / STATE_NAME
    if stop == signal.SIGKILL:
        assert not state.exists()
        return
    assert state.read_text().splitlines()[:5] == [
        "tarvel air-quality state 1", "device /dev/i2c-1", "address 0x77", "heater 300 100", "humidity-slope 0.05"]


def test_the_exporter_writes_the_state_once_its_count_is_taken(state_folder):
    exporter = start_program("prometheus_exporter", "--port", "0", "--interval", "0.2", "--count", "3")
    try:
        # It goes on serving the last reading: what the readings taught is written meanwhile.
        wait_until(lambda: (state_folder / STATE_NAME).exists(), WAIT_S, "the state file")
        assert exporter.poll() is None
    finally:
        os.killpg(exporter.pid, signal.SIGKILL)
        exporter.communicate()
    assert (state_folder / STATE_NAME).read_text().startswith("tarvel air-quality state 1\ndevice /dev/i2c-1\n")


# The gas resistance of clean air, and of the air that follows it in the scenario of make_air_log.
CLEAN_GAS, POLLUTED_GAS = 80000, 45000


def make_air_log(folder):
    """An hour of readings a minute apart, with --air-quality: clean air for 40 minutes, then air that lowers
    the gas resistance, in an unchanged room."""
    scenario = folder / "air.csv"
    scenario.write_text("time,temperature,pressure,humidity,gas\n"
                        "2023-05-17T10:00:00Z,21,100000,50,{clean}\n2023-05-17T10:39:59Z,21,100000,50,{clean}\n"
                        "2023-05-17T10:40:00Z,21,100000,50,{polluted}\n2023-05-17T11:00:00Z,21,100000,50,{polluted}\n"
                        .format(clean=CLEAN_GAS, polluted=POLLUTED_GAS))
    log = folder / "air-log.csv"
    result = run_program("log_csv", log, "--interval", "60", "--count", "60", "--air-quality", "--air-state",
                         folder / "state", sim_args=["--virtual-clock", "2023-05-17T10:00:00Z", "--scenario",
                                                     str(scenario)])
    assert result.returncode == 0, result.stderr
    return log


# The line colours of tarvel-plot: temperature, pressure, dew point, index; the shades of the excellent and
# the heavily polluted band.
TEMPERATURE, PRESSURE, DEW_POINT, INDEX = (0xd6, 0x27, 0x28), (0x1f, 0x77, 0xb4), (0x17, 0xbe, 0xcf), (0x8c, 0x56, 0x4b)
EXCELLENT, HEAVILY_POLLUTED = (0xdc, 0xef, 0xd8), (0xfb, 0xd1, 0xc8)


def picture(png):
    return numpy.asarray(Image.open(png).convert("RGB")).astype(int)


def mask(pixels, colour):
    return (abs(pixels - colour) <= 12).all(axis=-1)


def band_rows(pixels, shade):
    """The rows that a band's shade fills across more than half of the picture: the edges of lines and
    letters have pale pixels of many a shade, but never so many in a row."""
    shaded = (abs(pixels - shade) <= 2).all(axis=-1)
    return numpy.flatnonzero(shaded.sum(axis=1) > pixels.shape[1] / 2)


def test_the_plot_draws_the_index_over_its_bands_and_the_dew_point(tmp_path):
    log = make_air_log(tmp_path)
    rows = log_rows(log)
    # The index follows the air: its clean air at first, and at the end 225 / ln 2 above it for each factor e
    # that the gas resistance fell by (docs/air-quality.md), in the heavily polluted band.
    polluted = CLEAN_AIR_INDEX + 225 / math.log(2) * math.log(CLEAN_GAS / POLLUTED_GAS)
    assert [float(rows[0][6]), float(rows[-1][6])] == [CLEAN_AIR_INDEX, pytest.approx(polluted, rel=0.02)], rows
    png = tmp_path / "air.png"
    result = subprocess.run([*program("plot_csv"), str(log), "-o", str(png), "--size", "1000x1000"],
                            capture_output=True, env=programs_env(), timeout=120)
    assert (result.returncode, result.stderr) == (0, b"")
    pixels = picture(png)
    temperature, pressure, dew, index = (mask(pixels, colour) for colour in (TEMPERATURE, PRESSURE, DEW_POINT, INDEX))
    excellent, heavily = band_rows(pixels, EXCELLENT), band_rows(pixels, HEAVILY_POLLUTED)
    assert min(m.sum() for m in (temperature, pressure, dew, index)) > 300
    rows_of = {name: numpy.flatnonzero(m.any(axis=1)) for name, m in (
        ("temperature", temperature), ("pressure", pressure), ("dew point", dew), ("index", index))}
    # The dew point (10.2 °C at 21 °C and 50 %) is drawn in the temperature's panel, below the temperature.
    assert rows_of["dew point"][-1] < rows_of["pressure"][0]
    columns = numpy.flatnonzero(dew.any(axis=0) & temperature.any(axis=0))
    middle = columns[len(columns) // 2]
    assert numpy.flatnonzero(temperature[:, middle]).mean() < numpy.flatnonzero(dew[:, middle]).mean()
    # The index's panel is the bottom one, its line over the shades of the bands, the heavily polluted one
    # above the excellent one.
    assert rows_of["pressure"][-1] < heavily[0] and heavily[-1] < excellent[0]
    assert heavily[0] < rows_of["index"][0] and rows_of["index"][-1] < excellent[-1]
    # In the excellent band at first, it rises into the heavily polluted one once the gas resistance halves.
    first, last = numpy.flatnonzero(index.any(axis=0))[[2, -3]]
    assert excellent[0] < numpy.flatnonzero(index[:, first]).mean() < excellent[-1]
    assert heavily[0] < numpy.flatnonzero(index[:, last]).mean() < heavily[-1]


def test_an_empty_field_leaves_a_gap_in_its_line_alone_and_a_wrong_one_skips_the_row(tmp_path):
    sys.path.insert(0, str(ROOT))
    from tarvel_programs import plot_csv

    csv = tmp_path / "air.csv"
    csv.write_text("\n".join([AIR_HEADER, "2023-05-17T12:00:00,21,100000,50,12000,176,30.5,1,10.2",
                              "2023-05-17T12:01:00,21,100000,50,12000,176,,,10.2",
                              "2023-05-17T12:02:00,21,100000,0,12000,176,31.5,1,",
                              "2023-05-17T12:03:00,21,100000,50,12000,176,600,1,10.2",
                              "2023-05-17T12:04:00,21,100000,50,12000,176,31,1,dew"]) + "\n")
    times, values, skipped, _ = plot_csv.read_log(str(csv), None, None)
    assert (len(times), skipped) == (3, 2)
    assert [values[column] for column in ("air_quality_index", "dew_point_degC", "humidity_percent")] == [
        [30.5, pytest.approx(math.nan, nan_ok=True), 31.5], [10.2, 10.2, pytest.approx(math.nan, nan_ok=True)],
        [50, 50, 0]]


def test_a_plot_of_a_file_without_the_columns_has_no_index_panel(tmp_path):
    log = tmp_path / "plain.csv"
    assert run_program("log_csv", log, "--interval", "60", "--count", "30").returncode == 0
    png = tmp_path / "plain.png"
    result = subprocess.run([*program("plot_csv"), str(log), "-o", str(png)], capture_output=True,
                            env=programs_env(), timeout=120)
    assert (result.returncode, result.stderr) == (0, b"")
    pixels = picture(png)
    assert not any(mask(pixels, colour).any() for colour in (DEW_POINT, INDEX))
    assert not any(band_rows(pixels, shade).size for shade in (EXCELLENT, HEAVILY_POLLUTED))
