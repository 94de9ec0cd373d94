"""The module tarvel end to end under the simulated sensor: import, the reading path, its values, its time
stamps and its bus traffic."""
import json
import math
import struct
import subprocess
import sys
import textwrap

import pytest

from conftest import run_python_under_sim, trace_lines
from module_trace import compensated_temperature, parse_trace, register_reads

# A winter instant: Berlin is UTC+1, New York UTC-5. The readings come well within the same minute.
INSTANT = "2023-01-17T12:30:00Z"
INSTANT_SECONDS = 1673958600
CLOCK = ["--virtual-clock", INSTANT]


def run_snippet(code, sim_args=(), env=None):
    """Runs the snippet under the simulator; returns what it printed last as JSON, and the whole process."""
    result = run_python_under_sim([*CLOCK, *sim_args], textwrap.dedent(code), env=env)
    assert result.returncode == 0, result.stderr.decode()
    assert result.stderr == b""
    return json.loads(result.stdout.decode().splitlines()[-1]), result


READING = """
    import json, tarvel
    tarvel.init("/dev/i2c-1", 0x77)
    tarvel.forced_mode()
    print(json.dumps(tarvel.get_data()))
"""


def is_float32(x):
    return struct.unpack("f", struct.pack("f", x))[0] == x


def test_import_touches_no_device(tmp_path):
    trace = tmp_path / "trace"
    names, _ = run_snippet(
        """
        import json, os
        before = sorted(os.listdir("/proc/self/fd"))
        import tarvel
        after = sorted(os.listdir("/proc/self/fd"))
        print(json.dumps([after == before, tarvel.__name__, tarvel.__doc__,
                          sorted(n for n in dir(tarvel) if not n.startswith("_"))]))
        """,
        ["--trace", str(trace)],
    )
    assert names == [True, "tarvel", "Python interface for BME68X",
                     ["AirQuality", "AirQualityEstimate", "Reading", "Sensor", "SensorError", "absolute_humidity",
                      "dew_point", "forced_mode", "get_data", "init", "sea_level_pressure", "set_timezone",
                      "wiringPi_init"]]
    assert not trace.exists() or trace.read_text() == ""


def test_doc_texts():
    docs, _ = run_snippet(
        """
        import json, tarvel
        print(json.dumps({n: getattr(tarvel, n).__doc__ for n in
                          ["init", "wiringPi_init", "set_timezone", "forced_mode", "get_data"]}))
        """
    )
    assert docs == {
        "init": "Initialize I2C and BME68X",
        "wiringPi_init": "Initialize GPIO Pins, RED = 22, YLW = 27, GRN 17, BUZ = 16",
        "set_timezone": "Change timezone (default = TZ=Europe/Berlin)",
        "forced_mode": "Sets up BME68X sensor for FORCED MODE measurement",
        "get_data": "Returns Array of BME68X outputs (as array of type double): year, month, day, hour, min, sec, "
                    "temperature, pressure, humidity, gas resistance, status",
    }


def test_result_strings():
    results, result = run_snippet(
        """
        import json, tarvel
        print(json.dumps([tarvel.wiringPi_init(), tarvel.init("/dev/i2c-1", 0x77), tarvel.set_timezone("TZ=UTC"),
                          tarvel.forced_mode()]))
        """
    )
    assert results == ["Initialized GPIO Pins\nRED = 22, YLW = 27, GRN 17, BUZ = 16", "Initialized I2C and BME68X",
                       "set timezone", "BME68X set to FORCED_MODE"]
    assert result.stdout.decode().count("\n") == 1  # the module printed nothing itself


@pytest.mark.parametrize("variant, status", [("high", 0xB0), ("low", 0xB0)])
def test_reading_shape_and_values_agree_with_the_environment(variant, status):
    reading, _ = run_snippet(READING, ["--variant", variant])
    assert len(reading) == 11
    year, month, day, hour, minute, second, temperature, pressure, humidity, gas, got_status = reading
    assert [type(v) for v in reading] == [int] * 6 + [float] * 4 + [int]
    assert (year, month, day, hour, minute) == (2023, 1, 17, 13, 30)  # TZ=Europe/Berlin
    assert 0 <= second <= 1
    assert temperature == pytest.approx(23.4567, abs=0.001)
    assert pressure == pytest.approx(100852.31, abs=1.0)  # pascals, not hectopascals
    assert humidity == pytest.approx(41.2719, abs=0.01)
    assert gas == pytest.approx(12350.0, rel=0.01)  # ohms, not kilohms
    assert got_status == status
    assert all(is_float32(v) for v in reading[6:10])


@pytest.mark.parametrize("args", [
    ["--temperature", "-5.5", "--humidity", "80", "--pressure", "95000", "--gas", "250000"],
    ["--temperature", "23.45"],
])
def test_reading_follows_other_environments(args):
    reading, _ = run_snippet(READING, args)
    environment = {"temperature": 23.4567, "pressure": 100852.31, "humidity": 41.2719, "gas": 12350.0}
    for name, value in zip(args[::2], args[1::2]):
        environment[name[2:]] = float(value)
    assert reading[6] == pytest.approx(environment["temperature"], abs=0.001)
    assert reading[7] == pytest.approx(environment["pressure"], abs=1.0)
    assert reading[8] == pytest.approx(environment["humidity"], abs=0.01)
    assert reading[9] == pytest.approx(environment["gas"], rel=0.01)


def test_temperature_is_the_float_compensation_of_the_bytes_read(tmp_path):
    trace = tmp_path / "trace"
    reading, _ = run_snippet(READING, ["--trace", str(trace), "--temperature", "23.45"])
    reads = register_reads(parse_trace(trace.read_text()))
    expected = compensated_temperature(reads[0x8A], reads[0xE1], reads[0x1D])
    # The single-precision value reaches Python widened, neither rounded nor recomputed.
    assert reading[6] == expected


def test_one_reading_on_the_wire(tmp_path):
    trace = tmp_path / "trace"
    code = f"""
        import json, tarvel
        tarvel.init("/dev/i2c-1", 0x77)
        tarvel.forced_mode()
        before = len(open({str(trace)!r}).read().splitlines())
        tarvel.get_data()
        print(json.dumps(before))
    """
    before, _ = run_snippet(code, ["--trace", str(trace)])
    lines = trace_lines(trace)[before:]
    shape = [" ".join(line.split()[:3]) for line in lines]
    assert shape == [
        "write 0x77 74",   # set_op_mode reads ctrl_meas: the address alone ...
        "read 0x77 1",     # ... then one byte, as a separate message
        "write 0x77 74",   # the forced trigger
        "write 0x77 1d", "read 0x77 17",  # field block
        "write 0x77 5a", "read 0x77 1",   # res_heat_0
        "write 0x77 50", "read 0x77 1",   # idac_heat_0
        "write 0x77 64", "read 0x77 1",   # gas_wait_0
    ]
    assert lines[0] == "write 0x77 74 -> 1"
    mode = int(lines[1].split()[3], 16)
    assert lines[2] == f"write 0x77 74 {mode & ~3 | 1:02x} -> 2"
    assert all(line.endswith(" -> %d" % (len(line.split(" -> ")[0].split()) - 2)) for line in lines
               if line.startswith("write"))
    assert all(line.endswith(" -> " + line.split()[2]) for line in lines if line.startswith("read"))


def expected_local(zone, seconds):
    """(hour, minute) of the instant in the zone, by the system library; zone None: the system's default."""
    env = {"PATH": "/usr/bin:/bin"}
    if zone is not None:
        env["TZ"] = zone
    out = subprocess.run([sys.executable, "-c", f"import time; print(*time.localtime({seconds})[3:5])"],
                         env=env, capture_output=True, check=True).stdout.split()
    return [int(v) for v in out]


TIME_OF = """
import ctypes, gc, json, tarvel
getenv = ctypes.CDLL(None).getenv
getenv.restype = ctypes.c_char_p
def stamp():
    r = tarvel.get_data()
    return [r[3], r[4], getenv(b"TZ") and getenv(b"TZ").decode()]
out = []
"""


@pytest.mark.parametrize("steps, expected", [
    ('tarvel.init("/dev/i2c-1", 0x77); tarvel.forced_mode(); out.append(stamp())',
     [[13, 30, "Europe/Berlin"]]),
    ('tarvel.set_timezone("TZ=UTC"); tarvel.init("/dev/i2c-1", 0x77); tarvel.forced_mode(); out.append(stamp())',
     [[13, 30, "Europe/Berlin"]]),
    ('tarvel.init("/dev/i2c-1", 0x77); tarvel.forced_mode(); out.append(stamp());'
     'tarvel.set_timezone("TZ=America/New_York"); out.append(stamp());'
     'tarvel.set_timezone("TZ=UTC"); out.append(stamp())',
     [[13, 30, "Europe/Berlin"], [7, 30, "America/New_York"], [12, 30, "UTC"]]),
    # The string is dropped and its memory reused; the zone stays.
    ('tarvel.init("/dev/i2c-1", 0x77); tarvel.forced_mode(); tz = "".join(["TZ=", "America/", "New_York"]);'
     'tarvel.set_timezone(tz); del tz; gc.collect(); junk = ["x" * 24 for _ in range(100000)];'
     'out.append(stamp())',
     [[7, 30, "America/New_York"]]),
])
def test_time_zone(steps, expected):
    stamps, _ = run_snippet(TIME_OF + "\n" + steps + "\nprint(json.dumps(out))",
                            env={"TZ": "Asia/Tokyo"})
    assert stamps == expected


def test_bare_name_removes_the_zone():
    stamps, _ = run_snippet(TIME_OF + """
tarvel.init("/dev/i2c-1", 0x77); tarvel.forced_mode()
tarvel.set_timezone("TZ"); out.append(stamp())
print(json.dumps(out))
""")
    assert stamps == [[*expected_local(None, INSTANT_SECONDS), None]]


def test_bare_name_after_the_environment_was_cleared():
    # clearenv leaves the process with no environment array at all; the module must not walk it.
    stamps, _ = run_snippet(TIME_OF + """
tarvel.init("/dev/i2c-1", 0x77); tarvel.forced_mode()
tarvel.set_timezone("TZ=America/New_York")
ctypes.CDLL(None).clearenv()
out.append(tarvel.set_timezone("TZ")); out.append(stamp())
print(json.dumps(out))
""")
    assert stamps == ["set timezone", [*expected_local(None, INSTANT_SECONDS), None]]


def test_get_data_ignores_its_arguments():
    readings, _ = run_snippet(
        """
        import json, tarvel
        tarvel.init("/dev/i2c-1", 0x77)
        tarvel.forced_mode()
        print(json.dumps([tarvel.get_data(), tarvel.get_data(1, "two")]))
        """
    )
    plain, with_arguments = readings
    assert len(with_arguments) == 11
    assert with_arguments[:5] == plain[:5]
    assert with_arguments[6:] == plain[6:]


def test_readings_repeat():
    readings, _ = run_snippet(
        """
        import json, tarvel
        tarvel.init("/dev/i2c-1", 0x77)
        tarvel.forced_mode()
        print(json.dumps([tarvel.get_data() for _ in range(5)]))
        """
    )
    assert len(readings) == 5
    for reading in readings:
        assert reading[6] == pytest.approx(23.4567, abs=0.001)
        assert reading[10] == 0xB0


def test_init_called_again_keeps_one_bus_handle():
    # A retry loop: each call takes the place of the previous one's handle, and the readings go on.
    (before, after, reading), _ = run_snippet(
        """
        import json, os, tarvel
        tarvel.init("/dev/i2c-1", 0x77)
        before = len(os.listdir("/proc/self/fd"))
        for _ in range(1000):
            tarvel.init("/dev/i2c-1", 0x77)
        after = len(os.listdir("/proc/self/fd"))
        tarvel.forced_mode()
        print(json.dumps([before, after, tarvel.get_data()]))
        """
    )
    assert after == before
    assert reading[10] == 0xB0
