"""Every bus message of a module run and of a console start-up, failed in turn.

A clean run under --trace lists the messages to the chip in order and marks where each step begins and
ends. Then, for each message, one run NACKs it (--nack N) and, for each read message, one run delivers
one byte too few (--short-read N). Each such run must end with the transport's line(s) on standard error,
then the line of the step that made the transfer, status 255, and nothing printed or returned that came
after the failed transfer.
"""
import concurrent.futures
import errno
import json
import os
import re
import sys

from conftest import BUILD_DIR, run_python_under_sim, run_sim, trace_lines

CLOCK = ["--virtual-clock", "2023-05-17T12:03:09Z"]
STEP_MARKS = BUILD_DIR / "libtarvel_step_marks.so"
CONSOLE = str(BUILD_DIR / "tarvel_console")
TIMEOUT = 60

MESSAGE = re.compile(r"^(write 0x[0-9a-f]{2}|read 0x[0-9a-f]{2} \d+)((?: [0-9a-f]{2})*) -> ")
TRACE_LINE = re.compile(r"^(write 0x|read 0x|ioctl |mark )")

# The module's calls, each result printed (and flushed, since a failing step ends the process with the
# C library's exit, which does not empty Python's buffers) before the next call is marked in the trace.
MODULE_RUN = """
import os, tarvel
trace = os.environ.get("TARVEL_SIM_TRACE")
def mark(name):
    if trace:
        with open(trace, "a") as f:
            f.write("mark " + name + "\\n")
mark("init")
print(tarvel.init("/dev/i2c-1", 0x77), flush=True)
mark("forced_mode")
print(tarvel.forced_mode(), flush=True)
mark("get_data")
print("reading", tarvel.get_data(), flush=True)
mark("done")
"""

# The console's report closes each step of its start-up and first reading with a line of its own; the
# time stamp splits the reading's trigger from its read.
CONSOLE_STEP_ENDS = [
    ("EXPECTED CHIP ID = ", "zelk_check_connection"),
    ("BME68X is initialized", "initialize BME68X"),
    ("BME68X CONF", "set BME68X config"),
    ("Set heater config", "bme68x_set_heatr_conf"),
    ("mark localtime", "bme68x_set_op_mode"),
    (" Nr 1,", "bme68x_get_data"),
]


def preload_marks():
    existing = os.environ.get("LD_PRELOAD", "")
    return {"LD_PRELOAD": f"{existing}:{STEP_MARKS}" if existing else str(STEP_MARKS)}


def parse_message(line):
    """('write'|'read', bytes shown) of a message line, or None for any other line."""
    match = MESSAGE.match(line)
    if not match:
        return None
    return match.group(1).split()[0], match.group(2).split()


def clean_trace(tmp_path, name, run):
    trace = tmp_path / f"{name}.trace"
    result = run(["--trace", str(trace), *CLOCK])
    assert result.returncode == 0, result.stderr.decode()
    return result, trace_lines(trace)


def module_cases(tmp_path, console_conf_messages):
    """(messages, steps, clean stdout lines, call index of each message) of the clean module run."""
    result, lines = clean_trace(
        tmp_path, "module", lambda args: run_python_under_sim(args, MODULE_RUN, env=preload_marks()))
    stdout = result.stdout.decode().splitlines()
    assert len(stdout) == 3 and stdout[2].startswith("reading [")

    messages, calls, call = [], [], None
    in_reading_read = False
    for line in lines:
        if line.startswith("mark "):
            name = line[5:]
            if name == "localtime":
                in_reading_read = True
            else:
                call = name
            continue
        parsed = parse_message(line)
        if parsed:
            assert call in ("init", "forced_mode", "get_data"), line
            messages.append((line, parsed))
            calls.append("get_data:read" if (call == "get_data" and in_reading_read) else call)

    # forced_mode runs the settings and then the heater profile; the console reports between the two, and
    # its clean run shows which of the same messages belong to the settings.
    forced = [m[0] for m, c in zip(messages, calls) if c == "forced_mode"]
    assert forced[:len(console_conf_messages)] == console_conf_messages
    steps, call_index = [], []
    forced_seen = 0
    for c in calls:
        if c == "init":
            steps.append("initialize BME68X")
            call_index.append(0)
        elif c == "forced_mode":
            steps.append("set BME68X config" if forced_seen < len(console_conf_messages)
                         else "bme68x_set_heatr_conf")
            forced_seen += 1
            call_index.append(1)
        elif c == "get_data":
            steps.append("bme68x_set_op_mode")
            call_index.append(2)
        else:
            steps.append("bme68x_get_data")
            call_index.append(2)
    return messages, steps, stdout, call_index


def console_cases(tmp_path):
    """(messages, steps, stdout lines printed before each message's step began) of a clean console run,
    from its start to its first reading line, with its output appended to the trace where it happened."""
    result, lines = clean_trace(
        tmp_path, "console",
        lambda args: run_sim(args, ["sh", "-c", 'exec "$0" >>"$TARVEL_SIM_TRACE"', CONSOLE],
                             input=b"1\n", env=preload_marks()))
    messages, steps, printed_before = [], [], []
    printed, step_index, step_start_printed = [], 0, []
    pending = []
    for line in lines:
        if step_index == len(CONSOLE_STEP_ENDS):
            break
        end_text, step = CONSOLE_STEP_ENDS[step_index]
        parsed = parse_message(line)
        if parsed:
            if not pending:
                step_start_printed = list(printed)
            messages.append((line, parsed))
            pending.append(step)
            printed_before.append(step_start_printed)
            continue
        if end_text in line:
            assert pending, f"no bus message before {line!r}"
            steps.extend(pending)
            pending = []
            step_index += 1
        if not TRACE_LINE.match(line):
            printed.append(line)
    assert step_index == len(CONSOLE_STEP_ENDS), "the console's clean run did not reach its first reading"
    conf_messages = [m[0] for m, s in zip(messages, steps) if s == "set BME68X config"]
    return messages, steps, printed_before, conf_messages


def transport_lines(messages, index):
    """The transport's perror names for the message at index failing."""
    kind = messages[index][1][0]
    if kind == "read":
        return ["zelk_read data"]
    # A one-byte write followed by a read is the register-address half of a register read: the data
    # read is still made and succeeds, so only the first line shows.
    next_is_read = index + 1 < len(messages) and messages[index + 1][1][0] == "read"
    if len(messages[index][1][1]) == 1 and next_is_read:
        return ["zelk_read register"]
    return ["zelk_write"]


def fault_runs(messages):
    """(message index, fault, sim option) for every case: a NACK of each message, a short read of each
    read message (counted among reads only)."""
    runs, reads = [], 0
    for i, (_, (kind, _)) in enumerate(messages):
        runs.append((i, "nack", ["--nack", str(i + 1)]))
        if kind == "read":
            reads += 1
            runs.append((i, "short", ["--short-read", str(reads)]))
    return runs


def run_all(runs, launch):
    workers = min(len(runs), os.cpu_count() or 2)
    with concurrent.futures.ThreadPoolExecutor(max_workers=workers) as pool:
        return list(pool.map(lambda run: (run, launch(run[2])), runs))


def perror_lines(stderr):
    """(name, error text) of each line on standard error; a line that is no perror line keeps its text
    as the name, so that it shows in a failed comparison."""
    lines = []
    for line in stderr.decode(errors="replace").splitlines():
        name, sep, text = line.partition(": ")
        lines.append((name, text) if sep else (line, None))
    return lines


def check_stderr(failures, case, stderr, expected_names):
    lines = perror_lines(stderr)
    check(failures, f"{case}: stderr {stderr!r}", [name for name, _ in lines] == expected_names)
    # The library sets no errno: the step's line names the error of the failed transfer before it.
    if len(lines) >= 2:
        check(failures, f"{case}: the step's error text differs from the transfer's: {stderr!r}",
              lines[-1][1] == lines[-2][1])


def check(failures, description, condition):
    if not condition:
        failures.append(description)


def test_every_module_transfer_failing_ends_in_its_step(tmp_path):
    _, _, _, console_conf = console_cases(tmp_path)
    messages, steps, clean_stdout, call_index = module_cases(tmp_path, console_conf)
    assert len(set(steps)) == 5, steps
    runs = fault_runs(messages)
    failures = []
    for (i, fault, option), result in run_all(
            runs, lambda option: run_python_under_sim([*CLOCK, *option], MODULE_RUN, timeout=TIMEOUT)):
        case = f"{fault} of message {i + 1} ({messages[i][0]}, step {steps[i]})"
        expected = transport_lines(messages, i) + [steps[i]]
        check(failures, f"{case}: status {result.returncode}", result.returncode == 255)
        check_stderr(failures, case, result.stderr, expected)
        check(failures, f"{case}: stdout {result.stdout!r}",
              result.stdout.decode().splitlines() == clean_stdout[:call_index[i]])
    print(f"module fault cases run: {len(runs)} ({len(messages)} messages)", file=sys.stderr)
    assert not failures, "\n".join(failures)


def test_every_console_transfer_failing_ends_in_its_step(tmp_path):
    messages, steps, printed_before, _ = console_cases(tmp_path)
    assert steps[0] == "zelk_check_connection" and len(set(steps)) == 6, steps
    runs = fault_runs(messages)
    failures = []
    for (i, fault, option), result in run_all(
            runs, lambda option: run_sim([*CLOCK, *option], [CONSOLE], input=b"1\n", timeout=TIMEOUT)):
        case = f"{fault} of message {i + 1} ({messages[i][0]}, step {steps[i]})"
        stdout = result.stdout.decode().splitlines()
        check(failures, f"{case}: status {result.returncode}", result.returncode == 255)
        if steps[i] == "zelk_check_connection":
            # The chip check reports on standard output and has no perror line of its own.
            expected_err = ["zelk_check_connection"]
            expected_out = printed_before[i] + ["BME68X is not connected", ""]
        else:
            expected_err = transport_lines(messages, i) + [steps[i]]
            expected_out = printed_before[i]
        check_stderr(failures, case, result.stderr, expected_err)
        check(failures, f"{case}: stdout {stdout!r}", stdout == expected_out)
    print(f"console fault cases run: {len(runs)} ({len(messages)} messages)", file=sys.stderr)
    assert not failures, "\n".join(failures)


# The same run through a sensor object: construction is init and forced_mode, read() is get_data. A failed
# step raises, the program goes on, and once the one failed message has passed it reads again.
SENSOR_RUN = """
import json, tarvel
seen = []
try:
    s = tarvel.Sensor("/dev/i2c-1", 0x77)
except tarvel.SensorError as e:
    seen.append([str(e), e.errno, e.step])
    s = tarvel.Sensor("/dev/i2c-1", 0x77)
else:
    try:
        s.read()
    except tarvel.SensorError as e:
        seen.append([str(e), e.errno, e.step])
seen.append(s.read().temperature)
print(json.dumps(seen))
"""


def test_every_sensor_object_transfer_failing_raises_the_steps_line(tmp_path):
    _, _, _, console_conf = console_cases(tmp_path)
    messages, steps, _, _ = module_cases(tmp_path, console_conf)
    clean = run_python_under_sim(CLOCK, SENSOR_RUN, timeout=TIMEOUT)
    assert clean.returncode == 0, clean.stderr.decode()
    (temperature,) = json.loads(clean.stdout)
    errors = {"nack": errno.EREMOTEIO, "short": errno.EIO}
    failures = []
    for (i, fault, option), result in run_all(
            fault_runs(messages), lambda option: run_python_under_sim([*CLOCK, *option], SENSOR_RUN, timeout=TIMEOUT)):
        case = f"{fault} of message {i + 1} ({messages[i][0]}, step {steps[i]})"
        check(failures, f"{case}: status {result.returncode} {result.stderr!r}",
              result.returncode == 0 and result.stderr == b"")
        if result.returncode == 0:
            error = errors[fault]
            expected = [[f"{steps[i]}: {os.strerror(error)}", error, steps[i]], temperature]
            check(failures, f"{case}: {result.stdout!r}", json.loads(result.stdout) == expected)
    assert not failures, "\n".join(failures)
