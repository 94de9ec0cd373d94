"""A cross build (arm64, armhf) gives what the native build gives, to the last bit: a whole console run
byte for byte, and the module's readings in full precision, over a changing world with noise."""
import os
import pathlib
import subprocess

import pytest

from conftest import BUILD_DIR, run_python_under_sim, run_sim

NATIVE_BUILD_DIR = os.environ.get("TARVEL_NATIVE_BUILD_DIR")
NATIVE_PYTHON = os.environ.get("TARVEL_NATIVE_PYTHON")
pytestmark = pytest.mark.skipif(NATIVE_BUILD_DIR is None, reason="compares a cross build with the native one")

DAY = pathlib.Path(__file__).resolve().parents[2] / "examples" / "day_indoors.csv"
WORLD = ["--virtual-clock", "2023-05-17T12:03:09Z", "--scenario", str(DAY), "--noise", "7"]
READINGS = """
import tarvel
tarvel.init("/dev/i2c-1", 0x77)
tarvel.forced_mode()
for _ in range(50):
    print(repr(tarvel.get_data()))
"""


def native_run(command, **kwargs):
    """command under the native build's simulator, with the native module importable."""
    env = {k: v for k, v in os.environ.items() if not k.startswith("TARVEL_SIM_") and k != "LD_PRELOAD"}
    env["PYTHONPATH"] = NATIVE_BUILD_DIR
    return subprocess.run([os.path.join(NATIVE_BUILD_DIR, "tarvel-sim"), *WORLD, "--", *command],
                          capture_output=True, env=env, timeout=120, **kwargs)


def test_a_whole_console_run_is_byte_for_byte_the_native_one():
    native = native_run([os.path.join(NATIVE_BUILD_DIR, "tarvel_console")], input=b"1\n")
    cross = run_sim(WORLD, [str(BUILD_DIR / "tarvel_console")], input=b"1\n", timeout=300)
    assert native.returncode == 0 and cross.returncode == 0, cross.stderr.decode()
    assert native.stdout.count(b" Nr ") == 300
    assert cross.stdout == native.stdout


def test_the_modules_readings_are_bit_for_bit_the_native_ones():
    native = native_run([NATIVE_PYTHON, "-c", READINGS])
    cross = run_python_under_sim(WORLD, READINGS, timeout=300)
    assert native.returncode == 0 and cross.returncode == 0, cross.stderr.decode()
    assert len(native.stdout.splitlines()) == 50
    assert cross.stdout == native.stdout
