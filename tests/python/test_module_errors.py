"""The module tarvel's failures: wrong arguments come back to Python, device and sensor failures end the
process with status 255 after a perror line."""
import re
import textwrap

import pytest

from conftest import run_python_under_sim

CLOCK = ["--virtual-clock", "2023-01-17T12:30:00Z"]

# Python's own report goes to stderr; the module's message to the C library's stdout.
REPORT = """
import ctypes, sys, tarvel
getenv = ctypes.CDLL(None).getenv
getenv.restype = ctypes.c_char_p
try:
    {call}
except Exception as e:
    print("raised", type(e).__name__, file=sys.stderr)
print("TZ", getenv(b"TZ"), file=sys.stderr)
"""


def run_report(call, sim_args=(), env=None):
    result = run_python_under_sim([*CLOCK, *sim_args], REPORT.format(call=call), env=env)
    return result.returncode, result.stdout.decode(), result.stderr.decode()


INIT_MESSAGE = "Wrong arguments in init, string i2c_port, int i2c_addr\n"
TZ_MESSAGE = "Wrong arguments in set_timezone, string timezone"


@pytest.mark.parametrize("call, stdout, exception, tz", [
    # init resets the zone and sets up the GPIO library before it parses its arguments.
    ('tarvel.init("/dev/i2c-1")', INIT_MESSAGE, "TypeError", b"Europe/Berlin"),
    ('tarvel.init(0x77, "/dev/i2c-1")', INIT_MESSAGE, "TypeError", b"Europe/Berlin"),
    ('tarvel.init("/dev/i2c-1", 0x77, 1)', INIT_MESSAGE, "TypeError", b"Europe/Berlin"),
    ('tarvel.init("/dev/i2c-1\\0", 0x77)', INIT_MESSAGE, "ValueError", b"Europe/Berlin"),
    ('tarvel.init("/dev/i2c-1", 2 ** 40)', INIT_MESSAGE, "OverflowError", b"Europe/Berlin"),
    ('tarvel.init("/dev/i2c-1", 119.0)', INIT_MESSAGE, "TypeError", b"Europe/Berlin"),
    # Keywords are refused by the interpreter before the function runs.
    ('tarvel.init(i2c_port="/dev/i2c-1", i2c_addr=0x77)', "", "TypeError", b"UTC"),
    # Without a line end, the message waits in the C stream until the process exits.
    ('tarvel.set_timezone(5)', TZ_MESSAGE, "TypeError", b"UTC"),
    ('tarvel.set_timezone()', TZ_MESSAGE, "TypeError", b"UTC"),
    ('tarvel.set_timezone("TZ=A", "B")', TZ_MESSAGE, "TypeError", b"UTC"),
    ('tarvel.set_timezone("TZ=U\\0TC")', TZ_MESSAGE, "ValueError", b"UTC"),
    ('tarvel.wiringPi_init(1)', "", "TypeError", b"UTC"),
    ('tarvel.forced_mode(1)', "", "TypeError", b"UTC"),
    ('tarvel.get_data(x=1)', "", "TypeError", b"UTC"),
])
def test_wrong_arguments_come_back_to_python(call, stdout, exception, tz):
    status, out, err = run_report(call, env={"TZ": "UTC"})
    assert status == 0
    assert out == stdout
    assert err == f"raised {exception}\nTZ {tz!r}\n"


def test_set_timezone_before_init_is_undone_by_init():
    status, out, err = run_report('tarvel.set_timezone("TZ=UTC"); tarvel.init("/dev/i2c-1", 0x77)')
    assert (status, out) == (0, "")
    assert err == "TZ b'Europe/Berlin'\n"


def test_set_timezone_passes_any_assignment():
    status, out, err = run_report('tarvel.set_timezone("TARVEL_OTHER=1"); tarvel.set_timezone("TZ=UTC")')
    assert (status, out) == (0, "")
    assert err == "TZ b'UTC'\n"


def test_set_timezone_many_times_keeps_the_last():
    status, out, err = run_report(
        'for i in range(10000): tarvel.set_timezone("TZ=UTC%+d" % (i % 12))\n'
        '    tarvel.set_timezone(str("TZ=") + "Europe/Berlin")')
    assert (status, out) == (0, "")
    assert err == "TZ b'Europe/Berlin'\n"



@pytest.mark.parametrize("sim_args, code, stderr", [
    ([], 'tarvel.init("/nonexistent/i2c-9", 0x77)', "i2c_open: No such file or directory\n"),
    ([], 'tarvel.init("/dev/i2c-1", -1)', "i2c_set_addr: Invalid argument\n"),
    ([], 'tarvel.init("/dev/i2c-1", 0x80)', "i2c_set_addr: Invalid argument\n"),
    # Nobody at 0x76: the reset write is not acknowledged, and the procedure names the transfer's error.
    ([], 'tarvel.init("/dev/i2c-1", 0x76)', "zelk_write: Remote I/O error\ninitialize BME68X: Remote I/O error\n"),
    # The chip goes away after the first reading: the trigger's mode read fails.
    (["--vanish-after", "1"],
     'tarvel.init("/dev/i2c-1", 0x77); tarvel.forced_mode(); tarvel.get_data(); tarvel.get_data()',
     "zelk_read register: Input/output error\nzelk_read data: Input/output error\n"
     "bme68x_set_op_mode: Input/output error\n"),
    # A BME280 answers with 0x60.
    (["--chip-id", "0x60"], 'tarvel.init("/dev/i2c-1", 0x77)',
     r"initialize BME68X: not a BME68x \(chip identity 0x60; a BME68x reads 0x61\)\n"),
    # The third read message is the calibration block at 0x8A; coming back short, it sets no error number.
    (["--short-read", "3"], 'tarvel.init("/dev/i2c-1", 0x77)',
     "zelk_read data: Input/output error\ninitialize BME68X: Input/output error\n"),
    # Before init the library refuses at once; the error number is whatever the interpreter left.
    ([], 'tarvel.forced_mode()', "set BME68X config: sensor not set up\n"),
    ([], 'tarvel.get_data()', "bme68x_set_op_mode: sensor not set up\n"),
    ([], 'import os; os.path.exists("/nonexistent"); tarvel.get_data()', "bme68x_set_op_mode: sensor not set up\n"),
    (["--never-ready"], 'tarvel.init("/dev/i2c-1", 0x77); tarvel.forced_mode(); tarvel.get_data()',
     "bme68x_get_data: no new data\n"),
])
def test_device_and_sensor_failures_end_the_process(sim_args, code, stderr):
    result = run_python_under_sim([*CLOCK, *sim_args], textwrap.dedent(f"""
        import sys, tarvel
        {code}
        print("returned to Python", file=sys.stderr)
    """))
    err = result.stderr.decode()
    assert result.returncode == 255, err
    assert re.fullmatch(stderr, err), err
    assert result.stdout == b""


def test_forced_mode_and_get_data_before_init_touch_no_bus(tmp_path):
    trace = tmp_path / "trace"
    for call in ["forced_mode", "get_data"]:
        result = run_python_under_sim([*CLOCK, "--trace", str(trace)], f"import tarvel; tarvel.{call}()")
        assert result.returncode == 255
    assert not trace.exists() or trace.read_text() == ""


def test_what_the_program_printed_reaches_its_file_before_a_failure_ends_it(tmp_path):
    """Three readings printed into a file, then a reading whose chip has gone: the three lines are in the
    file, and the failed transfers' and the step's lines follow what went to sys.stderr; status 255, and
    the finally block does not run."""
    out = tmp_path / "out"
    code = textwrap.dedent(f"""
        import sys, tarvel
        sys.stdout = open({str(out)!r}, "w")
        print("on stderr", file=sys.stderr)
        tarvel.init("/dev/i2c-1", 0x77)
        tarvel.forced_mode()
        try:
            for _ in range(4):
                print(tarvel.get_data()[6])
        finally:
            print("finally")
        """)
    result = run_python_under_sim([*CLOCK, "--vanish-after", "3"], code)
    assert result.returncode == 255
    assert out.read_text().splitlines() == ["23.45675277709961"] * 3
    assert result.stderr.decode() == ("on stderr\nzelk_read register: Input/output error\n"
                                      "zelk_read data: Input/output error\nbme68x_set_op_mode: Input/output error\n")


def test_set_timezone_keeps_its_copies_while_another_thread_grows_the_environment():
    """set_timezone walks the environment with the interpreter lock held, while os.putenv reallocates it
    in another thread; under AddressSanitizer the old walk was a use after free."""
    code = textwrap.dedent("""
        import os, threading, time, tarvel
        stop = False
        def grow():
            # New names make the C library reallocate the environment; removing them keeps it small.
            while not stop:
                for i in range(64):
                    os.putenv("TARVEL_GROW_%d" % i, "x")
                for i in range(64):
                    os.unsetenv("TARVEL_GROW_%d" % i)
        t = threading.Thread(target=grow)
        t.start()
        for i in range(1000):
            tarvel.set_timezone("TZ=UTC%d" % (i % 12))
        stop = True
        t.join()
        tarvel.set_timezone("TZ=UTC0")
        print(time.strftime("%Z", time.localtime()))
        """)
    # The real clock: under the virtual one, the interpreter's timed waits for its lock return at once, and
    # two threads that both want it spin, which an emulated CPU makes slow.
    result = run_python_under_sim([], code, timeout=120)
    assert result.returncode == 0, result.stderr.decode()
    assert result.stderr == b""
