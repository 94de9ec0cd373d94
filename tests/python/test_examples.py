"""examples/read_sensor.py and tarvel-log (tarvel_programs/log_csv.py) as programs: under the simulated
sensor and its virtual clock, into a pipe that closes early, onto a full disk, given a bus as the file or
another program's CSV, beside another logger of the same file, across a rotation of its file, and on their
schedule of readings; the interval every program refuses."""
import fcntl
import os
import re
import subprocess
import sys
import time

import pytest

from conftest import BUILD_DIR, EXAMPLES, foreign_env, program, run_sim, sanitizer_env, sim_env

READ_SENSOR = [sys.executable, str(EXAMPLES / "read_sensor.py")]
LOG_CSV = program("log_csv")
CLOCK = ["--virtual-clock", "2023-05-17T12:03:09Z"]
HEADER = b"time,temperature_degC,pressure_Pa,humidity_percent,gas_resistance_ohm,status\r\n"
ROW = b"2023-05-17T12:03:09,23.4567528,100852.32,41.2741928,12350.4434,176\r\n"


def run_example(sim_args, script, *args, **kwargs):
    return run_sim([*CLOCK, *sim_args], [*script, *args], **kwargs)


def run_in_snippet(script):
    """The runpy call that runs script's program inside a snippet: the example's file, or the module that
    python -m runs."""
    if script[1] == "-m":
        return "runpy.run_module(%r, run_name='__main__', alter_sys=True)" % script[2]
    return "runpy.run_path(%r, run_name='__main__')" % script[1]


@pytest.mark.parametrize("script, args, first_line", [
    (READ_SENSOR, [], b"2023-05-17 14:03:09  temperature 23.46 \xc2\xb0C  "),
    (LOG_CSV, ["/dev/stdout"], HEADER),
], ids=["read_sensor", "log_csv"])
def test_into_head_ends_quietly(script, args, first_line):
    # A one-page pipe: a thousand readings cannot fit in it and head's buffer, so the example is still
    # writing when head has gone.
    read_end, write_end = os.pipe()
    fcntl.fcntl(write_end, fcntl.F_SETPIPE_SZ, 4096)
    command = [*script, *args, "--count", "1000", "--interval", "0"]
    example = subprocess.Popen([str(BUILD_DIR / "tarvel-sim"), *CLOCK, "--", *command], stdout=write_end,
                               stderr=subprocess.PIPE, env=sanitizer_env(command, sim_env()))
    head = subprocess.Popen(["head", "-n", "3"], stdin=read_end, stdout=subprocess.PIPE)
    os.close(read_end)
    os.close(write_end)
    head_out, _ = head.communicate(timeout=60)
    example_err = example.stderr.read()
    example.wait(timeout=60)

    assert head_out.count(b"\n") == 3 and head_out.startswith(first_line), head_out
    assert example_err == b""
    # 128 + SIGPIPE, the status a shell shows for a program that the closed pipe ended.
    assert example.returncode == 141


def test_log_onto_a_full_disk_is_one_line_and_a_failure():
    result = run_example([], LOG_CSV, "/dev/full", "--count", "2")
    assert result.stderr == b"tarvel-log: cannot write /dev/full: No space left on device\n"
    assert result.returncode == 1
    assert result.stdout == b""


def test_a_bus_given_as_the_file_is_refused_without_a_byte_on_it(tmp_path):
    trace = tmp_path / "trace"
    result = run_example(["--trace", str(trace)], LOG_CSV, "/dev/i2c-1", "--count", "2")
    assert result.stderr == (b"tarvel-log: /dev/i2c-1 is an I2C bus, not a CSV file "
                             b"(usage: tarvel-log FILE [DEVICE [ADDRESS]])\n")
    assert result.returncode == 1
    # The enquiry that tells a bus from a file is all that reached it.
    assert re.fullmatch(r"\d+ ioctl I2C_FUNCS 0x[0-9a-f]{8} -> 0\n", trace.read_text()), trace.read_text()


@pytest.mark.parametrize("before, after", [
    (b"", HEADER + ROW),
    (HEADER, HEADER + ROW),
    # A last row cut short (the power went) gets its line end before the first new row.
    (HEADER + b"2023-05-17T12:02:09,23.45", HEADER + b"2023-05-17T12:02:09,23.45\r\n" + ROW),
    (HEADER + ROW[:-1], HEADER + ROW + ROW),
    # Files of this program written with plain line ends are continued too.
    (HEADER.replace(b"\r\n", b"\n"), HEADER.replace(b"\r\n", b"\n") + ROW),
], ids=["empty", "header_only", "cut_in_a_row", "cut_between_cr_and_lf", "plain_line_ends"])
def test_log_continues_its_own_file(tmp_path, before, after):
    log = tmp_path / "readings.csv"
    log.write_bytes(before)
    result = run_example([], LOG_CSV, str(log), "--count", "1", "--timezone", "UTC")
    assert result.returncode == 0, result.stderr
    assert log.read_bytes() == after


@pytest.mark.parametrize("content", [
    b"date,value\r\n2023-05-17,1\r\n",
    b"\r\n" + HEADER,
    HEADER[:-2] + b",extra\r\n",
], ids=["other_program", "blank_first_line", "longer_header"])
def test_log_refuses_a_file_with_another_header(tmp_path, content):
    log = tmp_path / "other.csv"
    log.write_bytes(content)
    result = run_example([], LOG_CSV, str(log), "--count", "1")
    assert result.stderr == f"tarvel-log: {log} does not start with the header of this program's logs; " \
                            "nothing appended\n".encode()
    assert result.returncode == 1
    assert log.read_bytes() == content


def stamps(script, output):
    """The hh:mm:ss of each reading an example printed or logged."""
    if script == LOG_CSV:
        return [line.split(b",")[0][11:].decode() for line in output.splitlines()[1:]]
    return [line.split()[1].decode() for line in output.splitlines()]


@pytest.mark.parametrize("script", [READ_SENSOR, LOG_CSV], ids=["read_sensor", "log_csv"])
def test_interval_keeps_a_steady_schedule(tmp_path, script):
    # Each reading takes some 143 ms; counted from its end, 30 readings would drift by over 4 s.
    log = tmp_path / "readings.csv"
    args = [str(log)] if script == LOG_CSV else []
    result = run_example([], script, *args, "--interval", "60", "--count", "30", "--timezone", "UTC")
    assert result.returncode == 0, result.stderr
    output = log.read_bytes() if script == LOG_CSV else result.stdout
    assert stamps(script, output) == ["12:%02d:09" % minute for minute in range(3, 33)]


# before_reading() of a snippet runs before each reading, taken with get_data (the example) or
# Sensor.read (the programs).
EACH_READING = """
measure = tarvel.get_data
def get_data():
    before_reading()
    return measure()
class Sensor(tarvel.Sensor):
    def read(self):
        before_reading()
        return super().read()
tarvel.get_data, tarvel.Sensor = get_data, Sensor
"""


# The third reading starts 150 s late (the machine was busy, say): the slots it overran are skipped and
# the readings after it keep to the schedule of the first.
LATE_THIRD_READING = """
import runpy, sys, time, tarvel
calls = 0
def before_reading():
    global calls
    calls += 1
    if calls == 3:
        time.sleep(150)
""" + EACH_READING + """
sys.argv = [{name!r}, *{args!r}, "--interval", "60", "--count", "5", "--timezone", "UTC"]
{run}
"""


@pytest.mark.parametrize("script", [READ_SENSOR, LOG_CSV], ids=["read_sensor", "log_csv"])
def test_a_late_reading_does_not_shift_the_next(tmp_path, script):
    log = tmp_path / "readings.csv"
    args = [str(log)] if script == LOG_CSV else []
    result = run_sim(CLOCK, [sys.executable, "-c", LATE_THIRD_READING.format(name=script[-1], args=args,
                                                                                     run=run_in_snippet(script))])
    assert result.returncode == 0, result.stderr
    output = log.read_bytes() if script == LOG_CSV else result.stdout
    assert stamps(script, output) == ["12:03:09", "12:04:09", "12:07:39", "12:08:09", "12:09:09"]


# The logger stops before its third reading until the test, having rotated the file, lets it go on: one
# byte on the first pipe says it is waiting, one on the second sends it on.
GATED_THIRD_READING = """
import os, runpy, sys, tarvel
calls = 0
def before_reading():
    global calls
    calls += 1
    if calls == 3:
        os.write({waiting}, b".")
        os.read({go_on}, 1)
""" + EACH_READING + """
sys.argv = [{name!r}, {log!r}, "--interval", "60", "--count", "4", "--timezone", "UTC"]
{run}
"""


def copy_truncate(log, rotated):
    rotated.write_bytes(log.read_bytes())
    with open(log, "r+b") as emptied:
        emptied.truncate()


def rename_create(log, rotated):
    log.rename(rotated)
    log.touch()


def rename_only(log, rotated):
    log.rename(rotated)


def run_rotated_between_readings(log, rotated, rotate):
    """Runs the logger for four readings, rotating its file after the second; returns (status, stdout,
    stderr)."""
    waiting_read, waiting_write = os.pipe()
    go_on_read, go_on_write = os.pipe()
    code = GATED_THIRD_READING.format(waiting=waiting_write, go_on=go_on_read, name=LOG_CSV[-1],
                                      run=run_in_snippet(LOG_CSV), log=str(log))
    command = [sys.executable, "-c", code]
    logger = subprocess.Popen([str(BUILD_DIR / "tarvel-sim"), *CLOCK, "--", *command],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, pass_fds=(waiting_write, go_on_read),
                              env=sanitizer_env(command, sim_env()))
    os.close(waiting_write)
    os.close(go_on_read)
    try:
        with os.fdopen(waiting_read, "rb", buffering=0) as waiting:
            assert waiting.read(1) == b".", logger.communicate(timeout=60)
        assert stamps(LOG_CSV, log.read_bytes()) == ["12:03:09", "12:04:09"]
        rotate(log, rotated)
        os.write(go_on_write, b".")
        out, err = logger.communicate(timeout=60)
    finally:
        os.close(go_on_write)
        logger.kill()
        logger.communicate()
    return logger.returncode, out, err


# Each as logrotate does it: copytruncate, create (its default), and a rename with no file made after it.
@pytest.mark.parametrize("rotate", [copy_truncate, rename_create, rename_only],
                         ids=["copytruncate", "rename_create", "rename_only"])
def test_log_follows_a_rotation_between_readings(tmp_path, rotate):
    log = tmp_path / "readings.csv"
    rotated = tmp_path / "readings.csv.1"
    assert run_rotated_between_readings(log, rotated, rotate) == (0, b"", b"")
    before, after = rotated.read_bytes(), log.read_bytes()
    assert before.startswith(HEADER) and stamps(LOG_CSV, before) == ["12:03:09", "12:04:09"], before
    assert after.startswith(HEADER) and stamps(LOG_CSV, after) == ["12:05:09", "12:06:09"], after
    # The new file is a log that a restart continues.
    restarted = run_example([], LOG_CSV, str(log), "--count", "1")
    assert (restarted.returncode, restarted.stderr) == (0, b"")


# logrotate itself, with docs/logging.md's stanza for the unit's file (its owner left to the file's, as a test
# runs as whoever it is), and with copytruncate in place of create.
DOCS_STANZA = ["monthly", "rotate 12", "missingok", "notifempty", "create 0640", "compress", "delaycompress"]


def logrotate(options):
    def rotate(log, rotated):
        config = log.parent / "logrotate.conf"
        config.write_text("%s {\n%s\n}\n" % (log, "\n".join("    " + option for option in options)))
        done = subprocess.run(["logrotate", "--force", "--state", str(log.parent / "logrotate.state"), str(config)],
                              capture_output=True, text=True, env=foreign_env())
        assert (done.returncode, done.stderr) == (0, ""), done.stderr
    return rotate


@pytest.mark.parametrize("options", [DOCS_STANZA, [o if o != "create 0640" else "copytruncate" for o in DOCS_STANZA]],
                         ids=["the_readme_stanza", "copytruncate"])
def test_log_follows_logrotate(tmp_path, options):
    log = tmp_path / "readings.csv"
    rotated = tmp_path / "readings.csv.1"
    assert run_rotated_between_readings(log, rotated, logrotate(options)) == (0, b"", b"")
    assert stamps(LOG_CSV, rotated.read_bytes()) == ["12:03:09", "12:04:09"]
    after = log.read_bytes()
    assert after.startswith(HEADER) and stamps(LOG_CSV, after) == ["12:05:09", "12:06:09"], after


@pytest.mark.parametrize("put_in_place, message", [
    (lambda log: log.mkdir(), "cannot open {log}: Is a directory"),
    (lambda log: log.write_bytes(b"date,value\r\n"),
     "{log} does not start with the header of this program's logs; nothing appended"),
], ids=["a_folder", "another_programs_file"])
def test_what_replaces_a_renamed_log_is_refused_as_at_the_start(tmp_path, put_in_place, message):
    log = tmp_path / "readings.csv"
    rotated = tmp_path / "readings.csv.1"

    def rename_and_replace(log, rotated):
        log.rename(rotated)
        put_in_place(log)

    status, out, err = run_rotated_between_readings(log, rotated, rename_and_replace)
    assert (status, out, err.decode()) == (1, b"", "tarvel-log: %s\n" % message.format(log=log))
    # The rows taken before stay whole in the file that was renamed.
    assert stamps(LOG_CSV, rotated.read_bytes()) == ["12:03:09", "12:04:09"]


def strace_traces_here():
    """Whether strace can trace a program here: a system whose own programs all run under qemu-user has no
    ptrace."""
    return subprocess.run(["strace", "-qq", "-o", os.devnull, "true"], capture_output=True).returncode == 0


@pytest.mark.skipif(not strace_traces_here(), reason="strace cannot trace here (no ptrace, as under qemu-user)")
@pytest.mark.parametrize("options, syncs", [([], 0), (["--fsync"], 3)], ids=["default", "fsync"])
def test_fsync_makes_each_row_durable_only_when_asked(tmp_path, options, syncs):
    log = tmp_path / "readings.csv"
    calls = tmp_path / "strace"
    command = ["strace", "-f", "-qq", "-e", "trace=fsync,fdatasync,sync,syncfs", "-o", str(calls),
               *LOG_CSV, str(log), "--count", "3", *options]
    result = run_sim(CLOCK, command)
    assert result.returncode == 0, result.stderr
    assert log.read_bytes().count(b"\r\n") == 4
    synced = [line for line in calls.read_text().splitlines() if "fsync(" in line]
    assert len(synced) == syncs, synced
    assert all(line.endswith("= 0") for line in synced), synced


def test_fsync_into_a_pipe_is_not_asked_of_it():
    result = run_example([], LOG_CSV, "/dev/stdout", "--count", "3", "--fsync", "--timezone", "UTC")
    assert (result.returncode, result.stderr) == (0, b"")
    assert result.stdout.startswith(HEADER) and result.stdout.count(b"\r\n") == 4


def test_a_second_logger_on_the_same_file_is_refused(tmp_path):
    log = tmp_path / "readings.csv"
    command = [*LOG_CSV, str(log), "--interval", "0.2", "--count", "300"]
    first = subprocess.Popen([str(BUILD_DIR / "tarvel-sim"), "--", *command], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, env=sanitizer_env(command, sim_env()))
    try:
        deadline = time.monotonic() + 60
        while not (log.exists() and log.read_bytes().count(b"\r\n") >= 3):
            assert time.monotonic() < deadline and first.poll() is None, first.stderr.read()
            time.sleep(0.05)
        second = run_example([], LOG_CSV, str(log), "--count", "1")
        assert (second.returncode, second.stderr.decode()) == (
            1, "tarvel-log: %s is being written by another tarvel-log; nothing appended\n" % log)
    finally:
        first.kill()
        first.communicate()
    lines = log.read_bytes().split(b"\r\n")
    assert lines.count(HEADER[:-2]) == 1 and lines[0] == HEADER[:-2]


@pytest.mark.parametrize("script", [READ_SENSOR, LOG_CSV, program("mqtt_publish"), program("prometheus_exporter")],
                         ids=["read_sensor", "log_csv", "mqtt_publish", "prometheus_exporter"])
@pytest.mark.parametrize("interval", ["1e10", "31536001", "inf"])
def test_an_interval_beyond_a_year_is_a_wrong_argument(tmp_path, script, interval):
    args = [str(tmp_path / "readings.csv")] if script == LOG_CSV else []
    result = run_example([], script, *args, "--count", "2", "--interval", interval)
    assert result.returncode == 2
    assert result.stderr.decode().endswith(
        "error: argument --interval: must be a number of seconds from 0 to 31536000 (a year): %s\n" % interval)


@pytest.mark.parametrize("name, library, args, message", [
    ("mqtt_publish", "paho", [], "tarvel-mqtt: needs paho-mqtt 2 or later: pip install 'tarvel[mqtt]'"),
    ("prometheus_exporter", "prometheus_client", [],
     "tarvel-exporter: needs prometheus_client: pip install 'tarvel[prometheus]'"),
    ("plot_csv", "matplotlib", ["{log}", "-o", "{png}"], "tarvel-plot: needs matplotlib: pip install 'tarvel[plot]'"),
], ids=["mqtt", "prometheus", "plot"])
def test_a_missing_extra_is_one_line_naming_it(tmp_path, name, library, args, message):
    # A module of the library's name first on the path, which fails to import as a missing library does.
    hidden = tmp_path / "hidden"
    hidden.mkdir()
    (hidden / (library + ".py")).write_text("raise ModuleNotFoundError(%r)\n" % library)
    log = tmp_path / "readings.csv"
    log.write_bytes(HEADER + ROW + ROW.replace(b"12:03:09", b"12:04:09"))
    png = tmp_path / "readings.png"
    command = [*program(name), *(arg.format(log=log, png=png) for arg in args)]
    env = sim_env()
    env["PYTHONPATH"] = os.pathsep.join([str(hidden), env["PYTHONPATH"]])
    result = subprocess.run(command, capture_output=True, env=sanitizer_env(command, env), timeout=60)
    assert (result.returncode, result.stdout, result.stderr.decode()) == (1, b"", message + "\n")
    assert not png.exists()


# The chip goes away after two readings (the third fails inside the reading, each try after it when the
# bus is opened), or one message on the bus is not acknowledged: a reading fails, the next succeed.
@pytest.mark.parametrize("sim_args, rows, lines", [
    (["--vanish-after", "2"], 2, ["tarvel-log: bme68x_set_op_mode: Input/output error",
                                  "tarvel-log: i2c_open: No such device or address",
                                  "tarvel-log: the same failure again, 10 times in a row",
                                  "tarvel-log: that failure came 12 times in a row"]),
    (["--nack", "100"], 14, ["tarvel-log: bme68x_get_data: Remote I/O error", "tarvel-log: readings again"]),
], ids=["vanishing", "one failure"])
def test_log_reports_a_failed_reading_and_goes_on(tmp_path, sim_args, rows, lines):
    log = tmp_path / "readings.csv"
    result = run_example(sim_args, LOG_CSV, str(log), "--count", "15", "--interval", "0", "--timezone", "UTC")
    assert (result.returncode, result.stderr.decode().splitlines()) == (0, lines)
    # A failed reading writes no row; the rows after it are as before (a second later, past the pause).
    logged = log.read_bytes().splitlines(keepends=True)
    assert logged[0] == HEADER and len(logged) == 1 + rows
    assert all(row.split(b",", 1)[1] == ROW.split(b",", 1)[1] for row in logged[1:]), logged


def test_a_sensor_that_gives_no_reading_at_the_start_ends_the_log(tmp_path):
    log = tmp_path / "readings.csv"
    result = run_example(["--absent"], LOG_CSV, str(log), "--count", "3", "--timezone", "UTC")
    assert (result.returncode, result.stderr) == (255, b"tarvel-log: initialize BME68X: Remote I/O error\n")
    assert log.read_bytes() == HEADER


def test_temperature_offset_reaches_the_rows(tmp_path):
    log = tmp_path / "readings.csv"
    result = run_example([], LOG_CSV, str(log), "--count", "1", "--timezone", "UTC", "--temperature-offset", "2")
    assert result.returncode == 0, result.stderr
    temperature, pressure, humidity = map(float, log.read_bytes().splitlines()[1].split(b",")[1:4])
    assert temperature == pytest.approx(25.4567528, abs=1e-6)
    # Pressure and humidity follow the corrected temperature.
    assert (pressure, humidity) != (100852.32, 41.2741928)


# Two chips, each in an environment of its own: 0x77 indoors, 0x76 outdoors at the other address of the bus
# or on a second bus.
INDOOR = ["--temperature", "21.5", "--humidity", "40"]
OUTDOOR = "temperature=12.25,humidity=80"
INDOOR_VALUES, OUTDOOR_VALUES = (21.5, 40.0), (12.25, 80.0)


def rows_by_sensor(log):
    """The rows of a log of several sensors as {label: [(hh:mm:ss, temperature, humidity), ...]}, after
    checking its header."""
    lines = log.read_bytes().split(b"\r\n")
    assert lines[0] == b"time,sensor,temperature_degC,pressure_Pa,humidity_percent,gas_resistance_ohm,status"
    assert lines[-1] == b""
    rows = {}
    for line in lines[1:-1]:
        stamp, label, temperature, _, humidity, *_ = line.decode().split(",")
        rows.setdefault(label, []).append((stamp[11:], float(temperature), float(humidity)))
    return rows


def assert_values(rows, values):
    assert all((t, h) == pytest.approx(values, abs=0.01) for _, t, h in rows), rows


@pytest.mark.parametrize("sim_sensor, sensors, labels", [
    ("address=0x76," + OUTDOOR, ["--sensor", "0x77=indoor", "--sensor", "0x76=outdoor"], ["indoor", "outdoor"]),
    ("device=/dev/i2c-3,address=0x76," + OUTDOOR, ["--sensor", "0x77", "--sensor", "/dev/i2c-3:0x76"],
     ["i2c-1_0x77", "i2c-3_0x76"]),
], ids=["labels", "default labels on two buses"])
def test_several_sensors_each_have_their_rows(tmp_path, sim_sensor, sensors, labels):
    log = tmp_path / "readings.csv"
    result = run_example([*INDOOR, "--sensor", sim_sensor], LOG_CSV, str(log), *sensors, "--count", "2",
                         "--interval", "60", "--timezone", "UTC")
    assert (result.returncode, result.stderr) == (0, b"")
    rows = rows_by_sensor(log)
    assert list(rows) == labels
    for label, values in zip(labels, (INDOOR_VALUES, OUTDOOR_VALUES)):
        assert [stamp for stamp, _, _ in rows[label]] == ["12:03:09", "12:04:09"]
        assert_values(rows[label], values)


# The chip goes away at its third reading and comes back 5 s later, unset: the tries a second apart fail
# until then, each failure shown once, and the rows come again in the same process.
@pytest.mark.parametrize("unplug, lines", [
    ("bus", ["tarvel-log: bme68x_set_op_mode: Input/output error", "tarvel-log: i2c_open: No such device or address",
             "tarvel-log: that failure came 4 times in a row", "tarvel-log: readings again"]),
    ("chip", ["tarvel-log: bme68x_set_op_mode: Remote I/O error", "tarvel-log: initialize BME68X: Remote I/O error",
              "tarvel-log: that failure came 4 times in a row", "tarvel-log: readings again"]),
])
def test_log_writes_rows_again_once_the_chip_is_back(tmp_path, unplug, lines):
    log = tmp_path / "readings.csv"
    result = run_example(["--vanish-after", "2", "--return-after", "5", "--unplug", unplug], LOG_CSV, str(log),
                         "--count", "10", "--interval", "1", "--timezone", "UTC")
    assert (result.returncode, result.stderr.decode().splitlines()) == (0, lines)
    assert stamps(LOG_CSV, log.read_bytes()) == ["12:03:09", "12:03:10", "12:03:16", "12:03:17", "12:03:18"]
    assert all(row.split(b",", 1)[1] == ROW.split(b",", 1)[1] for row in log.read_bytes().splitlines(True)[1:])


# The outdoor chip goes away at its third reading and is back 3 s later: the indoor one gives its row every
# second meanwhile, whether the outdoor one's wire came loose on the shared bus or its own bus went.
@pytest.mark.parametrize("sim_sensor, where, lines", [
    ("address=0x76,unplug=chip", "0x76", ["bme68x_set_op_mode: Remote I/O error",
                                          "initialize BME68X: Remote I/O error",
                                          "that failure came 2 times in a row", "readings again"]),
    ("device=/dev/i2c-3,address=0x76", "/dev/i2c-3:0x76", ["bme68x_set_op_mode: Input/output error",
                                                           "i2c_open: No such device or address",
                                                           "that failure came 2 times in a row", "readings again"]),
], ids=["chip on the shared bus", "its own bus"])
def test_one_sensor_away_leaves_the_others_rows_coming(tmp_path, sim_sensor, where, lines):
    log = tmp_path / "readings.csv"
    sim_args = [*INDOOR, "--sensor", "%s,%s,vanish-after=2,return-after=3" % (sim_sensor, OUTDOOR)]
    result = run_example(sim_args, LOG_CSV, str(log), "--sensor", "0x77=indoor", "--sensor", where + "=outdoor",
                         "--count", "8", "--interval", "1", "--timezone", "UTC")
    assert (result.returncode, result.stderr.decode().splitlines()) == (
        0, ["tarvel-log: sensor outdoor: " + line for line in lines])
    rows = rows_by_sensor(log)
    assert [stamp for stamp, _, _ in rows["indoor"]] == ["12:03:%02d" % second for second in range(9, 17)]
    assert [stamp for stamp, _, _ in rows["outdoor"]] == ["12:03:09", "12:03:10", "12:03:14", "12:03:15",
                                                         "12:03:16"]
    assert_values(rows["indoor"], INDOOR_VALUES)
    assert_values(rows["outdoor"], OUTDOOR_VALUES)
