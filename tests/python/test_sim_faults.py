"""Each injected fault as a small client sees it on the bus."""
import pytest

from conftest import run_client, run_python_under_sim

CLOCK = ["--virtual-clock", "2023-05-17T12:03:09Z"]

# Three register reads of the identity register: messages 1 to 6 on the bus.
THREE_READS = """
fd = open_at(0x77)
values = []
for _ in range(3):
    values += [attempt(os.write, fd, bytes([0xD0])), attempt(os.read, fd, 1)]
report(values)
"""


@pytest.mark.parametrize(
    "n, expected",
    [
        (2, [1, "EREMOTEIO", 1, [0x61], 1, [0x61]]),
        # The chip never sees a refused write: the read goes on from where the last read ended (0xd1).
        (3, [1, [0x61], "EREMOTEIO", [0x00], 1, [0x61]]),
        (6, [1, [0x61], 1, [0x61], 1, "EREMOTEIO"]),
        (7, [1, [0x61], 1, [0x61], 1, [0x61]]),
    ],
)
def test_nack_refuses_the_nth_message(n, expected):
    result, values = run_client(["--nack", str(n)], THREE_READS)
    assert result.returncode == 0, result.stderr.decode()
    assert values == [expected]


MIXED_MESSAGES = """
fd = open_at(0x77)
attempt(os.write, open_at(0x50), bytes([0xD0]))  # no chip there: not a message to the chip
identity = i2c_msg.read(0x77, 1)
byte = i2c_smbus_data()
report([attempt(rdwr, fd, i2c_msg.write(0x77, [0xD0]), identity),
        attempt(smbus, fd, 1, 0xF0, 2, byte),
        attempt(os.write, fd, bytes([0xD0]))])
"""


@pytest.mark.parametrize(
    "n, expected",
    [(1, ["EREMOTEIO", 0, 1]), (2, ["EREMOTEIO", 0, 1]), (4, [2, "EREMOTEIO", 1]), (5, [2, 0, "EREMOTEIO"])],
)
def test_nack_counts_every_message_to_the_chip(n, expected):
    result, values = run_client(["--nack", str(n)], MIXED_MESSAGES)
    assert result.returncode == 0, result.stderr.decode()
    assert values == [expected]


SHORT_READS = """
fd = open_at(0x77)
report([len(read_register(fd, 0xD0, 1)), len(read_register(fd, 0x1D, 17)), len(read_register(fd, 0x8A, 23))])
report(attempt(rdwr, fd, i2c_msg.write(0x77, [0xE1]), i2c_msg.read(0x77, 14)))
"""


@pytest.mark.parametrize(
    "n, expected",
    [(1, [[0, 17, 23], 2]), (2, [[1, 16, 23], 2]), (3, [[1, 17, 22], 2]), (4, [[1, 17, 23], "EIO"])],
)
def test_short_read_delivers_one_byte_less_on_the_nth_read(n, expected):
    result, values = run_client(["--short-read", str(n)], SHORT_READS)
    assert result.returncode == 0, result.stderr.decode()
    assert values == expected


# One forced measurement (temperature, pressure and humidity once each, no heater), a wait, then the
# status byte of the field block: new_data is bit 7, measuring bit 5.
MEASUREMENT = """
import time
fd = open_at(0x77)
os.write(fd, bytes([0x72, 0x01]))
os.write(fd, bytes([0x74, 0x25]))
time.sleep({wait})
status = read_register(fd, 0x1D, 1)[0]
report([bool(status & 0x80), bool(status & 0x20)])
"""


@pytest.mark.parametrize(
    "sim_args, wait, ready",
    [
        ([], 0.05, True),
        (["--never-ready"], 100, False),
        (["--slow", "500"], 0.1, False),
        (["--slow", "500"], 0.6, True),
    ],
)
def test_measurement_timing_faults(sim_args, wait, ready):
    result, values = run_client([*CLOCK, *sim_args], MEASUREMENT.format(wait=wait))
    assert result.returncode == 0, result.stderr.decode()
    assert values == [[ready, not ready]]


READINGS = """
import time
fd = open_at(0x77)
os.write(fd, bytes([0x72, 0x01]))
for _ in range(4):
    started = attempt(os.write, fd, bytes([0x74, 0x25]))
    time.sleep(0.05)
    field = attempt(read_register, fd, 0x1D, 17)
    heater = attempt(read_register, fd, 0x5A, 1)  # the rest of a reading, after its field block
    report([started, field if isinstance(field, str) else bool(field[0] & 0x80), heater])
report([attempt(fcntl.ioctl, fd, I2C_SLAVE, 0x77), attempt(os.read, fd, 1), attempt(os.open, DEVICE, os.O_RDWR),
        attempt(os.close, fd)])
"""


@pytest.mark.parametrize("n", [0, 2])
def test_vanish_after_n_readings(n):
    result, values = run_client([*CLOCK, "--vanish-after", str(n)], READINGS)
    assert result.returncode == 0, result.stderr.decode()
    assert values[:n] == [[2, True, [0]]] * n
    assert values[n:4] == [["EIO", "EIO", "EIO"]] * (4 - n)
    assert values[4] == ["EIO", "EIO", "ENXIO", None]


def test_the_module_stops_when_the_device_vanishes():
    code = """
import tarvel
tarvel.init('/dev/i2c-1', 0x77)
tarvel.forced_mode()
for _ in range(5):
    print(tarvel.get_data()[6], flush=True)
"""
    result = run_python_under_sim([*CLOCK, "--vanish-after", "2", "--temperature", "21.5"], code)
    assert result.returncode == 255
    assert [round(float(t), 1) for t in result.stdout.decode().split()] == [21.5, 21.5]
    assert "Input/output error" in result.stderr.decode()


# Identity reads from the chip at 0x76 twice, from the one at 0x77 twice, then from 0x76 again: messages 1
# to 4 of 0x76 are entries 0 to 3, its 5 and 6 entries 8 and 9; messages 1 to 4 of 0x77 entries 4 to 7.
TWO_CHIPS = """
first, second = open_at(0x76), open_at(0x77)
values = []
for fd in (first, first, second, second, first):
    values += [attempt(os.write, fd, bytes([0xD0])), attempt(os.read, fd, 1)]
report(values)
"""


@pytest.mark.parametrize(
    "sensor, first, refused",
    [
        ("address=0x76,nack=2", [], {1: "EREMOTEIO"}),
        # The chip never sees the refused write: the read goes on from 0xd1.
        ("address=0x76,nack=5", [], {8: "EREMOTEIO", 9: [0x00]}),
        ("address=0x76", ["--nack", "2"], {5: "EREMOTEIO"}),
        ("address=0x76,nack=2", ["--nack", "2"], {1: "EREMOTEIO", 5: "EREMOTEIO"}),
        ("address=0x76,short-read=3", [], {9: []}),
        ("address=0x76", ["--short-read", "2"], {7: []}),
    ],
)
def test_each_chip_counts_its_own_messages(sensor, first, refused):
    result, values = run_client([*first, "--sensor", sensor], TWO_CHIPS)
    assert result.returncode == 0, result.stderr.decode()
    expected = [1, [0x61]] * 5
    for index, value in refused.items():
        expected[index] = value
    assert values == [expected]


def test_each_chip_has_its_own_timing_faults():
    code = """
import time
for address in (0x77, 0x76):
    fd = open_at(address)
    os.write(fd, bytes([0x72, 0x01]))
    os.write(fd, bytes([0x74, 0x25]))
    time.sleep(0.05)
    report([address, bool(read_register(fd, 0x1D, 1)[0] & 0x80)])
"""
    result, values = run_client([*CLOCK, "--sensor", "address=0x76,never-ready"], code)
    assert result.returncode == 0, result.stderr.decode()
    assert values == [[0x77, True], [0x76, False]]


# Readings every 10 s of the virtual clock, on two chips: after each, ctrl_hum (0x72), which the set-up
# wrote and a chip that lost power reads as 0, and whether a new open of the node works.
COMING_BACK = """
import time
fds = {address: open_at(address) for address in (0x77, 0x76)}
for fd in fds.values():
    os.write(fd, bytes([0x72, 0x01]))
for step in range(6):
    row = [step * 10]
    for address, fd in fds.items():
        started = attempt(os.write, fd, bytes([0x74, 0x25]))
        time.sleep(0.05)
        field = attempt(read_register, fd, 0x1D, 1)
        row.append([started, field if isinstance(field, str) else bool(field[0] & 0x80),
                    attempt(read_register, fd, 0x72, 1)])
    opened = attempt(os.open, DEVICE, os.O_RDWR)
    row.append(opened if isinstance(opened, str) else "opened")
    report(row)
    time.sleep(10 - 0.1)
"""
GOOD = [2, True, [1]]
BACK = [2, True, [0]]
GONE_BUS = ["EIO", "EIO", "EIO"]
GONE_CHIP = ["EREMOTEIO", "EREMOTEIO", "EREMOTEIO"]


@pytest.mark.parametrize(
    "sim_args, expected",
    [
        # The first chip's bus goes after two readings and comes back 25 s later, with both chips unset.
        (["--vanish-after", "2", "--return-after", "25"],
         [[GOOD, GOOD, "opened"], [GOOD, GOOD, "opened"], [GONE_BUS, GONE_BUS, "ENXIO"],
          [GONE_BUS, GONE_BUS, "ENXIO"], [GONE_BUS, GONE_BUS, "ENXIO"], [BACK, BACK, "opened"]]),
        # The chip at 0x76 alone goes after one reading and comes back 15 s later; the bus stays.
        (["--sensor", "address=0x76,vanish-after=1,return-after=15,unplug=chip"],
         [[GOOD, GOOD, "opened"], [GOOD, GONE_CHIP, "opened"], [GOOD, GONE_CHIP, "opened"]]
         + [[GOOD, BACK, "opened"]] * 3),
        # Without --return-after it stays away.
        (["--sensor", "address=0x76,vanish-after=1,unplug=chip"],
         [[GOOD, GOOD, "opened"]] + [[GOOD, GONE_CHIP, "opened"]] * 5),
        # Gone for no time at all: a power cycle, which costs the reading it starts and the settings.
        (["--vanish-after", "1", "--return-after", "0", "--unplug", "chip"],
         [[GOOD, GOOD, "opened"], [["EREMOTEIO", False, [0]], GOOD, "opened"]] + [[BACK, GOOD, "opened"]] * 4),
    ],
)
def test_a_chip_that_vanished_comes_back_after_its_time_unset(sim_args, expected):
    sensor = [] if "--sensor" in sim_args else ["--sensor", "address=0x76"]
    result, values = run_client([*CLOCK, *sensor, *sim_args], COMING_BACK)
    assert result.returncode == 0, result.stderr.decode()
    assert [row[1:] for row in values] == expected


def test_a_bus_that_goes_away_leaves_the_other_bus():
    code = """
first, other = open_at(0x77), open_at(0x77, "/dev/i2c-3")
os.write(first, bytes([0x72, 0x01]))
report(attempt(os.write, first, bytes([0x74, 0x25])))
report([attempt(read_register, first, 0xD0, 1), attempt(read_register, other, 0xD0, 1),
        attempt(os.open, DEVICE, os.O_RDWR) == "ENXIO", attempt(os.open, "/dev/i2c-3", os.O_RDWR) != "ENXIO"])
"""
    result, values = run_client([*CLOCK, "--vanish-after", "0", "--sensor", "device=/dev/i2c-3"], code)
    assert result.returncode == 0, result.stderr.decode()
    assert values == ["EIO", ["EIO", [0x61], True, True]]
