"""The air of a home (examples/air/): the shipped scenario files are what their generator writes, hold the
events that their headers state at the instants they name, load for either variant, and play under the
virtual clock as docs/simulator.md plays them, the logger's readings following each file."""
import bisect
import csv
import datetime
import math
import re
import shlex
import subprocess
import sys
import zoneinfo

import pytest

from conftest import ROOT, program, run_sim

AIR = ROOT / "examples" / "air"
FILES = ["gas_event.csv", "humidity_only.csv", "week_home.csv"]
PAGE = ROOT / "docs" / "simulator.md"

# A row of the events' table: start, full from, full to, end (hours:minutes), the event, its gas ratio,
# humidity and temperature at full size ("-": none).
EVENT = re.compile(r"^#\s+(\d+:\d\d)\s+(\d+:\d\d)\s+(\d+:\d\d)\s+(\d+:\d\d)\s+([a-z]+)\s+(\S+)\s+(\S+)\s+(\S+)$")
GAS_LAW = re.compile(r"^# Gas: R = (\d+) ohm(?: \* exp\((-[\d.]+) \* days\))? \* \(AH / (\d+) g/m3\)\^-([\d.]+) ")
# The file's figures are rounded: 0.01 degrees Celsius and %, 1 ohm; these bound what that rounding
# does to a ratio of resistances worked out from them (a few parts in 10^4).
FIGURE = 0.006
RATIO = 1e-3


def seconds(clock):
    hours, minutes = clock.split(":")
    return int(hours) * 3600 + int(minutes) * 60


def undash(cell):
    return None if cell == "-" else float(cell)


def load(name):
    """The file's comment lines, and its rows as {column: float}."""
    lines = (AIR / name).read_text(encoding="ascii").splitlines()
    comments = [line for line in lines if line.startswith("#")]
    rows = [{k: float(v) for k, v in row.items()} for row in csv.DictReader(l for l in lines if not l.startswith("#"))]
    return comments, rows


def events(comments):
    found = []
    for line in comments:
        m = EVENT.match(line)
        if m:
            found.append({"turns": [seconds(c) for c in m.group(1, 2, 3, 4)], "name": m.group(5),
                          "gas": undash(m.group(6)) or 1.0, "humidity": undash(m.group(7)),
                          "temperature": undash(m.group(8))})
    return found


def gas_law(comments):
    """R of the air without events, as the header states it, at t seconds, temperature and humidity."""
    (law,) = [GAS_LAW.match(line) for line in comments if GAS_LAW.match(line)]
    clean, drift, reference, exponent = (float(g or 0) for g in law.groups())

    def r_air(t, temperature, humidity):
        return clean * math.exp(drift * t / 86400) * (absolute_humidity(temperature, humidity) / reference) ** -exponent
    return r_air


def absolute_humidity(t, rh):
    """g/m3: Magnus form with Sonntag's constants, as the headers say."""
    return 216.7 * (rh / 100) * 6.112 * math.exp(17.62 * t / (243.12 + t)) / (273.15 + t)


def test_the_shipped_files_are_what_the_generator_writes(tmp_path):
    result = subprocess.run([sys.executable, str(AIR / "make_scenarios.py"), "--output", str(tmp_path)],
                            capture_output=True, text=True)
    assert (result.returncode, result.stderr) == (0, "")
    written = sorted(p.name for p in tmp_path.iterdir())
    assert written == sorted(p.name for p in AIR.glob("*.csv")) == FILES
    for name in written:
        assert (tmp_path / name).read_bytes() == (AIR / name).read_bytes(), f"{name}: run make_scenarios.py again"


@pytest.mark.parametrize("name", FILES)
def test_each_event_has_its_stated_size_at_the_instants_named(name):
    comments, rows = load(name)
    table, r_air = events(comments), gas_law(comments)
    assert table, f"{name} states no events"
    at = {row["time"]: row for row in rows}
    gas_events = [e for e in table if e["gas"] != 1.0]

    def ratio(t):
        row = at[t]
        return row["gas"] / r_air(t, row["temperature"], row["humidity"])

    for event in table:
        start, full_from, full_to, end = event["turns"]
        for t in (full_from, full_to):
            if t > rows[-1]["time"]:
                continue
            where = f"{name}: {event['name']} at {t} s"
            assert t in at, f"{where}: no row"
            turning = [e["name"] for e in gas_events if e["turns"][0] < t < e["turns"][1] or
                       e["turns"][2] < t < e["turns"][3]]
            assert not turning, f"{where}: {turning} on the way"
            expected = math.prod(e["gas"] for e in gas_events if e["turns"][1] <= t <= e["turns"][2])
            assert ratio(t) == pytest.approx(expected, rel=RATIO), where
            for column in ("humidity", "temperature"):
                if event[column] is not None:
                    assert at[t][column] == pytest.approx(event[column], abs=FIGURE), f"{where}: {column}"
    # Every whole hour that no gas event touches is the clean air, humidity and drift taken out.
    quiet = [t for t in at if t % 3600 == 0 and not any(e["turns"][0] < t < e["turns"][3] for e in gas_events)]
    assert quiet, f"{name}: no hour of clean air"
    for t in quiet:
        assert ratio(t) == pytest.approx(1.0, rel=RATIO), f"{name}: clean air at {t} s"


@pytest.mark.parametrize("variant", ["low", "high"])
@pytest.mark.parametrize("name", FILES)
def test_every_value_is_one_that_either_variant_reports(name, variant):
    result = run_sim(["--variant", variant, "--scenario", str(AIR / name)], ["true"])
    assert (result.returncode, result.stderr) == (0, b"")


def documented_week():
    """docs/simulator.md's command that plays the week, as its words."""
    commands = [line.strip() for line in PAGE.read_text(encoding="utf-8").splitlines()
                if line.startswith("    tarvel-sim ") and "examples/air/week_home.csv" in line]
    assert len(commands) == 1, commands
    return shlex.split(commands[0])


def interpolated(rows, column):
    """The file's values of column at t seconds, as the simulator interpolates them: the first row's
    before the first, the last's after the last."""
    times = [row["time"] for row in rows]

    def at(t):
        i = bisect.bisect_right(times, t)
        if i == 0:
            return rows[0][column]
        if i == len(rows):
            return rows[-1][column]
        a, b = rows[i - 1], rows[i]
        return a[column] + (b[column] - a[column]) * (t - a["time"]) / (b["time"] - a["time"])
    return at


# How far a reading may lie from the file's value: one step of what the sensor puts out (the datasheet's
# resolution: 0.01 degrees Celsius, 0.18 Pa, 0.008 %), and for the gas one step of its ADC. In the
# gas-high variant the simulator picks the range where the resistance's denominator 4096 + 3 * (adc - 512)
# is at least 2814.5, so a step is at most 3/2814.5 of the resistance.
TOLERANCE = {"temperature": ("temperature_degC", 0.01, 0.0), "pressure": ("pressure_Pa", 0.18, 0.0),
             "humidity": ("humidity_percent", 0.008, 0.0), "gas": ("gas_resistance_ohm", 0.0, 3 / 2814.5)}


@pytest.mark.parametrize("name", FILES)
def test_the_logger_follows_each_file_through_the_virtual_clock(tmp_path, name):
    _, rows = load(name)
    minutes = int(rows[-1]["time"] // 60)
    command = documented_week()
    if name == "week_home.csv":
        assert command[command.index("--count") + 1] == str(minutes), "the page plays the whole week"
    # Played as the page plays the week: the same instant, logger and interval, for this file's length.
    command[command.index("--count") + 1] = str(minutes)
    command[command.index("--scenario") + 1] = str(AIR / name)
    log = tmp_path / "log.csv"
    logger = command.index("tarvel-log")
    command[logger:logger + 2] = [*program("log_csv"), str(log)]
    start = datetime.datetime.fromisoformat(command[command.index("--virtual-clock") + 1].replace("Z", "+00:00"))
    end = command.index("--")
    result = run_sim(command[1:end], command[end + 1:], timeout=600)
    assert result.returncode == 0, result.stderr.decode()
    with open(log, newline="") as f:
        logged = list(csv.DictReader(f))
    assert len(logged) == minutes
    # The logger's time stamps are local time in its default zone.
    zone = zoneinfo.ZoneInfo("Europe/Berlin")
    files = {column: interpolated(rows, column) for column in TOLERANCE if column in rows[0]}
    for reading in logged:
        t = (datetime.datetime.fromisoformat(reading["time"]).replace(tzinfo=zone) - start).total_seconds()
        # The reading was taken within the second that its time stamp names.
        for column, file_at in files.items():
            field, absolute, relative = TOLERANCE[column]
            value = float(reading[field])
            low, high = sorted((file_at(t), file_at(t + 1)))
            slack = absolute + relative * high
            assert low - slack <= value <= high + slack, (reading, column, low, high)
