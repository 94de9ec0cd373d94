"""The derived values (dew point, absolute humidity, sea-level pressure) and tarvel.AirQuality: the estimate
fed readings over hours of their own time, its state folder and the files in it, threads, a fork, and
readings of a simulated Sensor."""
import datetime
import json
import math
import os
import subprocess
import sys
import textwrap
import threading

import pytest

from conftest import BUILD_DIR, run_python_under_sim, sanitizer_env, sim_env

sys.path.insert(0, str(BUILD_DIR))
import tarvel  # noqa: E402

# An hour's start, so that the hours the estimate learns in begin with the readings.
START = datetime.datetime(2024, 1, 1, tzinfo=datetime.timezone.utc)
CLEAN_OHM = 50_000.0
CLOCK = ["--virtual-clock", "2023-05-17T12:03:09Z"]
STATE_NAME = "air-quality_dev_i2c-1_0x77_300C_100ms.state"


def reading(seconds, gas=CLEAN_OHM, temperature=22.0, humidity=50.0, gas_valid=True, heater_stable=True):
    """A Reading at seconds after START, as a Sensor gives it."""
    status = 0x80 | (0x20 if gas_valid else 0) | (0x10 if heater_stable else 0)
    return tarvel.Reading((START + datetime.timedelta(seconds=seconds), temperature, 100_000.0, humidity, gas,
                           status, True, gas_valid, heater_stable))


def feed(air, start, end, step=3, **air_now):
    """air.update() every step seconds from start to before end (seconds after START); every estimate."""
    return [air.update(reading(t, **air_now)) for t in range(start, end, step)]


def compensated(gas, temperature=22.0, humidity=50.0, slope=0.05):
    """The resistance the sensor would show at 10 g/m3 of water vapour, as docs/api.md gives it."""
    return gas * math.exp(slope * (tarvel.absolute_humidity(temperature, humidity) - 10))


# The derived values.

@pytest.mark.parametrize("call, value, within", [
    # Sonntag's constants: the worked values of the Magnus form's usual references.
    (lambda: tarvel.dew_point(25, 10), -8.77, 0.005),
    (lambda: tarvel.dew_point(50, 90), 47.90, 0.005),
    (lambda: tarvel.dew_point(temperature=-10.0, humidity=100), -10.0, 1e-9),
    (lambda: tarvel.absolute_humidity(22, 50), 9.68, 0.005),
    (lambda: tarvel.absolute_humidity(25, 60), 13.78, 0.005),
    (lambda: tarvel.absolute_humidity(30, 0), 0.0, 0),
    # The standard atmosphere of 1976 has 898.746 hPa at 1000 m.
    (lambda: tarvel.sea_level_pressure(89874.6, 1000), 101325, 1),
    (lambda: tarvel.sea_level_pressure(101325, 0), 101325, 1e-9),
    (lambda: tarvel.sea_level_pressure(100300, 150, temperature=15), 102097, 1),
    (lambda: tarvel.sea_level_pressure(pressure=100300, altitude=150, temperature=None), 102103, 1),
    # Below the sea the pressure is higher than at sea level.
    (lambda: tarvel.sea_level_pressure(107478, -500), 101325, 1),
])
def test_derived_values_give_the_worked_values(call, value, within):
    result = call()
    assert type(result) is float
    assert result == pytest.approx(value, abs=within)


@pytest.mark.parametrize("call, exception, text", [
    (lambda: tarvel.dew_point(20, 0), ValueError, "humidity must be above 0 and at most 100 %, not 0"),
    (lambda: tarvel.dew_point(20, 0.0), ValueError, "humidity must be above 0 and at most 100 %, not 0.0"),
    (lambda: tarvel.dew_point(20, 101), ValueError, "humidity must be above 0 and at most 100 %, not 101"),
    (lambda: tarvel.dew_point(20, math.nan), ValueError, "humidity must be above 0 and at most 100 %, not nan"),
    (lambda: tarvel.dew_point(20, 10**400), ValueError,
     "humidity must be above 0 and at most 100 %, not " + str(10**400)),
    (lambda: tarvel.dew_point(math.nan, 50), ValueError,
     "temperature must be finite and above -243.12 (degrees Celsius), not nan"),
    (lambda: tarvel.dew_point(-250, 50), ValueError,
     "temperature must be finite and above -243.12 (degrees Celsius), not -250"),
    (lambda: tarvel.dew_point("20", 50), TypeError, "temperature must be a number, not '20'"),
    (lambda: tarvel.dew_point(20, None), TypeError, "humidity must be a number, not None"),
    (lambda: tarvel.dew_point(20), TypeError, None),
    (lambda: tarvel.absolute_humidity(20, 101), ValueError, "humidity must be 0 to 100 %, not 101"),
    (lambda: tarvel.absolute_humidity(20, -0.5), ValueError, "humidity must be 0 to 100 %, not -0.5"),
    (lambda: tarvel.absolute_humidity(math.inf, 50), ValueError,
     "temperature must be finite and above -243.12 (degrees Celsius), not inf"),
    (lambda: tarvel.sea_level_pressure(100000, 9001), ValueError, "altitude must be -500 to 9000 (metres), not 9001"),
    (lambda: tarvel.sea_level_pressure(100000, -500.5), ValueError,
     "altitude must be -500 to 9000 (metres), not -500.5"),
    (lambda: tarvel.sea_level_pressure(100000, math.nan), ValueError,
     "altitude must be -500 to 9000 (metres), not nan"),
    (lambda: tarvel.sea_level_pressure(100000, "150"), TypeError, "altitude must be a number, not '150'"),
    (lambda: tarvel.sea_level_pressure(0, 150), ValueError, "pressure must be finite and above 0 (pascals), not 0"),
    (lambda: tarvel.sea_level_pressure(math.inf, 150), ValueError,
     "pressure must be finite and above 0 (pascals), not inf"),
    (lambda: tarvel.sea_level_pressure(100000, 150, -274), ValueError,
     "temperature must be finite and above -273.15 (degrees Celsius), not -274"),
    (lambda: tarvel.sea_level_pressure(100000, -500, -271), ValueError,
     "temperature -271 at altitude -500 leaves no air column down to sea level"),
    (lambda: tarvel.sea_level_pressure(100000, 150, "15"), TypeError, "temperature must be a number, not '15'"),
])
def test_derived_values_refuse_what_their_formulas_do_not_hold_for(call, exception, text):
    with pytest.raises(exception) as raised:
        call()
    if text is not None:
        assert str(raised.value) == text


# The estimate, fed readings of its own making.

def test_steady_clean_air_reads_about_25_and_settles_in_half_an_hour():
    air = tarvel.AirQuality()
    estimates = feed(air, 0, 7200)
    after_20_min, last = estimates[20 * 60 // 3], estimates[-1]
    assert after_20_min.accuracy == 0
    assert last.index == pytest.approx(25, abs=1)
    assert last.band == "excellent"
    # Settled, but no change of air seen yet.
    assert last.accuracy == 1
    assert last.gas == pytest.approx(compensated(CLEAN_OHM), rel=1e-9)
    assert last.baseline == pytest.approx(last.gas, rel=1e-9)
    assert air.estimate == last


def test_half_the_resistance_reads_about_250_within_a_few_minutes_and_clean_air_returns_to_25():
    air = tarvel.AirQuality()
    feed(air, 0, 7200)
    polluted = feed(air, 7200, 7500, gas=CLEAN_OHM / 2)
    # The smoothing's minute: about two thirds of the way after one minute, all but nothing after five.
    assert 150 < polluted[60 // 3].index < 185
    assert polluted[-1].index == pytest.approx(250, abs=3)
    assert polluted[-1].band == "heavily polluted"
    assert polluted[-1].gas == pytest.approx(compensated(CLEAN_OHM / 2), rel=0.01)
    cleared = feed(air, 7500, 8100)
    assert cleared[-1].index == pytest.approx(25, abs=1)


def test_humid_air_that_lowers_the_resistance_by_the_slope_is_not_pollution():
    """A shower next door: more water vapour lowers the resistance, by exp(-slope) per g/m3 of absolute
    humidity, and the compensated value, and with it the index, stays as it was."""
    air = tarvel.AirQuality()
    feed(air, 0, 3600)
    humid = 80.0
    extra = tarvel.absolute_humidity(22, humid) - tarvel.absolute_humidity(22, 50)
    lowered = CLEAN_OHM * math.exp(-0.05 * extra)
    estimates = feed(air, 3600, 4200, gas=lowered, humidity=humid)
    assert max(e.index for e in estimates) == pytest.approx(25, abs=0.01)
    # Without the compensation the same readings are polluted air.
    plain = tarvel.AirQuality(humidity_slope=0)
    feed(plain, 0, 3600)
    assert feed(plain, 3600, 4200, gas=lowered, humidity=humid)[-1].index > 100


def test_accuracy_rises_with_a_change_of_air_seen_and_a_day_of_hours():
    air = tarvel.AirQuality()
    assert feed(air, 0, 3600, step=10)[-1].accuracy == 1
    # Cooking for twenty minutes: a change of air within a well covered hour.
    assert feed(air, 3600, 4800, step=10, gas=CLEAN_OHM / 3)[-1].accuracy == 2
    # A day's hours, each covered for half an hour at least, the night's included.
    assert feed(air, 4800, 23 * 3600, step=10)[-1].accuracy == 2
    assert feed(air, 23 * 3600, 24 * 3600, step=10)[-1].accuracy == 3


@pytest.mark.parametrize("unusable", [
    {"gas_valid": False},
    {"heater_stable": False},
    {"gas": 0.0},
    {"gas": math.nan},
    {"gas": math.inf},
    {"temperature": math.nan},
])
def test_an_unusable_reading_gives_none_and_changes_nothing(unusable):
    """One object sees an unusable reading (far off in resistance and a quarter of an hour later) among the
    usable ones, its twin does not: they go on alike."""
    air, twin = tarvel.AirQuality(), tarvel.AirQuality()
    for estimator in (air, twin):
        feed(estimator, 0, 3600)
    before = air.estimate
    bad = dict({"gas": 1000.0}, **unusable)
    assert air.update(reading(4500, **bad)) is None
    assert air.estimate == before
    assert feed(air, 3600, 4200) == feed(twin, 3600, 4200)


@pytest.mark.parametrize("arguments, exception, text", [
    ({"address": 0x80}, ValueError, "address must be a 7-bit I2C address, 0 to 0x7f, not 128"),
    ({"address": "0x77"}, TypeError, "address must be an int, not '0x77'"),
    ({"device": 5}, TypeError, None),
    ({"heater_temperature": 199}, ValueError, "heater_temperature must be 200 to 400 (degrees Celsius), not 199"),
    ({"heater_duration": 4033}, ValueError, "heater_duration must be 1 to 4032 (milliseconds), not 4033"),
    ({"heater_duration": 1.5}, TypeError, "heater_duration must be an int, not 1.5"),
    ({"humidity_slope": 1.5}, ValueError, "humidity_slope must be 0 to 1 (per g/m3), not 1.5"),
    ({"humidity_slope": -0.01}, ValueError, "humidity_slope must be 0 to 1 (per g/m3), not -0.01"),
    ({"humidity_slope": math.nan}, ValueError, "humidity_slope must be 0 to 1 (per g/m3), not nan"),
    ({"humidity_slope": "0.05"}, TypeError, "humidity_slope must be a number, not '0.05'"),
    ({"state": 5}, TypeError, None),
    ({"heater": False}, TypeError, None),
])
def test_bad_arguments_are_refused(tmp_path, arguments, exception, text):
    with pytest.raises(exception) as raised:
        tarvel.AirQuality(**dict(arguments, state=arguments.get("state", tmp_path / "state")))
    if text is not None:
        assert str(raised.value) == text
    # Refused before anything of the state folder was made.
    assert not (tmp_path / "state").exists()


@pytest.mark.parametrize("call, text", [
    (lambda air: air.update((START, 22.0, 100000.0, 50.0, CLEAN_OHM, 0xb0, True, True, True)),
     "reading must be a tarvel.Reading, not tuple"),
    (lambda air: air.update(reading(0), sensor="/dev/i2c-1"), "sensor must be a tarvel.Sensor or None, not str"),
    (lambda air: air.update(), None),
])
def test_update_takes_a_reading_and_a_sensor_only(call, text):
    air = tarvel.AirQuality()
    with pytest.raises(TypeError) as raised:
        call(air)
    if text is not None:
        assert str(raised.value) == text
    assert air.estimate is None


def test_closing_and_the_context_manager(tmp_path):
    with tarvel.AirQuality(state=tmp_path) as air:
        estimate = air.update(reading(0))
        assert not air.closed and not (tmp_path / STATE_NAME).exists()
    assert air.closed
    assert repr(air) == "<tarvel.AirQuality of '/dev/i2c-1' at 0x77, closed>"
    # Written at the close; what it last estimated stays readable.
    assert (tmp_path / STATE_NAME).is_file()
    assert air.estimate == estimate
    for call in (lambda: air.update(reading(3)), air.save):
        with pytest.raises(ValueError) as raised:
            call()
        assert str(raised.value) == "the AirQuality of '/dev/i2c-1' at 0x77 is closed"
    air.close()
    assert air.closed


# The state folder.

def test_a_new_air_quality_of_the_same_sensor_goes_on_with_the_saved_baseline(tmp_path):
    first = tarvel.AirQuality(state=tmp_path)
    feed(first, 0, 7200)
    first.save()
    second = tarvel.AirQuality(state=tmp_path)
    assert second.state_path == str(tmp_path / STATE_NAME)
    assert second.state_message is None
    # Both go on with the same air, and then half the resistance: the new one knows the clean air too.
    for air in (first, second):
        feed(air, 7260, 7500)
    went_on, loaded = [feed(air, 7500, 7800, gas=CLEAN_OHM / 2)[-1] for air in (first, second)]
    assert loaded.index == pytest.approx(went_on.index, abs=1)
    # Settled by the half hour and more that the file holds, where a fresh start reads 0.
    assert loaded.accuracy >= 1
    assert loaded.baseline == pytest.approx(went_on.baseline, rel=1e-12)
    # Without the file it would have learned the polluted air as its own clean air.
    fresh = tarvel.AirQuality(state=tmp_path / "elsewhere")
    assert feed(fresh, 7500, 7800, gas=CLEAN_OHM / 2)[-1].index == pytest.approx(25, abs=1)


def write_state(folder, **arguments):
    """A valid state file in folder, of four hours of clean air at 200 kOhm; its path."""
    with tarvel.AirQuality(state=folder, **arguments) as air:
        feed(air, 0, 4 * 3600, step=10, gas=4 * CLEAN_OHM)
    return air.state_path


def truncate(path):
    data = path.read_bytes()
    path.write_bytes(data[:len(data) // 2])


def other_version(path):
    lines = path.read_text().splitlines(keepends=True)
    path.write_text("tarvel air-quality state 2\n" + "".join(lines[1:]))


def too_large(path):
    with path.open("a") as f:
        f.write("# " + "x" * (64 * 1024) + "\n")


def another_sensor(path):
    os.replace(write_state(path.parent.parent / "other", address=0x76), path)


def a_folder(path):
    path.unlink()
    path.mkdir()
    (path / "inside").write_text("mine\n")


def a_symlink(path):
    elsewhere = path.parent.parent / "elsewhere.state"
    os.replace(path, elsewhere)
    path.symlink_to(elsewhere)


def a_fifo(path):
    path.unlink()
    os.mkfifo(path)


def unreadable(path):
    path.chmod(0)


@pytest.mark.parametrize("spoil, arguments, line", [
    (None, {}, None),
    (lambda path: path.unlink(), {}, "PATH: no state yet; a fresh burn-in begins"),
    (truncate, {}, "PATH: truncated or damaged; a fresh burn-in begins"),
    (lambda path: path.write_text(path.read_text().replace("seen ", "seen x")), {},
     "PATH: truncated or damaged; a fresh burn-in begins"),
    (too_large, {}, "PATH: too large for a state file; a fresh burn-in begins"),
    (other_version, {}, "PATH: written by another version (2); a fresh burn-in begins"),
    (another_sensor, {}, "PATH: the state of another sensor (/dev/i2c-1 at 0x76); a fresh burn-in begins"),
    (None, {"humidity_slope": 0.1}, "PATH: made with other settings; a fresh burn-in begins"),
    (a_folder, {}, "PATH: not a regular file; a fresh burn-in begins, and it is left as it is"),
    (a_symlink, {}, "PATH: not a regular file; a fresh burn-in begins, and it is left as it is"),
    (a_fifo, {}, "PATH: not a regular file; a fresh burn-in begins, and it is left as it is"),
    pytest.param(unreadable, {}, "PATH: Permission denied; a fresh burn-in begins",
                 marks=pytest.mark.skipif(os.geteuid() == 0, reason="root reads a file of mode 0")),
])
def test_a_state_file_that_cannot_be_used_gives_a_line_and_a_fresh_burn_in(tmp_path, spoil, arguments, line):
    folder = tmp_path / "state"
    path = folder / STATE_NAME
    write_state(folder)
    # Another profile's state and a file of the user's: the load and the writes leave them be.
    write_state(folder, heater_duration=150)
    (folder / "notes.txt").write_text("the sensor is by the window\n")
    if spoil is not None:
        spoil(path)
    others = {p.name: (p.read_bytes() if p.is_file() else None, p.lstat().st_mtime_ns)
              for p in folder.iterdir() if p.name != STATE_NAME}
    regular = path.is_file() and not path.is_symlink()
    kept = (path.lstat().st_mode, path.lstat().st_mtime_ns) if path.is_symlink() or path.exists() else None

    air = tarvel.AirQuality(state=folder, **arguments)
    assert air.state_message == (None if line is None else line.replace("PATH", str(path)))
    # The clean air of the file is 200 kOhm, two halvings above 50 kOhm; a fresh burn-in takes 50 kOhm as
    # its clean air.
    polluted = feed(air, 5 * 3600, 5 * 3600 + 600, gas=CLEAN_OHM)[-1]
    if line is None:
        assert polluted.index == pytest.approx(25 + 2 * 225, abs=1) and polluted.accuracy == 1
    else:
        assert polluted.index == pytest.approx(25, abs=1) and polluted.accuracy == 0
    air.close()

    assert {p.name: (p.read_bytes() if p.is_file() else None, p.lstat().st_mtime_ns)
            for p in folder.iterdir() if p.name != STATE_NAME} == others
    if regular or kept is None:
        # Written over with this object's state, which a later one loads.
        assert tarvel.AirQuality(state=folder, **arguments).state_message is None
    else:
        assert (path.lstat().st_mode, path.lstat().st_mtime_ns) == kept


def test_a_write_that_fails_says_so_once_and_one_that_succeeds_clears_it(tmp_path):
    # A folder where the file's temporary copy goes: its write fails as a full disk's would.
    in_the_way = tmp_path / (STATE_NAME + ".tmp")
    in_the_way.mkdir()
    air = tarvel.AirQuality(state=tmp_path)
    failed = air.state_path + ": cannot be written (Is a directory); the state is kept in memory"
    feed(air, 0, 90)
    assert air.state_message == failed
    # Tried again at each sync, and said only once.
    lines = set()
    for minute in range(20):
        feed(air, 90 + 60 * minute, 150 + 60 * minute)
        lines.add(air.state_message)
    assert lines == {failed} and not (tmp_path / STATE_NAME).exists()
    in_the_way.rmdir()
    air.save()
    assert air.state_message is None
    assert tarvel.AirQuality(state=tmp_path).state_message is None


def test_a_state_folder_that_cannot_be_made_keeps_the_state_in_memory(tmp_path):
    folder = tmp_path / "state"
    folder.write_text("not a folder\n")
    with tarvel.AirQuality(state=folder / "tarvel") as air:
        assert air.state_message == f"{folder / 'tarvel'}: Not a directory; a fresh burn-in begins, and the state " \
                                    "is kept in memory"
        assert feed(air, 0, 3600)[-1].accuracy == 1
    assert folder.read_text() == "not a folder\n"


def test_two_air_qualities_sharing_a_folder_agree_with_each_other_and_one_in_memory(tmp_path):
    """What each merges from the file the other wrote, it has learned itself: nothing counts twice."""
    shared = [tarvel.AirQuality(state=tmp_path), tarvel.AirQuality(state=tmp_path)]
    alone = tarvel.AirQuality()
    seen = {id(air): [] for air in [*shared, alone]}
    for t, gas in [(t, CLEAN_OHM) for t in range(0, 7200, 10)] + \
                  [(t, CLEAN_OHM / 3) for t in range(7200, 8400, 10)] + \
                  [(t, CLEAN_OHM) for t in range(8400, 26 * 3600, 10)]:
        for air in [*shared, alone]:
            seen[id(air)].append(air.update(reading(t, gas=gas)))
    first, second, memory = seen.values()
    assert first == second == memory
    assert first[-1].accuracy == 3


def test_threads_share_one_air_quality(tmp_path):
    """Two threads take turns on the record and the state file; the other's readings come in between, the
    estimates stay those of the steady air, and the file written at the close is whole."""
    air = tarvel.AirQuality(state=tmp_path)
    results = {0: [], 1: []}

    def run(offset):
        for t in range(offset, 2 * 3600, 2):
            results[offset].append(air.update(reading(t)))

    threads = [threading.Thread(target=run, args=(offset,)) for offset in results]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    estimates = results[0] + results[1]
    assert len(estimates) == 2 * 3600 and None not in estimates
    assert {round(e.index, 9) for e in estimates} == {25.0}
    air.close()
    again = tarvel.AirQuality(state=tmp_path)
    assert again.state_message is None
    assert feed(again, 2 * 3600, 2 * 3600 + 60)[-1].accuracy == 1


def test_update_in_one_thread_while_another_closes(tmp_path):
    air = tarvel.AirQuality(state=tmp_path)
    ended = []
    started = threading.Event()

    def run():
        t = 0
        try:
            while True:
                air.update(reading(t))
                started.set()
                t += 3
        except ValueError as e:
            ended.append(str(e))

    thread = threading.Thread(target=run)
    thread.start()
    started.wait(10)
    air.close()
    thread.join(10)
    assert ended == ["the AirQuality of '/dev/i2c-1' at 0x77 is closed"]
    assert tarvel.AirQuality(state=tmp_path).state_message is None


FORKED = """
import datetime, json, os, sys, threading, tarvel
START = datetime.datetime(2024, 1, 1, tzinfo=datetime.timezone.utc)
HOUR = int(START.timestamp()) // 3600
def update(air, t, gas):
    return air.update(tarvel.Reading((START + datetime.timedelta(seconds=t), 22.0, 1e5, 50.0, gas, 0xb0, True,
                                      True, True)))
def hours_in(path):
    return {int(line.split()[1]) - HOUR for line in open(path) if line.startswith("hour ")}
air = tarvel.AirQuality(state=sys.argv[1])
going = threading.Event()
def parent_thread():
    # A reading a minute: each one syncs, so that the fork most likely comes in the middle of one.
    for t in range(0, 60 * 2000, 60):
        update(air, t, 50000.0)
        if t == 6000:
            going.set()
thread = threading.Thread(target=parent_thread)
thread.start()
going.wait()
pid = os.fork()
if pid == 0:
    # The child goes on with the kitchen's air in hour 40, after the parent's, past a sync, and keeps
    # what it learned.
    for t in range(40 * 3600, 40 * 3600 + 1200, 3):
        estimate = update(air, t, 25000.0)
    air.close()
    print(json.dumps(["child", round(estimate.index), 40 in hours_in(air.state_path)]), flush=True)
    os._exit(0)
_, status = os.waitpid(pid, 0)
thread.join()
air.close()
print(json.dumps(["parent", status, 40 in hours_in(air.state_path), 0 in hours_in(air.state_path)]))
"""


def test_a_child_forked_while_a_thread_syncs_goes_on_and_its_learning_reaches_the_file(tmp_path):
    result = subprocess.run([sys.executable, "-c", FORKED, str(tmp_path)], capture_output=True,
                            env=sanitizer_env([sys.executable], sim_env()), timeout=120)
    assert result.returncode == 0, result.stderr.decode()
    child, parent = [json.loads(line) for line in result.stdout.decode().splitlines()]
    # The child measured its air against the parent's clean air, and its hour is in the file, where the
    # parent found it at its close beside its own first hour.
    assert child == ["child", 250, True]
    assert parent == ["parent", 0, True, True]


# Readings of a Sensor, on the simulated chip.

def run_json(code, sim_args=()):
    result = run_python_under_sim([*CLOCK, *sim_args], textwrap.dedent(code))
    assert result.returncode == 0, result.stderr.decode()
    return json.loads(result.stdout.decode().splitlines()[-1])


def test_a_sensors_readings_feed_an_air_quality_that_writes_its_state_at_the_close(tmp_path):
    folder = tmp_path / "state" / "tarvel"
    out = run_json(f"""
        import json, os, tarvel
        with tarvel.Sensor() as sensor, tarvel.AirQuality(state={str(folder)!r}) as air:
            loaded = air.state_message
            for _ in range(5):
                reading = sensor.read()
                estimate = air.update(reading, sensor=sensor)
            written = os.path.exists(air.state_path)
        print(json.dumps([loaded, list(estimate), written, reading.time.timestamp(), air.state_path]))
        """)
    loaded, estimate, written, last_time, path = out
    assert path == str(folder / STATE_NAME)
    assert loaded == path + ": no state yet; a fresh burn-in begins"
    index, accuracy, baseline, gas, band = estimate
    assert index == pytest.approx(25, abs=1) and (accuracy, band) == (0, "excellent")
    assert baseline == gas > 0
    # Not before a minute of readings, and then at the close.
    assert not written
    assert folder.stat().st_mode & 0o777 == 0o700
    lines = (folder / STATE_NAME).read_text().splitlines()
    assert lines[:5] == ["tarvel air-quality state 1", "device /dev/i2c-1", "address 0x77", "heater 300 100",
                         "humidity-slope 0.05"]
    assert float(lines[5].split()[1]) == last_time
    assert sorted(p.name for p in folder.iterdir()) == [STATE_NAME]


SENSOR_CHECK = """
import json, tarvel
reading = tarvel.Sensor().read()
air = tarvel.AirQuality(**{air})
try:
    estimate = air.update(reading, sensor=tarvel.Sensor(**{sensor}))
except ValueError as e:
    print(json.dumps(["ValueError", str(e), air.estimate]))
else:
    print(json.dumps([None if estimate is None else estimate.band, air.estimate is not None]))
"""


@pytest.mark.parametrize("air, sensor, sim_args, outcome", [
    ({}, {}, [], ["excellent", True]),
    ({"heater_temperature": 320}, {"heater_temperature": 320}, [], ["excellent", True]),
    # Readings of another heater profile mean another resistance: they change nothing.
    ({}, {"heater_temperature": 320}, [], [None, False]),
    ({}, {"heater_duration": 150}, [], [None, False]),
    ({}, {"heater": False}, [], [None, False]),
    ({"heater_duration": 150}, {}, [], [None, False]),
    ({}, {"address": 0x76}, ["--sensor", "address=0x76"],
     ["ValueError", "the Sensor of '/dev/i2c-1' at 0x76 is not this AirQuality's, of '/dev/i2c-1' at 0x77", None]),
    ({"device": "/dev/i2c-3"}, {}, [],
     ["ValueError", "the Sensor of '/dev/i2c-1' at 0x77 is not this AirQuality's, of '/dev/i2c-3' at 0x77", None]),
])
def test_sensor_says_whose_readings_these_are(air, sensor, sim_args, outcome):
    assert run_json(SENSOR_CHECK.format(air=air, sensor=sensor), sim_args) == outcome
