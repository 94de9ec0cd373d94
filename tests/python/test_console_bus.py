"""The console's bus set-up end to end under the simulator: the address prompt, and the runs that end with
"BME68X is not connected"."""
import ctypes
import errno
import os

import pytest

from conftest import BUILD_DIR, run_sim

CONSOLE = str(BUILD_DIR / "tarvel_console")
PROMPT = b"Choose I2C adress\nEnter 0 for 0x76\nEnter 1 for 0x77\n"
CONNECTED = b"EXPECTED CHIP ID = 0x61\nACTUAL CHIP ID = 0x61\nBME68X is connected\n\n"
NOT_CONNECTED = b"BME68X is not connected\n\n"


def perror_line(step, code):
    return f"{step}: {os.strerror(code)}\n".encode()


def closed_descriptor_refusal():
    """The errno with which this system answers I2C_SLAVE on a descriptor that is not open: the kernel's
    EBADF, or under qemu-user ENOSYS where qemu does not know the request (qemu 7) and refuses it before
    the kernel could refuse the descriptor; qemu 10 passes it on."""
    i2c_slave = 0x0703
    libc = ctypes.CDLL(None, use_errno=True)
    assert libc.ioctl(-1, i2c_slave, 0x77) == -1
    return ctypes.get_errno()


def run_console(sim_args, answer):
    # The device vanishes after the first reading, so a connected run ends right after it.
    return run_sim(["--virtual-clock", "2023-05-17T12:03:09Z", "--vanish-after", "1", *sim_args], [CONSOLE],
                   input=answer)


@pytest.mark.parametrize("answer, chip_address, selected", [
    (b"1\n", "0x77", b"0x77"),
    (b"5\n", "0x77", b"0x77"),
    (b"99999999999999999999\n", "0x77", b"0x77"),
    (b"0\n", "0x76", b"0x76"),
    (b"-1\n", "0x76", b"0x76"),
    (b"-99999999999999999999\n", "0x76", b"0x76"),
    (b"  \n 1 and more\n", "0x77", b"0x77"),
])
def test_choice_selects_the_address_by_sign(answer, chip_address, selected):
    result = run_console(["--address", chip_address], answer)
    assert result.stdout.startswith(b"linux_device_handle = 3\n" + PROMPT + b"I2C address is set to " + selected
                                    + b"\n" + CONNECTED + b"BME68X is initialized\n")


@pytest.mark.parametrize("answer, selected", [(b"0\n", b"0x76"), (b"-1\n", b"0x76"), (b"1\n", b"0x77")])
def test_no_chip_at_the_chosen_address(answer, selected):
    chip_address = "0x77" if selected == b"0x76" else "0x76"
    result = run_console(["--address", chip_address], answer)
    assert result.returncode == 255
    assert result.stdout == (b"linux_device_handle = 3\n" + PROMPT + b"I2C address is set to " + selected + b"\n"
                             + NOT_CONNECTED)
    assert result.stderr == 2 * perror_line("zelk_check_connection", errno.EREMOTEIO)


def test_absent_chip():
    result = run_console(["--absent"], b"1\n")
    assert result.returncode == 255
    assert result.stdout == b"linux_device_handle = 3\n" + PROMPT + b"I2C address is set to 0x77\n" + NOT_CONNECTED
    assert result.stderr == 2 * perror_line("zelk_check_connection", errno.EREMOTEIO)


@pytest.mark.parametrize("chip_id", ["0x60", "0x00", "0xff"])
def test_chip_with_another_identity(chip_id):
    result = run_console(["--chip-id", chip_id], b"1\n")
    assert result.returncode == 255
    assert result.stdout == b"linux_device_handle = 3\n" + PROMPT + b"I2C address is set to 0x77\n" + NOT_CONNECTED
    assert result.stderr == (b"zelk_check_connection: not a BME68x (chip identity %s; a BME68x reads 0x61)\n"
                             % chip_id.encode())


def test_identity_read_short_names_an_io_error():
    result = run_console(["--short-read", "1"], b"1\n")
    assert result.returncode == 255
    assert result.stdout.endswith(NOT_CONNECTED)
    assert result.stderr == perror_line("zelk_check_connection", errno.EIO)


@pytest.mark.parametrize("answer", [b"", b"\n  \n", b"abc\n", b"-\n", b"x1\n"])
def test_input_without_a_number(answer):
    result = run_console([], answer)
    assert result.returncode == 255
    assert result.stdout == b"linux_device_handle = 3\n" + PROMPT + NOT_CONNECTED
    assert result.stderr == b"i2c_set_adress: no address choice on standard input\n"


@pytest.mark.skipif(os.path.exists("/dev/i2c-1"), reason="this machine has a real /dev/i2c-1")
def test_missing_device():
    # The simulated bus sits on another path, so /dev/i2c-1 does not exist.
    result = run_console(["--device", "/dev/i2c-9"], b"1\n")
    assert result.returncode == 255
    assert result.stdout == b"linux_device_handle = -1\n" + PROMPT + NOT_CONNECTED
    refused = closed_descriptor_refusal()
    assert result.stderr == perror_line("i2c_open", errno.ENOENT) + perror_line("i2c_set_adress", refused)
