"""A changing world under the simulator: scenario files (--scenario), followed by the console and the module
on the virtual clock, refused with line and column when they are wrong; seeded noise (--noise)."""
import csv
import json
import os
import pathlib
import re
import statistics
import subprocess
import sys
import textwrap
import threading

import pytest

from conftest import BUILD_DIR, run_sim, sanitizer_env, sim_env

ROOT = pathlib.Path(__file__).resolve().parents[2]
DAY = ROOT / "examples" / "day_indoors.csv"
CLOCK = ["--virtual-clock", "2023-05-17T12:00:00Z"]

READING_LINE = re.compile(rb"\d{4}-\d{2}-\d{2} (\d{2}):(\d{2}):(\d{2}) Nr (\d+), Tmp (-?\d+\.\d{2}) ")

# Readings taken at the given seconds from the start of the run, on the virtual clock.
READINGS_AT = """
import json, sys, time, tarvel
tarvel.init("/dev/i2c-1", 0x77)
start = time.monotonic()
out = []
for t in json.loads(sys.argv[1]):
    time.sleep(max(0.0, t - (time.monotonic() - start)))
    tarvel.forced_mode()
    out.append(tarvel.get_data()[6:10])
print(json.dumps(out))
"""


def readings_at(sim_args, times):
    result = run_sim([*CLOCK, *sim_args], [sys.executable, "-c", READINGS_AT, json.dumps(times)])
    assert result.returncode == 0, result.stderr.decode()
    return json.loads(result.stdout)


def write(tmp_path, text, name="world.csv"):
    path = tmp_path / name
    path.write_bytes(textwrap.dedent(text).encode())
    return path


def test_a_console_run_follows_a_rise_from_20_to_25_degrees_over_15_minutes(tmp_path):
    scenario = write(tmp_path, """\
        time,temperature
        0,20
        900,25
    """)
    result = run_sim([*CLOCK, "--scenario", str(scenario)], [str(BUILD_DIR / "tarvel_console")], input=b"1\n")
    assert result.returncode == 0, result.stderr.decode()
    readings = [m for m in READING_LINE.finditer(result.stdout)]
    assert len(readings) == 300
    temperatures = [float(m.group(5)) for m in readings]
    assert temperatures[0] == 20.00 and temperatures[-1] == 25.00
    assert temperatures == sorted(temperatures)
    # Each reading is the ramp's value at its time stamp (whole seconds from the first).
    first = int(readings[0].group(1)) * 3600 + int(readings[0].group(2)) * 60 + int(readings[0].group(3))
    for m, temperature in zip(readings, temperatures):
        seconds = int(m.group(1)) * 3600 + int(m.group(2)) * 60 + int(m.group(3)) - first
        assert temperature == pytest.approx(20 + 5 * min(seconds, 900) / 900, abs=0.02), m.group(0)


def day_rows():
    lines = [line for line in DAY.read_text().splitlines() if line.strip() and not line.lstrip().startswith("#")]
    return [{k: float(v) for k, v in row.items()} for row in csv.DictReader(lines)]


def test_the_shipped_day_indoors_is_followed_row_by_row():
    rows = day_rows()
    assert rows[0]["time"] == 0 and rows[-1]["time"] == 86400
    # Each row at its time, then halfway to the next, which is the mean of the two; held after the last.
    expected = []
    for a, b in zip(rows, rows[1:]):
        expected += [a, {k: (a[k] + b[k]) / 2 for k in a}]
    expected += [rows[-1], {**rows[-1], "time": 90000}]
    readings = readings_at(["--scenario", str(DAY)], [row["time"] for row in expected])
    assert len(readings) == len(expected)
    for reading, row in zip(readings, expected):
        temperature, pressure, humidity, gas = reading
        assert temperature == pytest.approx(row["temperature"], abs=0.01), row
        assert pressure == pytest.approx(row["pressure"], abs=1.0), row
        assert humidity == pytest.approx(row["humidity"], abs=0.01), row
        assert gas == pytest.approx(row["gas"], rel=0.01), row


def test_instants_follow_the_calendar_and_missing_columns_keep_the_options(tmp_path):
    scenario = write(tmp_path, """\
        # the clock starts at 12:00
        time , humidity
        2023-05-17T12:10:00Z , 30
        2023-05-17T12:20:00Z , 60
    """)
    readings = readings_at(["--scenario", str(scenario), "--temperature", "-5.5"], [0, 900, 1200, 5000])
    assert [round(r[2], 2) for r in readings] == [30.0, 45.0, 60.0, 60.0]
    assert all(r[0] == pytest.approx(-5.5, abs=0.001) for r in readings)


BAD_FILES = [
    ("time,temperature\n0,20\n60,90\n", "3:4: '90' is not a temperature from -40 to 85 degrees Celsius"),
    ("time,temp\n0,20\n", "1:6: 'temp' is not a column: temperature, pressure, humidity or gas"),
    ("time,gas\n0,900\n", "2:3: '900' is not a gas resistance that the gas-high variant (BME688) reports"),
    ("time,humidity\n0,40\n2023-05-17T12:00:00Z,40\n", "3:1: '2023-05-17T12:00:00Z' is an instant, but the first"),
    ("time,humidity\n60,40\n30,40\n", "3:1: '30' is earlier than the row above"),
    ("time,humidity,gas\n0,40\n", "2:5: the row ends early: the header has 3 columns"),
    ("time,humidity\n", "2:1: no rows after the header"),
]


@pytest.mark.parametrize("text, reason", BAD_FILES)
def test_a_bad_file_is_refused_with_line_and_column_before_the_command_runs(tmp_path, text, reason):
    scenario = write(tmp_path, text)
    marker = tmp_path / "ran"
    result = run_sim(["--scenario", str(scenario)], ["touch", str(marker)])
    assert result.returncode == 2
    assert result.stderr.decode().startswith(f"tarvel-sim: --scenario: {scenario}:{reason}")
    assert len(result.stderr.decode().splitlines()) == 1
    assert not marker.exists()


# The file is read once, by the launcher, as it stands then: each case's file, what the command does to it
# before a process of the run reads the temperature, and what comes out.
READ_TEMPERATURE = ("import tarvel; tarvel.init('/dev/i2c-1', 0x77); tarvel.forced_mode(); "
                    "print(round(tarvel.get_data()[6], 1))")
WORLD = b"time,temperature\n0,30\n"
OUT_OF_RANGE = "is not a temperature from -40 to 85 degrees Celsius"
FILE_CASES = [
    ("byte_order_mark", b"\xef\xbb\xbf" + WORLD, ":", 0, "30.0\n", ""),
    ("edited_during_the_run", WORLD, 'printf "time,temperature\\n0,90\\n" > "$1"', 0, "30.0\n", ""),
    ("deleted_during_the_run", WORLD, '"$2" -c "import os, sys; os.unlink(sys.argv[1])" "$1"', 0, "30.0\n", ""),
    ("hexadecimal", b"time,temperature\n0,0x14\n", ":", 2, "", "{file}:2:3: '0x14' " + OUT_OF_RANGE),
    ("infinite", b"time,temperature\n0, inf\n", ":", 2, "", "{file}:2:4: 'inf' " + OUT_OF_RANGE),
    ("hexadecimal_time", b"time,temperature\n0x10,20\n", ":", 2, "", "{file}:2:1: '0x10' is not a time"),
    ("fifo", None, ":", 2, "", "{file}: not a regular file"),
]


@pytest.mark.parametrize("text, meanwhile, status, out, err", [c[1:] for c in FILE_CASES],
                         ids=[c[0] for c in FILE_CASES])
def test_the_file_is_read_once_as_it_stands_when_the_run_starts(tmp_path, text, meanwhile, status, out, err):
    scenario = tmp_path / "world.csv"
    if text is None:
        os.mkfifo(scenario)
    else:
        scenario.write_bytes(text)
    command = ["sh", "-c", meanwhile + '; exec "$2" -c "$3"', "sh", str(scenario), sys.executable, READ_TEMPERATURE]
    # A FIFO without a writer would block an open that waits for one: the timeout only guards the test.
    result = run_sim(["--scenario", str(scenario)], command, timeout=60)
    assert (result.returncode, result.stdout.decode()) == (status, out), result.stderr.decode()
    if err:
        message = result.stderr.decode()
        assert message.startswith("tarvel-sim: --scenario: " + err.format(file=scenario)), message
        assert len(message.splitlines()) == 1
    else:
        assert result.stderr == b""


def test_a_file_that_shrinks_while_it_is_read_gives_a_clear_result(tmp_path):
    scenario = tmp_path / "world.csv"
    rows = b"".join(b"%d,%d\n" % (i, 20 + i % 10) for i in range(200000))
    full = b"time,temperature\n" + rows
    scenario.write_bytes(full)
    stop = threading.Event()

    def shrink_and_grow():
        while not stop.is_set():
            with open(scenario, "r+b") as f:
                f.truncate(len(full) // 3)
                f.seek(0, os.SEEK_END)
                f.write(full[len(full) // 3:])

    shrinker = threading.Thread(target=shrink_and_grow)
    shrinker.start()
    try:
        results = [run_sim(["--scenario", str(scenario)], ["true"]) for _ in range(8)]
    finally:
        stop.set()
        shrinker.join()
    for result in results:
        # The file as far as it was read: a whole one, or one cut in a row, refused with its line and column.
        assert result.returncode in (0, 2), result
        if result.returncode == 2:
            assert result.stderr.decode().startswith(f"tarvel-sim: --scenario: {scenario}:")
            assert len(result.stderr.decode().splitlines()) == 1


def strace_traces_here():
    return subprocess.run(["strace", "-qq", "-o", os.devnull, "true"], capture_output=True).returncode == 0


@pytest.mark.skipif(not strace_traces_here(), reason="strace cannot trace here (no ptrace, as under qemu-user)")
def test_only_the_launcher_opens_the_file(tmp_path):
    scenario = tmp_path / "world.csv"
    scenario.write_bytes(WORLD)
    calls = tmp_path / "strace"
    command = ["strace", "-f", "-qq", "-e", "trace=open,openat", "-o", str(calls), str(BUILD_DIR / "tarvel-sim"),
               "--scenario", str(scenario), "--", "sh", "-c", "true; true; i2cget -y 1 0x77 0xd0"]
    result = subprocess.run(command, capture_output=True, env=sim_env(), timeout=60)
    assert (result.returncode, result.stdout) == (0, b"0x61\n"), result.stderr.decode()
    opened = [line for line in calls.read_text().splitlines() if str(scenario) in line]
    assert len(opened) == 1, opened


def test_a_gas_column_is_held_to_the_chosen_variant(tmp_path):
    scenario = write(tmp_path, "time,gas\n0,900\n")
    assert run_sim(["--variant", "low", "--scenario", str(scenario)], ["true"]).returncode == 0
    assert run_sim(["--scenario", str(scenario), "--variant", "low"], ["true"]).returncode == 0


@pytest.mark.parametrize("path, reason", [("missing.csv", "No such file or directory"), (".", "not a regular file")])
def test_an_unreadable_file_is_refused(tmp_path, path, reason):
    result = run_sim(["--scenario", str(tmp_path / path)], ["true"])
    assert result.returncode == 2
    assert result.stderr.decode() == f"tarvel-sim: --scenario: {tmp_path / path}: {reason}\n"


def test_the_library_alone_refuses_a_bad_file_too(tmp_path):
    scenario = write(tmp_path, "time,temperature\n0,20\n60,90\n")
    env = {k: v for k, v in os.environ.items() if not k.startswith("TARVEL_SIM_")}
    env.update(LD_PRELOAD=str(BUILD_DIR / "libtarvel-sim.so"), TARVEL_SIM_SCENARIO=str(scenario))
    result = subprocess.run(["i2cget", "-y", "1", "0x77", "0xd0"], capture_output=True, text=True, env=env)
    assert result.returncode == 2
    assert result.stderr == f"tarvel-sim: {scenario}:3:4: '90' is not a temperature from -40 to 85 degrees Celsius\n"


def test_the_library_alone_reads_the_file_itself(tmp_path):
    scenario = tmp_path / "world.csv"
    scenario.write_bytes(b"\xef\xbb\xbf" + WORLD)
    env = sim_env({"LD_PRELOAD": str(BUILD_DIR / "libtarvel-sim.so"), "TARVEL_SIM_SCENARIO": str(scenario)})
    command = [sys.executable, "-c", READ_TEMPERATURE]
    result = subprocess.run(command, capture_output=True, text=True, env=sanitizer_env(command, env))
    assert (result.returncode, result.stdout, result.stderr) == (0, "30.0\n", "")


def test_a_relative_path_is_found_from_another_folder(tmp_path):
    write(tmp_path, "time,temperature\n0,30\n")
    code = "import os, json, tarvel; os.chdir('/'); tarvel.init('/dev/i2c-1', 0x77); tarvel.forced_mode();" \
           "print(json.dumps(tarvel.get_data()[6]))"
    argv = [str(BUILD_DIR / "tarvel-sim"), "--scenario", "world.csv", "--", "python3", "-c", code]
    env = {k: v for k, v in os.environ.items() if not k.startswith("TARVEL_SIM_")}
    env["PYTHONPATH"] = str(BUILD_DIR)
    result = subprocess.run(argv, capture_output=True, text=True, cwd=tmp_path, env=env)
    assert result.returncode == 0, result.stderr
    assert json.loads(result.stdout) == pytest.approx(30.0, abs=0.001)


TIMES = [3.0 * i for i in range(200)]


def test_noise_has_the_typical_spread_and_repeats_with_its_seed():
    noisy = readings_at(["--noise", "7"], TIMES)
    assert readings_at(["--noise", "7"], TIMES) == noisy
    assert readings_at(["--noise", "8"], TIMES) != noisy
    temperature, pressure, humidity, gas = zip(*noisy)
    assert statistics.mean(temperature) == pytest.approx(23.4567, abs=0.002)
    assert 0.003 < statistics.stdev(temperature) < 0.007
    assert 0.08 < statistics.stdev(pressure) < 0.2
    assert 0.007 < statistics.stdev(humidity) < 0.013
    assert 0.011 < statistics.stdev(gas) / statistics.mean(gas) < 0.019


def test_without_noise_every_reading_is_the_same():
    readings = readings_at([], TIMES[:5])
    assert all(r == readings[0] for r in readings)


TWO_CHIPS = """
import json, tarvel
out = []
for device, address in [("/dev/i2c-1", 0x77), ("/dev/i2c-1", 0x76), ("/dev/i2c-3", 0x77), ("/dev/i2c-1", 0x77)]:
    tarvel.init(device, address)
    tarvel.forced_mode()
    out.append([round(v, 1) for v in tarvel.get_data()[6:9]])
print(json.dumps(out))
"""


def test_each_chip_measures_its_own_environment_on_its_bus(tmp_path):
    window = write(tmp_path, "time,temperature\n0,4.5\n")
    sensors = ["--sensor", "address=0x76,temperature=18.5,humidity=70,pressure=99000",
               "--sensor", f"device=/dev/i2c-3,scenario={window},humidity=85"]
    result = run_sim([*CLOCK, "--temperature", "21", *sensors], [sys.executable, "-c", TWO_CHIPS])
    assert result.returncode == 0, result.stderr.decode()
    assert json.loads(result.stdout) == [[21.0, 100852.3, 41.3], [18.5, 99000.0, 70.0], [4.5, 100852.3, 85.0],
                                         [21.0, 100852.3, 41.3]]


def test_two_processes_read_one_chip_each():
    code = ("import sys, tarvel; tarvel.init('/dev/i2c-1', int(sys.argv[1], 16)); tarvel.forced_mode(); "
            "print(round(tarvel.get_data()[6], 1))")
    script = f"{sys.executable} -c \"$0\" 0x77 & {sys.executable} -c \"$0\" 0x76; wait"
    result = run_sim([*CLOCK, "--temperature", "25", "--sensor", "address=0x76,temperature=-5"],
                     ["sh", "-c", script, code])
    assert result.returncode == 0, result.stderr.decode()
    assert sorted(re.findall(rb"-?\d+\.\d", result.stdout)) == [b"-5.0", b"25.0"]


def test_a_bad_scenario_of_a_sensor_is_refused_under_its_option(tmp_path):
    bad = write(tmp_path, "time,temperature\n0,90\n")
    result = run_sim(["--sensor", f"address=0x76,scenario={bad}"], ["true"])
    assert result.returncode == 2
    assert result.stderr.decode() == f"tarvel-sim: --sensor: {bad}:2:3: '90' {OUT_OF_RANGE}\n"


def test_each_chip_has_its_own_noise():
    code = """
import json, tarvel
out = []
for address in [0x77, 0x76, 0x77, 0x76]:
    tarvel.init("/dev/i2c-1", address)
    tarvel.forced_mode()
    out.append(tarvel.get_data()[6])
print(json.dumps(out))
"""
    quiet, noisy = [run_sim([*CLOCK, "--sensor", f"address=0x76{extra}"], [sys.executable, "-c", code])
                    for extra in ["", ",noise=7"]]
    assert quiet.returncode == noisy.returncode == 0, quiet.stderr.decode() + noisy.stderr.decode()
    quiet, noisy = json.loads(quiet.stdout), json.loads(noisy.stdout)
    assert quiet[0] == quiet[2] == noisy[0] == noisy[2], "the first chip stays without noise"
    assert noisy[1] != noisy[3] and quiet[1] == quiet[3]
