"""Bus time (--bus-speed): each I2C message holds the bus for its time on the wire, which the virtual clock
shows exactly and the real clock at least; the chip sees a message at its end; readings keep their values."""
import json
import math

import pytest

from conftest import run_client, run_python_under_sim, trace_lines

CLOCK = ["--virtual-clock", "2023-05-17T12:03:09Z"]
READ_TICK_NS = 1000  # every read of the virtual clock moves it on by 1 us
DEFAULT_HZ = 100000


def wire_ns(data_bytes, hz):
    """The formula of --help: 9 cycles a byte, the address byte included, and one each for start and stop,
    in nanoseconds rounded up; a NACKed message is its address byte alone (data_bytes 0)."""
    cycles = 9 * (1 + data_bytes) + 2
    return 0 if hz == 0 else math.ceil(cycles * 10**9 / hz)


# (kind, snippet run between two reads of the clock, the data bytes of each message it puts on the wire)
MESSAGES = [
    ("1-byte write", "os.write(chip, bytes([0xD0]))", [1]),
    ("17-byte read", "os.read(chip, 17)", [17]),
    ("NACKed address", "attempt(os.write, nobody, bytes([0xD0]))", [0]),
    ("I2C_RDWR pair", "rdwr(chip, i2c_msg.write(0x77, [0x1D]), i2c_msg.read(0x77, 17))", [1, 17]),
    ("SMBus byte read", "bus.read_byte_data(0x77, 0xD0)", [1, 1]),
]

TIMED = """
import time
from smbus2 import SMBus
chip, nobody = open_at(0x77), open_at(0x50)
bus = SMBus(1)
bus.read_byte_data(0x77, 0xD0)  # smbus2 sets its address on first use, outside the timed call
took = {}
"""
for kind, call, _ in MESSAGES:
    TIMED += f"before = time.monotonic_ns(); {call}; took[{kind!r}] = time.monotonic_ns() - before\n"
TIMED += "report(took)\n"


def timed_messages(sim_args, env=None):
    result, values = run_client([*CLOCK, *sim_args], TIMED, env=env)
    assert result.returncode == 0, result.stderr.decode()
    return values[0]


@pytest.mark.parametrize("hz", [DEFAULT_HZ, 400000, 3400000, 0])
def test_the_virtual_clock_moves_on_by_each_messages_wire_time(hz):
    took = timed_messages(["--bus-speed", str(hz)])
    expected = {kind: READ_TICK_NS + sum(wire_ns(n, hz) for n in data) for kind, _, data in MESSAGES}
    assert took == expected


@pytest.mark.parametrize("sim_args, env, hz", [
    ([], None, DEFAULT_HZ),
    ([], {"TARVEL_SIM_BUS_SPEED": "400000"}, 400000),
    (["--bus-speed", "400000"], {"TARVEL_SIM_BUS_SPEED": "0"}, 400000),  # the command line wins
])
def test_the_speed_comes_from_the_default_the_variable_or_the_command_line(sim_args, env, hz):
    took = timed_messages(sim_args, env)
    assert took["17-byte read"] == READ_TICK_NS + wire_ns(17, hz)


# A forced cycle of the chip's reset configuration with ctrl_meas 0x45 (temperature x2, pressure x1, no
# humidity, no heater) lasts 3 ADC cycles of 1963 us, 1908 us of phase switches, 2385 us of gas slot and
# 1000 us of wake-up: 11.182 ms. At 5 kHz the trigger (2 bytes) takes 5.8 ms, a status read as an address
# write and a 1-byte read 8 ms, and with a 17-byte read 4 + 32.8 ms.
CYCLE_AT_THE_ENDS = """
import time
chip = open_at(0x77)
os.write(chip, bytes([0x74, 0x45]))
status = i2c_msg.read(0x77, 1)
rdwr(chip, i2c_msg.write(0x77, [0x1D]), status)
time.sleep(1)
os.write(chip, bytes([0x74, 0x45]))
field = i2c_msg.read(0x77, 17)
rdwr(chip, i2c_msg.write(0x77, [0x1D]), field)
report([list(status)[0], list(field)[0]])
"""


def test_the_chip_sees_a_message_at_its_end():
    # Had the trigger counted from its start, 13.8 ms would have passed at the first status read's end;
    # counted from its end, 8 ms have. Had the long read shown the registers as they were at its start, 4 ms
    # after the trigger, the cycle would still run; at its end, 36.8 ms after, it has finished.
    result, values = run_client([*CLOCK, "--bus-speed", "5000"], CYCLE_AT_THE_ENDS)
    assert result.returncode == 0, result.stderr.decode()
    status_short_after, status_long_after = values[0]
    new_data, measuring = 0x80, 0x20
    assert status_short_after & (new_data | measuring) == measuring
    assert status_long_after & (new_data | measuring) == new_data


SLOW_HZ = 1000


def test_under_the_real_clock_a_message_takes_at_least_its_wire_time():
    code = """
import time
before = time.monotonic_ns()
os.read(open_at(0x77), 17)
report(time.monotonic_ns() - before)
"""
    result, values = run_client(["--bus-speed", str(SLOW_HZ)], code)
    assert result.returncode == 0, result.stderr.decode()
    assert values[0] >= wire_ns(17, SLOW_HZ)  # 164 ms


def test_under_the_real_clock_another_process_waits_for_the_bus():
    # Parent and child read at once, the child once the parent's pipe says go: had the wait been outside
    # the bus lock, the two reads would overlap and end after one read's time instead of two.
    code = """
import time
chip = open_at(0x77)
go_r, go_w = os.pipe()
child = os.fork()
if child == 0:
    os.read(go_r, 1)
    os.read(chip, 17)
    os._exit(0)
before = time.monotonic_ns()
os.write(go_w, b"g")
os.read(chip, 17)
os.waitpid(child, 0)
report(time.monotonic_ns() - before)
"""
    result, values = run_client(["--bus-speed", str(SLOW_HZ)], code)
    assert result.returncode == 0, result.stderr.decode()
    assert values[0] >= 2 * wire_ns(17, SLOW_HZ)


def reading_code(trace):
    """A module reading after the set-up, timed on the clock, and where its lines start in the trace."""
    return f"""
import json, time, tarvel
tarvel.init("/dev/i2c-1", 0x77)
tarvel.forced_mode()
with open({str(trace)!r}) as f:
    set_up = len(f.read().splitlines())
before = time.monotonic_ns()
values = tarvel.get_data()
took = time.monotonic_ns() - before
print(json.dumps({{"values": values[6:], "took": took, "set_up": set_up}}))
"""


def module_reading(trace, sim_args):
    """The reading's values (temperature to status) and time taken, and its messages as the trace has them."""
    result = run_python_under_sim([*sim_args, "--trace", str(trace)], reading_code(trace))
    assert result.returncode == 0, result.stderr.decode()
    reading = json.loads(result.stdout)
    return reading, trace_lines(trace)[reading["set_up"]:]


def bytes_moved(line):
    """The data bytes that one traced message put on the wire: what it moved, none where NACKed."""
    result = line.rpartition(" -> ")[2]
    return 0 if result.startswith("-1") else int(result)


def test_a_module_reading_costs_its_messages_wire_time_and_keeps_its_values(tmp_path):
    quiet, quiet_messages = module_reading(tmp_path / "quiet", [*CLOCK, "--bus-speed", "0"])
    busy, busy_messages = module_reading(tmp_path / "busy", CLOCK)
    assert busy_messages == quiet_messages
    assert all(line.split()[0] in ("write", "read") for line in busy_messages)
    assert busy["values"] == quiet["values"]
    assert busy["took"] - quiet["took"] == sum(wire_ns(bytes_moved(line), DEFAULT_HZ) for line in busy_messages)


@pytest.mark.parametrize("sim_args", [[*CLOCK, "--bus-speed", "1000"], [*CLOCK, "--bus-speed", "5000000"], []])
def test_a_module_reading_keeps_its_values_at_any_speed_and_clock(tmp_path, sim_args):
    quiet, _ = module_reading(tmp_path / "quiet", [*CLOCK, "--bus-speed", "0"])
    other, _ = module_reading(tmp_path / "other", sim_args)
    assert other["values"] == quiet["values"]
