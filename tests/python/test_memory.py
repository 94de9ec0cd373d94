"""Memory: the reading path and set_timezone keep nothing per call, and valgrind's memcheck finds no error
and no lost block in the console or the module.

Growth bound: at most 2 pages of resident memory over 300 readings and over 10,000 time-zone changes,
measured after a warm-up. Python's own allocator may touch a page or two on its own; a leak cannot hide
under that: one result list of get_data kept per reading is some 300 bytes, 300 readings about 22 pages;
the smallest heap block (32 bytes with glibc's malloc) kept per set_timezone is 78 pages over 10,000.
A smaller leak per reading shows in the memcheck runs instead.
"""
import os
import re
import shutil
import sys

import pytest

from conftest import BUILD_DIR, CROSS_BUILD, run_python_under_sim, run_sim

CLOCK = ["--virtual-clock", "2023-05-17T12:03:09Z"]
SANITIZED = os.environ.get("TARVEL_SANITIZE") == "1"
GROWTH_BOUND_PAGES = 2
MEMCHECK = ["valgrind", "--error-exitcode=1", "--leak-check=full", "--num-callers=40"]

# Our own code in a memcheck stack: the module and the sources it is built from.
OWN_CODE = re.compile(r"tarvel\.abi3\.so|tarvel_module\.cpp|sensor\.cpp|transport\.cpp|pins\.cpp|"
                      r"\(bme68x/|compensation\.cpp|data_read\.cpp|device_init\.cpp|op_mode\.cpp|"
                      r"register_access\.cpp|measurement_settings\.cpp|heater_settings\.cpp")

GROWTH = """
import os, tarvel
def resident():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1])
tarvel.init("/dev/i2c-1", 0x77)
tarvel.forced_mode()
# The warm-up: the first reading, and the first measurement itself, touch some 46 pages once.
resident()
for _ in range(30):
    tarvel.get_data()
before = resident()
for _ in range(300):
    tarvel.get_data()
readings = resident() - before
zones = [("TZ=UTC0", "TZ=Asia/Tokyo", "TZ=Europe/Berlin")[i % 3] for i in range(10000)]
for zone in zones[:300]:
    tarvel.set_timezone(zone)
before = resident()
for zone in zones:
    tarvel.set_timezone(zone)
print(readings, resident() - before)
"""

MODULE_RUN = """
import tarvel
tarvel.init("/dev/i2c-1", 0x77)
tarvel.forced_mode()
for _ in range(3):
    print(tarvel.get_data())
for zone in ["TZ=UTC0", "TZ=Asia/Tokyo", "TZ"] * 5:
    tarvel.set_timezone(zone)
print(tarvel.get_data())
"""

not_with_sanitizers = pytest.mark.skipif(
    SANITIZED, reason="the sanitizers keep freed memory in quarantine and cannot run under valgrind")
native_only = pytest.mark.skipif(
    CROSS_BUILD, reason="the host's valgrind checks host programs only; the native build's run covers the code")


@not_with_sanitizers
def test_readings_and_time_zone_changes_grow_the_process_by_nothing_measurable():
    result = run_python_under_sim(CLOCK, GROWTH, timeout=120)
    assert result.returncode == 0, result.stderr.decode()
    readings, zones = (int(v) for v in result.stdout.split())
    print(f"resident growth in pages: 300 get_data {readings}, 10000 set_timezone {zones}")
    assert readings <= GROWTH_BOUND_PAGES
    assert zones <= GROWTH_BOUND_PAGES


# A leak's first line counts its bytes and blocks and numbers its loss record among all of the run's: the
# same leak in another run of the interpreter has other numbers, the same kind and the same stack.
LEAK = re.compile(r"^[\d,]+ (?:\([\d,]+ direct, [\d,]+ indirect\) )?bytes in [\d,]+ blocks are (.*) in loss record ")


def memcheck_errors(log):
    """(kind, first three functions) of every error block in a memcheck log, and the blocks themselves."""
    errors = []
    lines = log.splitlines()
    for i, line in enumerate(lines):
        body = re.sub(r"^==\d+== ", "", line)
        previous = re.sub(r"^==\d+== ", "", lines[i - 1]) if i else ""
        if previous.strip() or not body or body.startswith(" ") or i + 1 >= len(lines):
            continue
        frames = []
        for frame in lines[i + 1:]:
            match = re.match(r"^==\d+==    (?:at|by) 0x[0-9A-F]+: (.*)$", frame)
            if not match:
                break
            frames.append(match.group(1))
        if frames:
            functions = tuple(f.split(" ")[0] for f in frames[:3])
            leak = LEAK.match(body)
            errors.append(((leak.group(1) if leak else body, functions), "\n".join([body, *frames])))
    return errors


def leak_summary(log):
    return {kind: int(size.replace(",", ""))
            for kind, size in re.findall(r"(definitely|indirectly) lost: ([\d,]+) bytes", log)}


@not_with_sanitizers
@native_only
@pytest.mark.parametrize("sim_args, readings, status", [
    ([], 300, 0),                   # the whole run, closing included
    (["--vanish-after", "2"], 2, 255),  # the device goes away: the failure path
])
def test_the_console_is_clean_under_memcheck(sim_args, readings, status):
    assert shutil.which("valgrind"), "valgrind is missing (scripts/setup installs it)"
    result = run_sim([*CLOCK, *sim_args], [*MEMCHECK, str(BUILD_DIR / "tarvel_console")], input=b"1\n",
                     timeout=300)
    log = result.stderr.decode()
    assert result.returncode == status, log
    assert "ERROR SUMMARY: 0 errors from 0 contexts" in log, log
    assert leak_summary(log) in ({}, {"definitely": 0, "indirectly": 0}), log
    assert len(re.findall(rb" Nr \d+, ", result.stdout)) == readings


@not_with_sanitizers
@native_only
def test_the_module_is_clean_under_memcheck():
    assert shutil.which("valgrind"), "valgrind is missing (scripts/setup installs it)"
    # The interpreter alone, importing a module that holds nothing, made as the tarvel module is (Python 3.13
    # loses the file name of every such module it loads): its errors are not the module's.
    env = {"PYTHONMALLOC": "malloc"}
    baseline = run_sim(CLOCK, [*MEMCHECK, "--errors-for-leak-kinds=definite", sys.executable, "-c",
                               "import tarvel_memcheck_baseline"], env=env, timeout=300)
    baseline_errors = {key for key, _ in memcheck_errors(baseline.stderr.decode())}
    baseline_lost = leak_summary(baseline.stderr.decode())

    result = run_sim(CLOCK, [*MEMCHECK, "--errors-for-leak-kinds=definite", sys.executable, "-c",
                             MODULE_RUN], env=env, timeout=300)
    log = result.stderr.decode()
    assert len(result.stdout.decode().splitlines()) == 4, log
    # The module's types (Sensor, Reading, SensorError) are made once at import and live as long as the
    # interpreter, which points at a type, and at what the type holds of its own, from inside their
    # allocations: memcheck can call those only possibly lost, and which of the interpreter's own blocks
    # it calls so depends on what is alive at the end. A block lost for certain, or any other error, counts.
    errors = [(key, block) for key, block in memcheck_errors(log) if key[0] != "possibly lost"]
    # Python 3.13 loses the name under which an object is added to a module, where nothing else holds
    # that name: the baseline module adds objects as this one does, and meets the same loss by the same
    # first calls, which is the interpreter's.
    ours = [block for key, block in errors if OWN_CODE.search(block) and key not in baseline_errors]
    assert not ours, "\n\n".join(ours)
    new = [block for key, block in errors if key not in baseline_errors]
    assert not new, "\n\n".join(new)
    # Nothing lost at all where the interpreter alone loses nothing; Python 3.13 loses blocks of its own at
    # start-up and for each program it compiles, and those are the baseline's kinds and stacks above.
    lost = leak_summary(log)
    assert lost["indirectly"] == 0, log
    if baseline_lost == {"definitely": 0, "indirectly": 0}:
        assert lost["definitely"] == 0, log
