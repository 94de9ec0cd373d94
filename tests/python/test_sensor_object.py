"""tarvel.Sensor: readings, settings, failures a program survives, and several sensors and threads."""
import json
import re
import textwrap

import pytest

from conftest import run_python_under_sim, trace_lines

CLOCK = ["--virtual-clock", "2023-05-17T12:03:09Z"]


def run_json(code, sim_args=(), timeout=60, env=None):
    """Runs code under the simulator; its last line of output, as JSON."""
    result = run_python_under_sim([*CLOCK, *sim_args], textwrap.dedent(code), timeout=timeout, env=env)
    assert result.returncode == 0, result.stderr.decode()
    return json.loads(result.stdout.decode().splitlines()[-1])


def test_a_default_sensor_reads_what_get_data_reads():
    """Same chip state, same values: the five functions and a default object at the same instant of two
    runs, and the reading's fields typed and named."""
    five = run_json("""
        import json, tarvel
        tarvel.init("/dev/i2c-1", 0x77); tarvel.forced_mode()
        print(json.dumps(tarvel.get_data()))
        """, env={"TZ": "UTC"})
    reading = run_json("""
        import datetime, json, tarvel
        r = tarvel.Sensor("/dev/i2c-1", 0x77).read()
        assert isinstance(r, tarvel.Reading) and isinstance(r.time, datetime.datetime)
        assert r.time.utcoffset() == datetime.timedelta(hours=2)  # Europe/Berlin in May
        assert [type(v) for v in r[1:]] == [float] * 4 + [int] + [bool] * 3
        print(json.dumps([r.time.astimezone(datetime.timezone.utc).isoformat(), *r[1:]]))
        """, env={"TZ": "Europe/Berlin"})
    assert five[6:] == reading[1:6]
    assert reading[6:] == [True, True, True]
    # init puts Europe/Berlin in force; the object keeps the program's own zone and says which it is.
    assert five[:6] == [2023, 5, 17, 14, 3, 9]
    assert reading[0].startswith("2023-05-17T12:03:09.")


def written(trace, first):
    """The bytes of every write message of a value or more that starts with register first."""
    messages = [line.split()[2:-2] for line in trace if line.startswith(f"write 0x77 {first} ")]
    return [message for message in messages if len(message) > 1]


@pytest.mark.parametrize("settings, ctrl_hum, ctrl_meas, config, gas_wait, ctrl_gas", [
    ({}, "05", "44", "00", "59", ["70", "00", "71", "a0"]),
    ({"temperature_oversampling": 16, "pressure_oversampling": 4, "humidity_oversampling": 0,
      "iir_filter": 7}, "00", "ac", "0c", "59", ["70", "00", "71", "a0"]),
    ({"temperature_oversampling": 0, "pressure_oversampling": 0, "humidity_oversampling": 1,
      "iir_filter": 127}, "01", "00", "1c", "59", ["70", "00", "71", "a0"]),
    ({"heater_duration": 200}, "05", "44", "00", "72", ["70", "00", "71", "a0"]),
    ({"heater_duration": 4032}, "05", "44", "00", "ff", ["70", "00", "71", "a0"]),
    # Without the heater: no heating time, the heater off and no gas measurement.
    ({"heater": False}, "05", "44", "00", "00", ["70", "08", "71", "80"]),
])
def test_settings_reach_the_chip(tmp_path, settings, ctrl_hum, ctrl_meas, config, gas_wait, ctrl_gas):
    trace = tmp_path / "trace"
    run_json(f"import tarvel; tarvel.Sensor(**{settings!r}).read(); print(1)", ["--trace", str(trace)])
    lines = trace_lines(trace)
    (conf,) = written(lines, "71")
    assert conf[:2] == ["71", "80"] and conf[2:] == ["72", ctrl_hum, "73", "00", "74", ctrl_meas, "75", config]
    assert written(lines, "64") == [["64", gas_wait]]
    assert written(lines, "70") == [ctrl_gas]


def test_a_default_sensor_sends_what_init_and_forced_mode_send(tmp_path):
    """Byte for byte, set-up, settings and a reading."""
    traces = []
    for name, code in [("five", "import tarvel; tarvel.init('/dev/i2c-1', 0x77); tarvel.forced_mode(); "
                                "tarvel.get_data(); print(1)"),
                       ("object", "import tarvel; tarvel.Sensor().read(); print(1)")]:
        trace = tmp_path / name
        run_json(code, ["--trace", str(trace)])
        traces.append(trace_lines(trace))
    assert traces[0] == traces[1]


def test_the_wait_follows_the_settings():
    """The conversion time of the chosen oversampling and the heating time make the measurement's wait:
    a reading with more samples and a longer heater takes longer on the virtual clock, by the heater
    time at least."""
    times = run_json("""
        import json, time, tarvel
        out = []
        for kw in ({}, {"temperature_oversampling": 16, "pressure_oversampling": 16, "heater_duration": 1000},
                   {"heater": False}):
            s = tarvel.Sensor(**kw)
            start = time.monotonic(); s.read(); out.append(time.monotonic() - start)
        print(json.dumps(out))
        """)
    default, long, unheated = times
    assert long - default > 0.9
    assert default - unheated > 0.099


def test_the_temperature_offset_moves_humidity_and_pressure_with_it():
    """Inside the compensation: the temperature moves by the offset, and humidity and pressure are those of
    the moved temperature, not the chip's own reading with a number subtracted afterwards."""
    readings = run_json("""
        import json, tarvel
        print(json.dumps([list(tarvel.Sensor(temperature_offset=o).read()[1:4]) for o in (0, -2.5, 3)]))
        """)
    (t0, p0, h0), (t1, p1, h1), (t2, p2, h2) = readings
    assert t1 == pytest.approx(t0 - 2.5, abs=1e-4) and t2 == pytest.approx(t0 + 3, abs=1e-4)
    # Both follow the moved temperature, in opposite directions for offsets of opposite sign.
    assert (h1 - h0) * (h2 - h0) < 0
    assert (p1 - p0) * (p2 - p0) < 0


@pytest.mark.parametrize("arguments, exception, text", [
    ("address=0x80", ValueError, "address must be a 7-bit I2C address, 0 to 0x7f, not 128"),
    ("address=-1", ValueError, "address must be a 7-bit I2C address, 0 to 0x7f, not -1"),
    ("address=2**70", ValueError, "address must be a 7-bit I2C address, 0 to 0x7f, not 1180591620717411303424"),
    ("address='0x77'", TypeError, "address must be an int, not '0x77'"),
    ("device=5", TypeError, None),
    ("device='/dev/i2c-1\\0'", ValueError, None),
    ("temperature_oversampling=3", ValueError, "temperature_oversampling must be 0 (off), 1, 2, 4, 8 or 16, not 3"),
    ("humidity_oversampling=32", ValueError, "humidity_oversampling must be 0 (off), 1, 2, 4, 8 or 16, not 32"),
    ("pressure_oversampling=2.0", TypeError, "pressure_oversampling must be an int, not 2.0"),
    ("iir_filter=2", ValueError, "iir_filter must be 0 (off), 1, 3, 7, 15, 31, 63 or 127, not 2"),
    ("heater_temperature=199", ValueError, "heater_temperature must be 200 to 400 (degrees Celsius), not 199"),
    ("heater_temperature=401", ValueError, "heater_temperature must be 200 to 400 (degrees Celsius), not 401"),
    ("heater_duration=0", ValueError, "heater_duration must be 1 to 4032 (milliseconds), not 0"),
    ("heater_duration=4033", ValueError, "heater_duration must be 1 to 4032 (milliseconds), not 4033"),
    ("temperature_offset=float('inf')", ValueError, "temperature_offset must be -50 to 50 (degrees Celsius), not inf"),
    ("temperature_offset=51", ValueError, "temperature_offset must be -50 to 50 (degrees Celsius), not 51"),
    ("temperature_offset='1'", TypeError, "temperature_offset must be a number, not '1'"),
    ("'/dev/i2c-1', 0x77, 1", TypeError, None),
    ("colour='red'", TypeError, None),
])
def test_bad_arguments_are_refused_before_any_bus_traffic(tmp_path, arguments, exception, text):
    trace = tmp_path / "trace"
    raised = run_json(f"""
        import json, tarvel
        try:
            tarvel.Sensor({arguments})
        except Exception as e:
            print(json.dumps([type(e).__name__, str(e)]))
        """, ["--trace", str(trace)])
    assert raised[0] == exception.__name__
    if text is not None:
        assert raised[1] == text
    assert not trace.exists() or trace_lines(trace) == []


@pytest.mark.parametrize("sim_args, address, raised", [
    ([], 0x76, ["initialize BME68X: Remote I/O error", 121, "initialize BME68X", "/dev/i2c-1", 0x76]),
    (["--chip-id", "0x60"], 0x77,
     ["initialize BME68X: not a BME68x (chip identity 0x60; a BME68x reads 0x61)", None, "initialize BME68X",
      "/dev/i2c-1", 0x77]),
    (["--never-ready"], 0x77, ["bme68x_get_data: no new data", None, "bme68x_get_data", "/dev/i2c-1", 0x77]),
])
def test_a_failure_raises_sensor_error_and_the_program_goes_on(sim_args, address, raised):
    out = run_json(f"""
        import json, tarvel
        try:
            tarvel.Sensor(address={address}).read()
        except tarvel.SensorError as e:
            assert isinstance(e, OSError)
            print(json.dumps([str(e), e.errno, e.step, e.device, e.address]))
        """, sim_args)
    assert out == raised


def test_a_missing_device_is_an_oserror_with_its_errno():
    out = run_json("""
        import errno, json, tarvel
        try:
            tarvel.Sensor("/dev/i2c-9")
        except OSError as e:
            print(json.dumps([type(e).__name__, str(e), e.errno == errno.ENOENT]))
        """)
    assert out == ["SensorError", "i2c_open: No such file or directory", True]


def test_a_slow_chip_is_read_again_where_get_data_gives_up():
    """--slow 200 ms: get_data's single read finds no new data and ends the process; the object reads
    again a few times within a bounded wait and gets the reading."""
    five = run_python_under_sim([*CLOCK, "--slow", "200"],
                                "import tarvel; tarvel.init('/dev/i2c-1', 0x77); tarvel.forced_mode(); "
                                "tarvel.get_data()")
    assert five.returncode == 255 and five.stderr == b"bme68x_get_data: no new data\n"
    assert run_json("import json, tarvel; print(json.dumps(tarvel.Sensor().read().new_data))",
                    ["--slow", "200"]) is True


def test_a_vanished_chip_raises_each_time_and_the_interpreter_lives():
    out = run_json("""
        import json, tarvel
        s = tarvel.Sensor()
        seen = []
        for _ in range(4):
            try:
                seen.append(round(s.read().temperature, 2))
            except tarvel.SensorError as e:
                seen.append(str(e))
        print(json.dumps(seen))
        """, ["--vanish-after", "2"])
    assert out[:2] == [23.46, 23.46]
    assert out[2] == "bme68x_set_op_mode: Input/output error"
    # From then on each read starts again from the bus, which is gone.
    assert out[3] == "i2c_open: No such device or address"


def test_closing_and_the_context_manager():
    out = run_json("""
        import json, tarvel
        with tarvel.Sensor() as s:
            s.read()
        seen = [s.closed, repr(s)]
        try:
            s.read()
        except ValueError as e:
            seen.append(str(e))
        s.close()
        print(json.dumps(seen))
        """)
    assert out == [True, "<tarvel.Sensor '/dev/i2c-1' at 0x77, closed>",
                   "the Sensor of '/dev/i2c-1' at 0x77 is closed"]


def test_threads_share_one_object_and_an_event_loop_keeps_running():
    """Several threads read one object, one call at a time, and an asyncio loop ticks on while a reading
    runs in its executor: the interpreter lock is let go during the wait."""
    out = run_python_under_sim([], textwrap.dedent("""
        import asyncio, json, threading, tarvel
        s = tarvel.Sensor()
        results = []
        threads = [threading.Thread(target=lambda: results.append(s.read().temperature)) for _ in range(4)]
        for t in threads: t.start()
        for t in threads: t.join()
        async def main():
            ticks = 0
            async def ticker():
                nonlocal ticks
                while True:
                    await asyncio.sleep(0.005)
                    ticks += 1
            task = asyncio.ensure_future(ticker())
            reading = await asyncio.get_running_loop().run_in_executor(None, s.read)
            task.cancel()
            return ticks, reading.new_data
        print(json.dumps([len(results), len(set(results)), *asyncio.run(main())]))
        """))
    assert out.returncode == 0, out.stderr.decode()
    readings, distinct, ticks, new = json.loads(out.stdout.decode())
    assert (readings, distinct, new) == (4, 1, True)
    # A reading waits 143 ms: a loop held up by it would tick once at most.
    assert ticks >= 5


@pytest.mark.parametrize("unplug, failed", [
    # The adapter unplugged: the reading in progress fails on the bus, later ones cannot open it.
    ("bus", ["bme68x_set_op_mode: Input/output error", "i2c_open: No such device or address"]),
    # A loose wire: the chip stops answering, the bus stays.
    ("chip", ["bme68x_set_op_mode: Remote I/O error", "initialize BME68X: Remote I/O error"]),
])
def test_a_chip_that_vanishes_and_comes_back_reads_again_in_the_same_process(unplug, failed):
    """Two readings, then the chip goes for 30 s: each read in that time raises the five functions' line,
    the program carries on, and the same object reads again once the chip is back."""
    seen = run_json("""
        import json, time, tarvel
        s = tarvel.Sensor()
        seen = []
        for _ in range(6):
            try:
                seen.append(round(s.read().temperature, 2))
            except tarvel.SensorError as e:
                seen.append(str(e))
            time.sleep(10)
        print(json.dumps(seen))
        """, ["--vanish-after", "2", "--return-after", "30", "--unplug", unplug])
    assert seen[:2] == [23.46, 23.46]
    assert seen[2] == failed[0]
    assert seen[3] == failed[1]
    assert seen[-1] == 23.46


TWO_CHIPS = ["--temperature", "21.5", "--sensor", "address=0x76,temperature=12.25,humidity=80"]


def test_two_chips_on_one_bus_each_read_their_own_environment_from_two_threads():
    readings = run_json("""
        import concurrent.futures, json, tarvel
        indoors, window = tarvel.Sensor(address=0x77), tarvel.Sensor(address=0x76)
        with concurrent.futures.ThreadPoolExecutor(2) as pool:
            for _ in range(3):
                inside, outside = pool.map(lambda s: s.read(), (indoors, window))
        print(json.dumps([round(inside.temperature, 2), round(outside.temperature, 2), round(outside.humidity, 1)]))
        """, TWO_CHIPS)
    assert readings == [21.5, 12.25, 80.0]


def test_two_buses_and_the_five_functions_beside_an_object():
    readings = run_json("""
        import json, tarvel
        tarvel.init("/dev/i2c-1", 0x77); tarvel.forced_mode()
        other = tarvel.Sensor("/dev/i2c-3", 0x77)
        print(json.dumps([round(tarvel.get_data()[6], 2), round(other.read().temperature, 2)]))
        """, ["--sensor", "device=/dev/i2c-3,temperature=-7.5"])
    assert readings == [23.46, -7.5]
