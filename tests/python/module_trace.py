"""Reading the simulator's trace of the module's bus traffic, and the sensor library's temperature
compensation redone in single precision, to check a reading against the raw bytes on the wire."""
import struct


def parse_trace(text):
    """Each line as (kind, fields): ('write', [address, bytes...]) or ('read', [address, asked, bytes...])."""
    lines = []
    for line in text.splitlines():
        head, _, result = line.partition(" -> ")
        _pid, head = head.split(" ", 1)
        kind, *fields = head.split()
        lines.append((kind, fields, result))
    return lines


def register_reads(lines, address="0x77"):
    """Register reads as the transport makes them: a one-byte address write, then a read: {reg: [bytes...]}
    for the last read of each register."""
    reads = {}
    for (kind, fields, _), (next_kind, next_fields, _) in zip(lines, lines[1:]):
        if kind == "write" and len(fields) == 2 and fields[0] == address and next_kind == "read":
            reads[int(fields[1], 16)] = [int(b, 16) for b in next_fields[2:]]
    return reads


def f32(x):
    """x rounded to single precision; one rounding after each double operation equals the float operation."""
    return struct.unpack("f", struct.pack("f", x))[0]


def compensated_temperature(calib_8a, calib_e1, field):
    """The library's float temperature (degrees Celsius) from the 0x8A and 0xE1 calibration blocks and the
    17-byte field block starting at 0x1D."""
    par_t1 = calib_e1[8] | calib_e1[9] << 8
    par_t2 = struct.unpack("<h", bytes(calib_8a[0:2]))[0]
    par_t3 = struct.unpack("b", bytes(calib_8a[2:3]))[0]
    adc_t = field[5] * 4096 + field[6] * 16 + (field[7] >> 4)
    a = f32(f32(adc_t / 16384.0) - f32(par_t1 / 1024.0))
    var1 = f32(a * par_t2)
    b = f32(f32(adc_t / 131072.0) - f32(par_t1 / 8192.0))
    var2 = f32(f32(b * b) * f32(par_t3 * 16.0))
    t_fine = f32(var1 + var2)
    return f32(t_fine / 5120.0)
