"""tarvel-plot (tarvel_programs/plot_csv.py) on a CSV that tarvel-log wrote under the simulated sensor: the
panels drawn in the PNG (by their pixels), gaps left open, the time window, errors and Ctrl-C."""
import datetime
import math
import os
import pathlib
import signal
import subprocess
import sys
import time

import numpy
import pytest
from PIL import Image

from conftest import ROOT, program, programs_env, run_sim

PLOT = program("plot_csv")
# The line colour of each panel, top to bottom: temperature, pressure, humidity, gas resistance.
COLOURS = [(0xd6, 0x27, 0x28), (0x1f, 0x77, 0xb4), (0x2c, 0xa0, 0x2c), (0x94, 0x67, 0xbd)]
# Two half hours of readings, a minute apart, with half an hour without any between them (in Berlin's
# time, as the logger writes it: 12:00 to 12:29 and 13:00 to 13:29), in a world where each quantity
# climbs steadily through the hour and a half.
STARTS = ["2023-05-17T10:00:00Z", "2023-05-17T11:00:00Z"]
SCENARIO = ("time,temperature,pressure,humidity,gas\n2023-05-17T10:00:00Z,18,99000,30,20000\n"
            "2023-05-17T11:30:00Z,27,101000,60,90000\n")


@pytest.fixture(scope="module")
def log(tmp_path_factory):
    folder = tmp_path_factory.mktemp("log")
    scenario = folder / "climb.csv"
    scenario.write_text(SCENARIO)
    path = folder / "day.csv"
    for start in STARTS:
        logger = [*program("log_csv"), str(path), "--interval", "60", "--count", "30"]
        result = run_sim(["--virtual-clock", start, "--scenario", str(scenario)], logger)
        assert result.returncode == 0, result.stderr.decode()
    return path


def plot(*args, timeout=120):
    return subprocess.run([*PLOT, *map(str, args)], capture_output=True, env=programs_env(),
                          timeout=timeout)


def column_runs(mask):
    """The runs of picture columns in which the mask has a pixel, as (first, last), ignoring breaks of a
    few pixels that anti-aliasing leaves in a line."""
    columns = numpy.flatnonzero(mask.any(axis=0))
    runs = [[columns[0], columns[0]]]
    for column in columns[1:]:
        if column - runs[-1][1] > 5:
            runs.append([column, column])
        runs[-1][1] = column
    return [tuple(run) for run in runs]


def panels(png):
    pixels = numpy.asarray(Image.open(png).convert("RGB")).astype(int)
    masks = [(abs(pixels - colour) <= 12).all(axis=-1) for colour in COLOURS]
    return pixels.shape, masks


def test_each_quantity_has_its_panel_and_the_gap_stays_open(log, tmp_path):
    png = tmp_path / "day.png"
    result = plot(log, "-o", png, "--size", "1000x800")
    assert (result.returncode, result.stderr) == (0, b"")
    shape, masks = panels(png)
    assert shape == (800, 1000, 3)
    bottoms = []
    for mask in masks:
        rows = numpy.flatnonzero(mask.any(axis=1))
        assert mask.sum() > 300, "a panel without its line"
        bottoms.append((rows[0], rows[-1]))
        runs = column_runs(mask)
        assert len(runs) == 2, runs
        # The half hour without readings is a third of the time axis.
        drawn = runs[1][1] - runs[0][0]
        assert 0.25 < (runs[1][0] - runs[0][1]) / drawn < 0.45
    # Stacked top to bottom in the order temperature, pressure, humidity, gas resistance, none overlapping.
    assert all(upper[1] < lower[0] for upper, lower in zip(bottoms, bottoms[1:]))
    # Every quantity climbs: along each line, from its first column to its last, it is drawn ever higher up.
    for mask in masks:
        heights = [numpy.flatnonzero(mask[:, column]).mean() for first, last in column_runs(mask)
                   for column in (first + 2, last - 2)]
        assert heights == sorted(heights, reverse=True) and heights[0] - heights[-1] > 100, heights


@pytest.mark.parametrize("minutes, breaks", [
    ([0, 1, 2, 3, 4], []),
    ([0, 1, 2, 40, 41, 42], [3]),
    # Summer time ends: 02:58 and 02:59 are followed by 02:00 once more.
    ([178, 179, 120, 121, 122], [2]),
], ids=["steady", "half an hour missing", "the clock goes back"])
def test_lines_break_at_gaps_and_where_the_clock_goes_back(minutes, breaks):
    sys.path.insert(0, str(ROOT))
    from tarvel_programs import plot_csv

    times = [datetime.datetime(2023, 10, 29) + datetime.timedelta(minutes=m) for m in minutes]
    _, values = plot_csv.break_at_gaps(times, {"temperature_degC": [float(m) for m in minutes]})
    series = values["temperature_degC"]
    gaps = [i for i, value in enumerate(series) if math.isnan(value)]
    assert gaps == [at + n for n, at in enumerate(breaks)]
    assert [value for value in series if not math.isnan(value)] == [float(m) for m in minutes]


def test_since_and_until_choose_the_readings_in_the_files_local_time(log, tmp_path):
    png = tmp_path / "afternoon.png"
    result = plot(log, "-o", png, "--since", "2023-05-17 12:55", "--until", "2023-05-17T14:00")
    assert (result.returncode, result.stderr) == (0, b"")
    shape, masks = panels(png)
    assert shape == (900, 1200, 3)
    assert all(len(column_runs(mask)) == 1 for mask in masks)


def test_unreadable_rows_are_skipped_and_counted(log, tmp_path):
    damaged = tmp_path / "damaged.csv"
    lines = log.read_text().splitlines()
    cut_short = ["2023-05-17T12:09:30,21.5"]
    damaged.write_text("\n".join(lines[:10] + cut_short + lines[10:] + ["2023-05-17T13:3"]) + "\n")
    result = plot(damaged)
    assert (result.returncode, result.stderr.decode()) == (
        0, "tarvel-plot: %s: skipped 2 rows that could not be read\n" % damaged)
    assert (tmp_path / "damaged.png").stat().st_size > 0


@pytest.mark.parametrize("content, options, message", [
    (None, [], "cannot read {csv}: No such file or directory"),
    ("a,b\n1,2\n", [], "{csv}: not a file of tarvel-log: its first line should name the columns time, "
                       "temperature_degC, pressure_Pa, humidity_percent, gas_resistance_ohm"),
    ("", [], "{csv}: not a file of tarvel-log: its first line should name the columns time, "
             "temperature_degC, pressure_Pa, humidity_percent, gas_resistance_ohm"),
    ("log", [], "{csv}: no readings"),
    ("log", ["--since", "2024-01-01"], "{csv}: no readings in the chosen time"),
    ("log", ["-o", "{folder}/missing/out.png"], "cannot write {folder}/missing/out.png: No such file or directory"),
], ids=["missing", "other columns", "empty", "header only", "nothing in the window", "unwritable picture"])
def test_errors_are_clear(log, tmp_path, content, options, message):
    csv = tmp_path / "in.csv"
    if content == "log":
        csv.write_text(log.read_text().splitlines()[0] + "\n" if not options else log.read_text())
    elif content is not None:
        csv.write_text(content)
    values = {"csv": csv, "folder": tmp_path}
    result = plot(csv, *[o.format(**values) for o in options])
    assert (result.returncode, result.stderr.decode()) == (1, "tarvel-plot: " + message.format(**values) + "\n")
    assert not (tmp_path / "in.png").exists()


def test_ctrl_c_ends_it_with_130_and_no_traceback(log, tmp_path):
    fifo = tmp_path / "fifo.csv"
    os.mkfifo(fifo)
    plotter = subprocess.Popen([*PLOT, str(fifo)], stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, env=programs_env(), start_new_session=True)
    # Opening the pipe waits for the plotter to open it; the interrupt comes once it waits for the rows
    # after the header, as a program does that waits for its input when the user gives up on it.
    with open(fifo, "w") as writer:
        writer.write(log.read_text().splitlines()[0] + "\n")
        writer.flush()
        wchan = pathlib.Path("/proc/%d/wchan" % plotter.pid)
        deadline = time.monotonic() + 10
        while "pipe" not in wchan.read_text() and time.monotonic() < deadline:
            time.sleep(0.01)
        os.killpg(plotter.pid, signal.SIGINT)
        out, err = plotter.communicate(timeout=60)
    assert (plotter.returncode, err) == (130, b"")


HEADER = "time,temperature_degC,pressure_Pa,humidity_percent,gas_resistance_ohm,status"


def rows(times, values="21.5,100000,40,12000,176"):
    return [HEADER] + ["%s,%s" % (when, values) for when in times]


def test_values_that_no_sensor_gives_are_skipped_and_counted(log, tmp_path):
    damaged = tmp_path / "damaged.csv"
    lines = log.read_text().splitlines()
    bad = ["2023-05-17T12:09:%02d,%s" % (second, values) for second, values in enumerate([
        "inf,100000,40,12000,176", "21.5,nan,40,12000,176", "21.5,100000,1e999,12000,176",
        "-300,100000,40,12000,176", "21.5,100000,150,12000,176", "21.5,100000,40,-1,176"])]
    damaged.write_text("\n".join(lines[:10] + bad + lines[10:]) + "\n")
    result = plot(damaged)
    assert (result.returncode, result.stderr.decode()) == (
        0, "tarvel-plot: %s: skipped 6 rows that could not be read\n" % damaged)


def test_times_with_offsets_are_instants_drawn_in_utc(tmp_path):
    sys.path.insert(0, str(ROOT))
    from tarvel_programs import plot_csv

    csv = tmp_path / "offsets.csv"
    # One instant written in three zones, an hour later in a fourth, and a row without an offset.
    csv.write_text("\n".join(rows(["2023-05-17T14:00:00+02:00", "2023-05-17T12:00:00+00:00",
                                   "2023-05-17T07:00:00-05:00", "2023-05-17T14:00:00+01:00",
                                   "2023-05-17T13:30:00"])) + "\n")
    since = datetime.datetime.fromisoformat("2023-05-17T12:00:00+01:00")
    times, values, skipped, in_utc = plot_csv.read_log(str(csv), since, None)
    assert in_utc and skipped == 1
    assert times == [datetime.datetime(2023, 5, 17, 12)] * 3 + [datetime.datetime(2023, 5, 17, 13)]
    result = plot(csv, "--since", "2023-05-17T13:30+01:00", "--until", "2023-05-17 13:00")
    assert (result.returncode, result.stderr.decode()) == (
        0, "tarvel-plot: %s: skipped 1 rows that could not be read\n" % csv)


@pytest.mark.parametrize("content, options, status, message", [
    # A local file with a row carrying an offset: the row cannot be placed on the file's own time.
    (["2023-05-17T14:00:00", "2023-05-17T14:01:00+02:00", "2023-05-17T14:02:00"], [], 0,
     "{csv}: skipped 1 rows that could not be read"),
    (["2023-05-17T14:00:00", "2023-05-17T14:01:00"], ["--since", "2023-05-17T12:00+01:00"], 2,
     "--since 2023-05-17T12:00:00+01:00 has a UTC offset, but the times in {csv} have none: give it in the "
     "file's local time"),
], ids=["a row with an offset", "an offset in --since"])
def test_offsets_in_a_file_of_local_times(tmp_path, content, options, status, message):
    csv = tmp_path / "local.csv"
    csv.write_text("\n".join(rows(content)) + "\n")
    result = plot(csv, *options)
    assert (result.returncode, result.stderr.decode()) == (status, "tarvel-plot: " + message.format(csv=csv) + "\n")
