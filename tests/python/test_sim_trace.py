"""The trace: one line per I2C message and per ioctl, each with its process id, in a format tests and users
parse."""
import re

import pytest

from conftest import run_client, run_python_under_sim, run_sim, trace_lines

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


@pytest.mark.parametrize("trace", ["", "/nonexistent-folder/trace"])
def test_a_trace_file_that_cannot_be_written_is_refused(trace):
    result = run_sim(["--trace", trace], ["true"])
    assert result.returncode == 2
    assert result.stderr.decode().startswith("tarvel-sim: --trace: ")
    assert len(result.stderr.decode().splitlines()) == 1
