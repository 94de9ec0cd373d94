"""tarvel_console end to end under the simulator: a full run, its report and reading lines, and the runs that
fail after the start-up."""
import re

import pytest

from conftest import BUILD_DIR, run_sim, without_pid

CONSOLE = str(BUILD_DIR / "tarvel_console")
CLOCK_START = "2023-05-17T12:03:09Z"

BUS_SETUP = (
    b"linux_device_handle = 3\n"
    b"Choose I2C adress\n"
    b"Enter 0 for 0x76\n"
    b"Enter 1 for 0x77\n"
    b"I2C address is set to 0x77\n"
    b"EXPECTED CHIP ID = 0x61\n"
    b"ACTUAL CHIP ID = 0x61\n"
    b"BME68X is connected\n"
    b"\n"
)
REPORT = (
    b"BME68X is initialized\n"
    b"Variant = BME68X_VARIANT_GAS_HIGH\n"
    b"\n"
    b"BME68X CONF\n"
    b"os_hum = 0x5, os_pres = 0x1, os_temp = 0x2, filter = 0, odr = 0x8\n"
    b"Set heater config\n"
    b"\n"
    b"STARTING MEASUREMENT\n"
)
FIRST_READING = (
    "2023-05-17 14:03:09 Nr 1, Tmp 23.46 °C, Prs 1008.52 hPa, Hum 41.27 %rH, GsR 12.35 kΩ, Status 0xb0\n"
).encode("utf-8")

READING_LINE = re.compile(
    rb"(\d{4})-(\d{2})-(\d{2}) (\d{2}):(\d{2}):(\d{2}) Nr (\d+), Tmp -?\d+\.\d{2} \xc2\xb0C, Prs \d+\.\d{2} hPa, "
    rb"Hum \d+\.\d{2} %rH, GsR \d+\.\d{2} k\xce\xa9, Status 0x[0-9a-f]+\n"
)


def run_console(sim_args, answer=b"1\n", env=None):
    return run_sim(["--virtual-clock", CLOCK_START, *sim_args], [CONSOLE], input=answer, env=env)


def seconds_of(match):
    hour, minute, second = (int(match.group(i)) for i in (4, 5, 6))
    return hour * 3600 + minute * 60 + second


def reading_lines(stdout):
    body = stdout[len(BUS_SETUP) + len(REPORT):]
    return [m for m in READING_LINE.finditer(body)], body


def test_full_run_prints_the_worked_example_and_300_readings():
    # The caller's TZ must not move the stamps: the program always reports Europe/Berlin time.
    result = run_console([], env={"TZ": "America/New_York"})
    assert result.returncode == 0, result.stderr
    assert result.stderr == b""
    out = result.stdout
    assert out.startswith(BUS_SETUP + REPORT + FIRST_READING)

    matches, body = reading_lines(out)
    assert b"".join(m.group(0) for m in matches) + b"Closed I2C port\n" == body
    assert [int(m.group(7)) for m in matches] == list(range(1, 301))

    assert matches[1].group(0).startswith(b"2023-05-17 14:03:12 Nr 2, ")
    stamps = [seconds_of(m) for m in matches]
    steps = [later - earlier for earlier, later in zip(stamps, stamps[1:])]
    # A 3 s pause after each line plus the measurement wait of about 0.14 s.
    assert set(steps) <= {3, 4}
    assert 299 * 3 < stamps[-1] - stamps[0] < 299 * 3.25


def test_output_to_a_file_holds_the_utf8_signs(tmp_path):
    out_file = tmp_path / "console.out"
    result = run_sim(["--virtual-clock", CLOCK_START, "--vanish-after", "1"],
                     ["sh", "-c", 'exec "$0" > "$1"', CONSOLE, str(out_file)], input=b"1\n")
    assert result.returncode == 255
    written = out_file.read_bytes()
    assert written.endswith(FIRST_READING)
    assert b"Tmp 23.46 \xc2\xb0C," in written
    assert b"GsR 12.35 k\xce\xa9," in written
    assert "\u2126".encode("utf-8") not in written


def test_negative_temperature_in_january():
    result = run_sim(["--virtual-clock", "2024-01-05T07:08:09Z", "--temperature", "-5.5", "--vanish-after", "1"],
                     [CONSOLE], input=b"1\n")
    assert result.returncode == 255
    matches, _ = reading_lines(result.stdout)
    assert len(matches) == 1
    # Europe/Berlin is one hour ahead of UTC in winter.
    assert matches[0].group(0).startswith(b"2024-01-05 08:08:09 Nr 1, Tmp -5.50 \xc2\xb0C, ")


def test_low_variant_is_reported():
    result = run_console(["--variant", "low", "--vanish-after", "1"])
    assert BUS_SETUP + b"BME68X is initialized\nVariant = BME68X_VARIANT_GAS_LOW\n\nBME68X CONF\n" in result.stdout


def test_failure_after_some_readings_keeps_the_lines_printed():
    result = run_console(["--vanish-after", "3"])
    assert result.returncode == 255
    matches, body = reading_lines(result.stdout)
    assert [int(m.group(7)) for m in matches] == [1, 2, 3]
    assert b"".join(m.group(0) for m in matches) == body
    assert b"Closed I2C port" not in result.stdout
    assert result.stderr.splitlines()[-1].startswith(b"bme68x_set_op_mode: ")


def test_measurement_that_never_completes_ends_the_run():
    result = run_console(["--never-ready"])
    assert result.returncode == 255
    assert result.stdout == BUS_SETUP + REPORT
    assert result.stderr == b"bme68x_get_data: no new data\n"


def message_number(trace, pattern):
    """1-based number of the first I2C message in the trace that matches pattern (ioctl lines are no messages)."""
    messages = [line for line in map(without_pid, trace.splitlines()) if line.startswith(("read ", "write "))]
    return next(i for i, line in enumerate(messages, start=1) if re.match(pattern, line))


VARIANT = b"BME68X is initialized\nVariant = BME68X_VARIANT_GAS_HIGH\n"
SETTINGS = b"\nBME68X CONF\nos_hum = 0x5, os_pres = 0x1, os_temp = 0x2, filter = 0, odr = 0x8\n"


@pytest.mark.parametrize("message, printed, step", [
    # The soft reset of the device set-up: none of the report.
    (r"write 0x77 e0 b6 ", BUS_SETUP, b"initialize BME68X"),
    # The measurement settings (five register pairs from ctrl_gas_1): the variant, no settings report.
    (r"write 0x77 71 [0-9a-f]{2} 72 ", BUS_SETUP + VARIANT, b"set BME68X config"),
    # The heater's resistance set-point: the settings report, not "Set heater config".
    (r"write 0x77 5a ", BUS_SETUP + VARIANT + SETTINGS, b"bme68x_set_heatr_conf"),
])
def test_a_refused_start_up_step_ends_the_report_where_it_stands(tmp_path, message, printed, step):
    trace_file = tmp_path / "trace"
    traced = run_console(["--vanish-after", "1", "--trace", str(trace_file)])
    assert traced.returncode == 255
    number = message_number(trace_file.read_text(), message)

    result = run_console(["--nack", str(number)])
    assert result.returncode == 255
    assert result.stdout == printed
    transfer_line, step_line = result.stderr.splitlines()
    assert transfer_line == b"zelk_write: Remote I/O error"
    assert step_line.startswith(step + b": ")


def test_command_line_arguments_are_ignored():
    result = run_sim(["--virtual-clock", CLOCK_START, "--vanish-after", "1"], [CONSOLE, "--help", "extra"],
                     input=b"1\n")
    assert result.returncode == 255
    assert result.stdout == BUS_SETUP + REPORT + FIRST_READING
