"""The module's result list for a reading whose values are fixed by a scripted sensor library: the
single-precision values arrive widened to double and unscaled, the status byte unsigned."""
import json
import struct

from conftest import BUILD_DIR, run_python_under_sim


def float32(x):
    return struct.unpack("f", struct.pack("f", x))[0]


def test_single_precision_values_arrive_widened():
    result = run_python_under_sim(
        ["--virtual-clock", "2023-07-01T21:59:59Z"],
        'import json, tarvel; tarvel.init("/dev/i2c-1", 0x77); tarvel.forced_mode();'
        'print(json.dumps(tarvel.get_data()))',
        env={"PYTHONPATH": str(BUILD_DIR / "scripted_library")},
    )
    assert result.returncode == 0, result.stderr.decode()
    reading = json.loads(result.stdout)
    # Berlin's summer time is UTC+2.
    assert reading[:6] == [2023, 7, 1, 23, 59, 59]
    assert reading[6] == 23.450000762939453
    assert reading[6:10] == [float32(23.45), float32(100852.31), 100.0, float32(1.0e-3)]
    assert reading[10] == 0xF0
