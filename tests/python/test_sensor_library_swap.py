"""The sensor library can be swapped by naming another source folder: nothing else in the tree changes.

The stand-in here is a copy of the project's own library in a bare folder, laid out like the vendor's
(headers and sources side by side, no build description), so the build has to take everything from it.
"""
import json
import pathlib
import shutil
import subprocess
import sys

import pytest

from conftest import BUILD_DIR, CROSS_BUILD, run_python_under_sim

pytestmark = pytest.mark.skipif(CROSS_BUILD, reason="it configures and builds with the host's tools: a native test")

SOURCE_DIR = pathlib.Path(__file__).resolve().parents[2]
CMAKE = pathlib.Path(sys.executable).parent / "cmake"
# The build without the tests, with the ninja of .venv, as a fresh machine has none on its PATH; the module
# for the interpreter that runs these tests.
CONFIGURE = [str(CMAKE), "-S", str(SOURCE_DIR), "--preset", "demo", f"-DPython_EXECUTABLE={sys.executable}"]

READ_ONCE = """
import json, tarvel
tarvel.init("/dev/i2c-1", 0x77)
tarvel.forced_mode()
print(json.dumps([tarvel.__file__, tarvel.get_data()]))
"""


def build_with_library_from(folder, build):
    configure = subprocess.run(
        CONFIGURE + ["-B", str(build), f"-DTARVEL_BME68X_DIR={folder}"], capture_output=True, text=True)
    assert configure.returncode == 0, configure.stderr
    built = subprocess.run([str(CMAKE), "--build", str(build), "--target", "tarvel", "tarvel_console"],
                           capture_output=True, text=True)
    assert built.returncode == 0, built.stdout + built.stderr
    return configure.stdout


def test_a_library_from_another_folder_builds_both_deliverables_and_reads_the_same():
    foreign = BUILD_DIR / "swap" / "sensor-library"
    shutil.rmtree(foreign, ignore_errors=True)
    foreign.mkdir(parents=True)
    for source in (SOURCE_DIR / "bme68x").iterdir():
        if source.suffix in (".h", ".cpp"):
            shutil.copy(source, foreign)
    build = BUILD_DIR / "swap" / "build"

    configure_output = build_with_library_from(foreign, build)

    assert f"tarvel: sensor library: the sources in {foreign}" in configure_output
    assert (build / "tarvel_console").exists()
    clock = ["--virtual-clock", "2023-05-17T12:03:09Z"]
    swapped = run_python_under_sim(clock, READ_ONCE, env={"PYTHONPATH": str(build)})
    own = run_python_under_sim(clock, READ_ONCE)
    assert swapped.returncode == 0 and own.returncode == 0, swapped.stderr + own.stderr
    swapped_file, swapped_reading = json.loads(swapped.stdout.decode().splitlines()[-1])
    own_file, own_reading = json.loads(own.stdout.decode().splitlines()[-1])
    assert pathlib.Path(swapped_file).parent == build
    assert pathlib.Path(own_file).parent == BUILD_DIR
    assert swapped_reading == own_reading


def test_a_folder_without_the_library_is_refused_at_configure_time(tmp_path):
    configure = subprocess.run(
        CONFIGURE + ["-B", str(tmp_path / "build"), f"-DTARVEL_BME68X_DIR={tmp_path}"], capture_output=True, text=True)
    assert configure.returncode != 0
    # CMake wraps its messages; compare the words.
    assert f"TARVEL_BME68X_DIR={tmp_path} holds no bme68x.h and bme68x.c" in " ".join(configure.stderr.split())
