"""Standard i2c-dev clients that nobody here wrote (Debian's i2c-tools, smbus2) against the simulated bus."""
import re
import shutil

import pytest

from conftest import run_client, run_sim, trace_lines

pytestmark = pytest.mark.skipif(shutil.which("i2cget") is None, reason="i2c-tools are not installed")


def i2cdetect_addresses(output):
    """The addresses that answered in an i2cdetect grid."""
    found = set()
    for line in output.splitlines()[1:]:
        row, _, cells = line.partition(":")
        for column, cell in enumerate(cells[1:].split(" ") if cells else []):
            if re.fullmatch(r"[0-9a-f]{2}", cell):
                found.add(int(cell, 16))
            elif cell == "UU":
                found.add(int(row, 16) + column)
    return found


def i2cdump_registers(output):
    """{register: byte} from an i2cdump table."""
    registers = {}
    for line in output.splitlines()[1:]:
        match = re.match(r"([0-9a-f]{2}): ((?:[0-9a-fX]{2} ){15}[0-9a-fX]{2})", line)
        assert match, line
        base = int(match.group(1), 16)
        for i, cell in enumerate(match.group(2).split()):
            registers[base + i] = int(cell, 16)
    return registers


@pytest.mark.parametrize(
    "sim_args, address, expected",
    [
        ([], "0x77", "0x61"),
        (["--chip-id", "0x60"], "0x77", "0x60"),
        (["--address", "0x76"], "0x76", "0x61"),
    ],
)
def test_i2cget_reads_the_identity_register(sim_args, address, expected):
    result = run_sim(sim_args, ["i2cget", "-y", "1", address, "0xd0"])
    assert result.returncode == 0, result.stderr.decode()
    assert result.stdout.decode() == expected + "\n"


@pytest.mark.parametrize("sim_args, address", [([], "0x76"), (["--absent"], "0x77")])
def test_i2cget_where_no_chip_answers_fails(sim_args, address):
    result = run_sim(sim_args, ["i2cget", "-y", "1", address, "0xd0"])
    assert result.returncode != 0
    assert result.stdout == b""
    assert "Read failed" in result.stderr.decode()


@pytest.mark.parametrize(
    "sim_args, expected",
    [([], {0x77}), (["--address", "0x76"], {0x76}), (["--absent"], set()),
     (["--sensor", "address=0x76"], {0x76, 0x77}), (["--absent", "--sensor", "address=0x76"], {0x76}),
     (["--sensor", "device=/dev/i2c-3,address=0x76"], {0x77}),
     (["--sensor", "address=0x76,vanish-after=0,unplug=chip"], {0x76, 0x77})],
)
def test_i2cdetect_shows_only_the_chips(sim_args, expected):
    result = run_sim(sim_args, ["i2cdetect", "-y", "1"])
    assert result.returncode == 0, result.stderr.decode()
    output = result.stdout.decode()
    assert output.splitlines()[0].split() == [f"{c:x}" for c in range(16)]
    assert i2cdetect_addresses(output) == expected


def test_i2cdetect_shows_each_bus_with_its_own_chips():
    script = "i2cdetect -y 1; echo; i2cdetect -y 3"
    result = run_sim(["--sensor", "device=/dev/i2c-3,address=0x76", "--sensor", "device=/dev/i2c-3"],
                     ["sh", "-c", script])
    assert result.returncode == 0, result.stderr.decode()
    first, third = result.stdout.decode().split("\n\n")
    assert (i2cdetect_addresses(first), i2cdetect_addresses(third)) == ({0x77}, {0x76, 0x77})


@pytest.mark.parametrize("variant, variant_id", [("high", 0x01), ("low", 0x00)])
def test_i2cdump_shows_identity_variant_and_calibration(variant, variant_id):
    result = run_sim(["--variant", variant], ["i2cdump", "-y", "1", "0x77"])
    assert result.returncode == 0, result.stderr.decode()
    registers = i2cdump_registers(result.stdout.decode())
    assert len(registers) == 256
    assert registers[0xD0] == 0x61
    assert registers[0xF0] == variant_id
    # Field block at reset: no new data, raw pressure, temperature and humidity at mid-scale.
    assert [registers[r] for r in range(0x1D, 0x27)] == [0, 0, 0x80, 0, 0, 0x80, 0, 0, 0x80, 0]
    # A plausible factory calibration: par_t1 (0xE9/0xEA) and par_p1 (0x8E/0x8F) where real chips have them.
    par_t1 = registers[0xE9] | registers[0xEA] << 8
    par_p1 = registers[0x8E] | registers[0x8F] << 8
    assert 25000 <= par_t1 <= 27500
    assert 33000 <= par_p1 <= 38000


CALIBRATION_BLOCKS = """
from smbus2 import SMBus, i2c_msg
with SMBus(1) as bus:
    block1 = bus.read_i2c_block_data(0x77, 0x8A, 23)
    select, block2 = i2c_msg.write(0x77, [0xE1]), i2c_msg.read(0x77, 14)
    bus.i2c_rdwr(select, block2)
    block3 = [bus.read_byte_data(0x77, r) for r in range(0x00, 0x05)]
report([block1, list(block2), block3])
"""


def test_smbus2_reads_the_same_calibration_blocks_as_i2cdump():
    dump = run_sim([], ["i2cdump", "-y", "1", "0x77"])
    registers = i2cdump_registers(dump.stdout.decode())
    result, values = run_client([], CALIBRATION_BLOCKS)
    assert result.returncode == 0, result.stderr.decode()
    block1, block2, block3 = values[0]
    assert block1 == [registers[r] for r in range(0x8A, 0xA1)]
    assert block2 == [registers[r] for r in range(0xE1, 0xEF)]
    assert block3 == [registers[r] for r in range(0x00, 0x05)]
    assert any(block1) and any(block2)


def test_i2cset_writes_a_control_register_and_reads_it_back():
    result = run_sim([], ["i2cset", "-y", "-r", "1", "0x77", "0x72", "0x05"])
    assert result.returncode == 0, result.stderr.decode()
    assert "readback matched" in result.stdout.decode()


def smbus_pec(data):
    """The SMBus packet error code: CRC-8, polynomial x^8 + x^2 + x + 1, over the bytes on the wire."""
    crc = 0
    for byte in data:
        crc ^= byte
        for _ in range(8):
            crc = (crc << 1 ^ 0x07 if crc & 0x80 else crc << 1) & 0xFF
    return crc


WRITE, READ = 0x77 << 1, 0x77 << 1 | 1


def test_i2cset_with_pec_sends_the_packet_error_code(tmp_path):
    trace = tmp_path / "trace"
    result = run_sim(["--trace", str(trace)], ["i2cset", "-y", "1", "0x77", "0x5a", "0x42", "bp"])
    assert result.returncode == 0, result.stderr.decode()
    lines = trace_lines(trace)
    assert "ioctl I2C_PEC 1 -> 0" in lines
    assert f"write 0x77 5a 42 {smbus_pec([WRITE, 0x5A, 0x42]):02x} -> 3" in lines


def test_i2cget_with_pec_checks_the_code_the_chip_sends(tmp_path):
    # The BME68x computes no PEC: the byte after the register comes in its place, and seldom matches.
    trace = tmp_path / "trace"
    result = run_sim(["--trace", str(trace)], ["i2cget", "-y", "1", "0x77", "0xd0", "bp"])
    assert result.returncode != 0
    assert "Read failed" in result.stderr.decode()
    assert trace_lines(trace)[-3:] == [
        "write 0x77 d0 -> 1",
        "read 0x77 2 61 00 -> 2",  # the identity, then register 0xd1 where the PEC belongs
        "ioctl I2C_SMBUS read byte_data 0xd0 -> -1 EBADMSG",
    ]


def test_smbus2_with_pec_reads_a_register_whose_neighbour_holds_its_code():
    # res_heat_1 set to the PEC of reading 0x42 from res_heat_0, so the check passes.
    pec = smbus_pec([WRITE, 0x5A, READ, 0x42])
    code = f"""
from smbus2 import SMBus
bus = SMBus(DEVICE)
bus.write_i2c_block_data(0x77, 0x5A, [0x42, 0x5B, {pec}])
bus.pec = True
report(attempt(bus.read_byte_data, 0x77, 0x5A))
report(attempt(bus.read_byte_data, 0x77, 0x5B))
"""
    result, values = run_client([], code)
    assert result.returncode == 0, result.stderr.decode()
    assert values == [0x42, "EBADMSG"]
