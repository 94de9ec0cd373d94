"""The trace: one line per I2C message and per ioctl, each with its process id, in a format tests and users
parse."""
import os
import re
import select
import subprocess
import sys
import threading

import pytest

from conftest import BUILD_DIR, run_client, run_python_under_sim, run_sim, sanitizer_env, sim_env, trace_lines

RESULT = r"-> (?:\d+|-1 E[A-Z0-9]+)"
EVENT = re.compile(
    rf"write 0x[0-9a-f]{{2}}(?: [0-9a-f]{{2}})* {RESULT}"
    rf"|read 0x[0-9a-f]{{2}} \d+(?: [0-9a-f]{{2}})* {RESULT}"
    rf"|ioctl [A-Z0-9_x]+(?: [^ ]+)* {RESULT}"
)
LINE = re.compile(rf"([1-9]\d*) ({EVENT.pattern})")

CLIENT = """
fd = os.open(DEVICE, os.O_RDWR)
attempt(fcntl.ioctl, fd, I2C_SLAVE, 0x80)
attempt(fcntl.ioctl, fd, I2C_SLAVE, 0x77)
os.write(fd, bytes([0xD0]))
os.read(fd, 1)
os.write(fd, bytes([0x72, 0x01, 0x74, 0x24]))
attempt(rdwr, fd, i2c_msg.write(0x77, [0xF0]), i2c_msg.read(0x77, 1))
attempt(rdwr, fd, i2c_msg.write(0x77, [0xD0]), i2c_msg.write(0x50, [0x74, 0x45]), i2c_msg.read(0x77, 1))
byte = i2c_smbus_data()
attempt(smbus, fd, 1, 0xD0, 2, byte)
attempt(smbus, fd, 0, 0x00, 0)
fcntl.ioctl(fd, I2C_SLAVE, 0x50)
attempt(os.write, fd, bytes([0x74, 0x45]))
attempt(os.read, fd, 2)
os.close(fd)
"""

EXPECTED = [
    "ioctl I2C_SLAVE 0x80 -> -1 EINVAL",
    "ioctl I2C_SLAVE 0x77 -> 0",
    "write 0x77 d0 -> 1",
    "read 0x77 1 61 -> 1",
    "write 0x77 72 01 74 24 -> 4",
    "write 0x77 f0 -> 1",
    "read 0x77 1 01 -> 1",
    "ioctl I2C_RDWR 2 -> 2",
    # A combined transfer ends at the first message that fails; the rest never reach the bus.
    "write 0x77 d0 -> 1",
    "write 0x50 74 45 -> -1 EREMOTEIO",
    "ioctl I2C_RDWR 3 -> -1 EREMOTEIO",
    "write 0x77 d0 -> 1",
    "read 0x77 1 61 -> 1",
    "ioctl I2C_SMBUS read byte_data 0xd0 -> 0",
    "write 0x77 -> 0",
    "ioctl I2C_SMBUS write quick 0x00 -> 0",
    "ioctl I2C_SLAVE 0x50 -> 0",
    "write 0x50 74 45 -> -1 EREMOTEIO",
    "read 0x50 2 -> -1 EREMOTEIO",
]


def test_every_message_and_ioctl_is_one_line(tmp_path):
    trace = tmp_path / "trace"
    result, _ = run_client(["--trace", str(trace)], CLIENT)
    assert result.returncode == 0, result.stderr.decode()
    text = trace.read_text()
    assert text.endswith("\n")
    lines = [LINE.fullmatch(line) for line in text.splitlines()]
    assert all(lines), text
    assert len({line.group(1) for line in lines}) == 1, "one process made every call"
    assert [line.group(2) for line in lines] == EXPECTED


def test_a_short_read_shows_the_length_asked_and_the_bytes_delivered(tmp_path):
    trace = tmp_path / "trace"
    result, values = run_client(["--trace", str(trace), "--short-read", "1"],
                                "report(attempt(read_register, open_at(0x77), 0x1D, 17))")
    assert result.returncode == 0, result.stderr.decode()
    assert len(values[0]) == 16
    shown = " ".join(f"{b:02x}" for b in values[0])
    assert trace_lines(trace)[-1] == f"read 0x77 17 {shown} -> 16"


def test_the_sensor_library_initialisation_on_the_wire(tmp_path):
    """The module's init as the facts of the sensor library give it: reset, identity, variant, the three
    calibration blocks, each register read a one-byte write and a read."""
    trace = tmp_path / "trace"
    result = run_python_under_sim(["--trace", str(trace), "--virtual-clock", "0"],
                                  "import tarvel; tarvel.init('/dev/i2c-1', 0x77)")
    assert result.returncode == 0, result.stderr.decode()
    lines = trace_lines(trace)
    shape = [re.sub(r"((?:read 0x77 \d+)|(?:write 0x77(?: [0-9a-f]{2}){1,2})).*", r"\1", line) for line in lines]
    assert shape[0] == "ioctl I2C_SLAVE 0x77 -> 0"
    assert shape[1:] == [
        "write 0x77 e0 b6", "write 0x77 d0", "read 0x77 1", "write 0x77 f0", "read 0x77 1",
        "write 0x77 8a", "read 0x77 23", "write 0x77 e1", "read 0x77 14", "write 0x77 00", "read 0x77 5",
    ]


def test_a_process_that_ends_abruptly_leaves_whole_lines(tmp_path):
    trace = tmp_path / "trace"
    code = "fd = open_at(0x77)\nfor _ in range(50): read_register(fd, 0x8A, 23)\nos._exit(255)"
    result, _ = run_client(["--trace", str(trace)], code)
    assert result.returncode == 255
    lines = trace.read_text().split("\n")
    assert lines[-1] == ""
    assert len(lines[:-1]) == 1 + 2 * 50
    assert all(LINE.fullmatch(line) for line in lines[:-1])


def test_processes_started_under_the_simulator_append_to_one_trace(tmp_path):
    trace = tmp_path / "trace"
    trace.write_text("left over from an earlier run\n")
    result = run_sim(["--trace", str(trace)],
                     ["sh", "-c", "i2cget -y 1 0x77 0xd0 && i2cget -y 1 0x77 0xf0"])
    assert result.returncode == 0, result.stderr.decode()
    lines = [LINE.fullmatch(line) for line in trace.read_text().splitlines()]
    assert all(lines)
    reads = [(line.group(1), line.group(2)) for line in lines if line.group(2).startswith("read")]
    assert [event for _, event in reads] == ["read 0x77 1 61 -> 1", "read 0x77 1 01 -> 1"]
    assert reads[0][0] != reads[1][0], "each i2cget is a process of its own, named by its id"


@pytest.mark.parametrize("trace", ["", "/nonexistent-folder/trace", "/dev/fd/9"])
def test_a_trace_file_that_cannot_be_written_is_refused(trace):
    result = run_sim(["--trace", trace], ["true"])
    assert result.returncode == 2
    assert result.stderr.decode().startswith("tarvel-sim: --trace: ")
    assert len(result.stderr.decode().splitlines()) == 1


def events(text):
    """The events of a trace (or of output mixed with one), each line checked whole; and the other lines."""
    matched, other = [], []
    for line in text.splitlines():
        found = LINE.fullmatch(line)
        if found:
            matched.append(found.group(2))
        else:
            other.append(line)
    return matched, other


I2CGET = "i2cget -y 1 0x77 0xd0"
# What one i2cget of the identity register puts on the bus, as a trace file shows it.
I2CGET_EVENTS = [
    "ioctl I2C_FUNCS 0x0eff0009 -> 0",
    "ioctl I2C_SLAVE 0x77 -> 0",
    "write 0x77 d0 -> 1",
    "read 0x77 1 61 -> 1",
    "ioctl I2C_SMBUS read byte_data 0xd0 -> 0",
]
SIM = str(BUILD_DIR / "tarvel-sim")
GUARD = 30  # seconds: a run that hangs fails instead of stopping the test run

# Under a limit of 16 descriptors the trace sits at 12. The program closes every descriptor it did not open
# (closefrom, as daemons do), opens ten files (3 and up, over 12 where it was free), reads the chip, makes
# 12 a copy of its first file and writes through it, and runs i2cget with close_fds (close_range in the
# child).
CLOSES_AND_OPENS = f"""
import ctypes, fcntl, os, subprocess
ctypes.CDLL(None).closefrom(3)
files = [os.open(f"data{{i}}", os.O_WRONLY | os.O_CREAT | os.O_TRUNC) for i in range(10)]
fd = os.open("/dev/i2c-1", os.O_RDWR)
fcntl.ioctl(fd, 0x0703, 0x77)
os.write(fd, b"\\xd0")
os.read(fd, 1)
os.close(fd)
for f in files:
    os.write(f, b"data\\n")
trace = int(os.environ["TARVEL_SIM_TRACE_FD"].split()[0])
os.dup2(files[0], trace)
os.write(trace, b"more\\n")
os.close(trace)
subprocess.run("{I2CGET}".split(), close_fds=True, check=True)
"""


def warning(reason):
    return rf"tarvel-sim: warning: cannot write the trace .+: {reason}; lines are missing from it"


def run_traced(target, tmp_path):
    """Runs the row's program with its trace target; returns (status, standard output, standard error, the
    trace's text). Where the trace is the program's standard output, its text has both."""
    env = sanitizer_env(["sh"], sim_env())
    if target in (">>", ">"):
        out = tmp_path / "out"
        out.write_bytes(b"earlier\n")
        with open(out, "ab" if target == ">>" else "wb") as stdout:
            result = subprocess.run([SIM, "--trace", "/dev/stdout", "--", "sh", "-c",
                                     f"echo one; {I2CGET}; echo two; {I2CGET}; echo three"],
                                    stdout=stdout, stderr=subprocess.PIPE, env=env, timeout=GUARD)
        return result.returncode, "", result.stderr.decode(), out.read_text()
    if target == "closed":
        trace = tmp_path / "trace"
        result = subprocess.run(["sh", "-c", 'ulimit -n 20 && exec "$0" --trace "$1" -- "$2" -c "$3"',
                                 SIM, str(trace), sys.executable, CLOSES_AND_OPENS],
                                cwd=tmp_path, capture_output=True, env=env, timeout=GUARD)
        assert [(tmp_path / f"data{i}").read_bytes() for i in range(10)] == [b"data\nmore\n"] + [b"data\n"] * 9
        return result.returncode, result.stdout.decode(), result.stderr.decode(), trace.read_text()
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    if target == "fifo without reader":
        result = run_sim(["--trace", str(fifo)], ["sh", "-c", I2CGET], timeout=GUARD)
        return result.returncode, result.stdout.decode(), result.stderr.decode(), ""
    # Open before the run starts, then read as cat reads: until no process has the FIFO open for writing.
    reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
    streamed = []

    def read_to_the_end():
        waiting = select.poll()
        waiting.register(reader, select.POLLIN)
        while True:
            waiting.poll()
            try:
                chunk = os.read(reader, 65536)
            except BlockingIOError:
                continue
            if not chunk:
                break
            streamed.append(chunk)
        os.close(reader)

    program = subprocess.Popen([SIM, "--trace", str(fifo), "--", "sh", "-c", f"{I2CGET}; read x; {I2CGET}"],
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
    try:
        if target == "fifo whose reader leaves":
            first = program.stdout.readline()
            streamed.append(os.read(reader, 65536))
            os.close(reader)
            stdout, stderr = program.communicate(b"\n", timeout=GUARD)
            stdout = first + stdout
        else:
            cat = threading.Thread(target=read_to_the_end, daemon=True)
            cat.start()
            stdout, stderr = program.communicate(b"\n", timeout=GUARD)
            cat.join(GUARD)
    finally:
        program.kill()
        program.wait()
    return program.returncode, stdout.decode(), stderr.decode(), b"".join(streamed).decode()


@pytest.mark.parametrize("target, status, output, stderr, traced", [
    # The trace goes through the descriptor the shell redirected: after what >> kept, and with > interleaved
    # with the program's own lines at one offset, neither overwriting the other.
    pytest.param(">>", 0, ["earlier", "one", "0x61", "two", "0x61", "three"], [], 2, id="appended by >>"),
    pytest.param(">", 0, ["one", "0x61", "two", "0x61", "three"], [], 2, id="shared with > output"),
    # Closing what it did not open neither closes the trace nor lets it write into the program's files.
    pytest.param("closed", 0, ["0x61"], [], 1, id="closed by the program"),
    pytest.param("fifo", 0, ["0x61", "0x61"], [], 2, id="fifo with a reader"),
    pytest.param("fifo without reader", 2, [], [r"tarvel-sim: --trace: '.+/fifo' is a FIFO that no process reads"],
                 0, id="fifo without a reader"),
    # The trace's SIGPIPE is not the program's: i2cget, which leaves SIGPIPE as it is, ends well.
    pytest.param("fifo whose reader leaves", 0, ["0x61", "0x61"], [warning("Broken pipe")], 1,
                 id="fifo whose reader leaves"),
    pytest.param("/dev/full", 0, ["0x61", "0x61"], [warning("No space left on device")], 0, id="full device"),
])
def test_where_the_trace_writes(tmp_path, target, status, output, stderr, traced):
    if target == "/dev/full":
        result = run_sim(["--trace", "/dev/full"], ["sh", "-c", f"{I2CGET}; {I2CGET}"], timeout=GUARD)
        code, stdout, errors, trace = result.returncode, result.stdout.decode(), result.stderr.decode(), ""
    else:
        code, stdout, errors, trace = run_traced(target, tmp_path)
    assert code == status, errors
    assert len(errors.splitlines()) == len(stderr), errors
    assert all(re.fullmatch(pattern, line) for pattern, line in zip(stderr, errors.splitlines())), errors
    found, other = events(trace)
    expected = I2CGET_EVENTS * traced
    if target == "closed":
        expected = ["ioctl I2C_SLAVE 0x77 -> 0", "write 0x77 d0 -> 1", "read 0x77 1 61 -> 1", *expected]
    assert found == expected, trace
    assert other + stdout.splitlines() == output, (trace, stdout)


def test_a_second_bus_names_its_node_and_the_first_reads_as_before(tmp_path):
    trace = tmp_path / "trace.txt"
    result = run_sim(["--trace", str(trace), "--sensor", "device=/dev/i2c-3,address=0x76"],
                     ["sh", "-c", "i2cget -y 3 0x76 0xd0 && i2cget -y 1 0x77 0xd0"])
    assert result.returncode == 0, result.stderr.decode()
    one_read = ["ioctl I2C_FUNCS 0x0eff0009 -> 0", "ioctl I2C_SLAVE {a} -> 0", "write {a} d0 -> 1",
                "read {a} 1 61 -> 1", "ioctl I2C_SMBUS read byte_data 0xd0 -> 0"]
    assert trace_lines(trace) == (["/dev/i2c-3 " + line.format(a="0x76") for line in one_read]
                                  + [line.format(a="0x77") for line in one_read])
