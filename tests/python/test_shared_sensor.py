"""Several programs, forked children and threads on one sensor: each takes its turn on the chip for a whole
bus sequence, so that nobody's messages land inside another's, and every reading is the one a program alone
would get."""
import json
import pathlib
import subprocess
import sys

import pytest

from conftest import BUILD_DIR, run_python_under_sim, sanitizer_env, sim_env, trace_lines

HERE = pathlib.Path(__file__).resolve().parent

# The programs run under one tarvel-sim, started by a driver that is the run's command, so they share
# the run's chip. Each prints one JSON line: its readings' measured values and status.
PROGRAM = """
import json, sys, tarvel
steps = sys.argv[1:]
readings = []
for step in steps:
    if step == "init":
        tarvel.init("/dev/i2c-1", 0x77)
    elif step == "forced_mode":
        tarvel.forced_mode()
    elif step == "get_data":
        readings.append(tarvel.get_data()[6:])
    elif step == "ready":
        print("ready", flush=True)
        sys.stdin.readline()
    elif step.startswith("sleep"):
        import time
        time.sleep(float(step[5:]))
print(json.dumps(readings), flush=True)
"""

DRIVER = """
import json, subprocess, sys
PROGRAM = %r
plans = json.loads(sys.argv[1])
children = [subprocess.Popen([sys.executable, "-c", PROGRAM, *plan], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, text=True) for plan in plans]
for child, plan in zip(children, plans):
    if "ready" in plan:
        assert child.stdout.readline() == "ready\\n"
for child, plan in zip(children, plans):
    if "ready" in plan:
        child.stdin.write("go\\n")
        child.stdin.flush()
results = []
for child in children:
    out, _ = child.communicate()
    lines = out.splitlines()
    results.append([child.returncode, json.loads(lines[-1]) if lines else None])
print(json.dumps(results))
""" % PROGRAM


def run_together(plans, sim_args=(), timeout=120):
    """Runs one program per plan under one simulator run; the programs whose plan has "ready" are let go at
    the same moment. Returns, for each, its exit status and its readings, and the run's standard error."""
    argv = [str(BUILD_DIR / "tarvel-sim"), *sim_args, "--", sys.executable, "-c", DRIVER, json.dumps(plans)]
    result = subprocess.run(argv, capture_output=True, text=True, env=sanitizer_env(argv[3:], sim_env()),
                            timeout=timeout)
    assert result.returncode == 0, result.stderr
    return json.loads(result.stdout.splitlines()[-1]), result.stderr


@pytest.fixture(scope="module")
def lone_reading():
    """What a program alone on the chip reads: the values every shared reading must equal."""
    [[status, readings]], _ = run_together([["init", "forced_mode", "get_data"]])
    assert status == 0
    return readings[0]


def readings_of(results):
    return [reading for _, readings in results for reading in readings]


# A second program's calls, let go at an offset into the first one's readings (each about 146 ms: the
# trigger, 142.6 ms of conversion and heating, the read). Before the sensor was shared in turns, an init
# inside the wait ended the first with "no new data", one before a trigger gave it the chip's reset
# settings, and one between a register's address and its read gave it another register's bytes.
SECOND = {
    "init": ["init"],
    "init_and_settings": ["init", "forced_mode"],
    "reading": ["get_data"],
    "init_settings_reading": ["init", "forced_mode", "get_data"],
}


@pytest.mark.parametrize("offset_ms", [0, 30, 100, 141])
@pytest.mark.parametrize("second", SECOND)
def test_a_second_program_inside_the_first_ones_readings(lone_reading, second, offset_ms):
    first = ["init", "forced_mode", "ready", "get_data", "get_data", "get_data"]
    # A program that only reads has set the chip up before the other's readings begin.
    prepare = ["init", "forced_mode"] if second == "reading" else []
    other = [*prepare, "ready", "sleep%g" % (offset_ms / 1000), *SECOND[second]]
    results, stderr = run_together([first, other])
    assert [status for status, _ in results] == [0, 0], stderr
    assert len(results[0][1]) == 3
    assert readings_of(results) == [lone_reading] * (3 + SECOND[second].count("get_data"))


def test_five_programs_one_of_them_setting_up_in_a_loop(lone_reading):
    """Five programs started 40 ms apart on one chip: four read back to back while the fifth resets the
    chip again and again; every program ends well and every reading is a lone program's."""
    reader = ["init", "forced_mode", *["get_data"] * 6]
    resetter = ["init"] * 20
    plans = [["sleep%g" % (0.04 * i), *plan] for i, plan in enumerate([reader, reader, resetter, reader, reader])]
    results, stderr = run_together(plans)
    assert [status for status, _ in results] == [0] * 5, stderr
    assert readings_of(results) == [lone_reading] * 24


FORKED = """
import json, os, sys, tarvel
tarvel.init("/dev/i2c-1", 0x77)
tarvel.forced_mode()
pipes = []
for _ in range(4):
    r, w = os.pipe()
    if os.fork() == 0:
        os.close(r)
        readings = [tarvel.get_data()[6:] for _ in range(3)]
        os.write(w, json.dumps(readings).encode())
        os._exit(0)
    os.close(w)
    pipes.append(r)
readings = [tarvel.get_data()[6:] for _ in range(3)]
for r in pipes:
    readings += json.loads(os.read(r, 65536))
statuses = [os.waitstatus_to_exitcode(os.wait()[1]) for _ in pipes]
print(json.dumps([statuses, readings]))
"""


def test_children_forked_after_init_take_turns(lone_reading):
    """Children forked after init share its descriptor of the bus, but each takes its turns on a descriptor
    of its own: none reads inside another's reading."""
    result = run_python_under_sim([], FORKED, timeout=120)
    assert result.returncode == 0, result.stderr.decode()
    statuses, readings = json.loads(result.stdout.decode().splitlines()[-1])
    assert statuses == [0] * 4
    assert readings == [lone_reading] * 15


THREADS = """
import json, threading, time, tarvel
tarvel.init("/dev/i2c-1", 0x77)
tarvel.forced_mode()
ticks = []
stop = threading.Event()
def ticker():
    while not stop.is_set():
        time.sleep(0.001)
        ticks.append(time.monotonic())
threading.Thread(target=ticker).start()
start = time.monotonic()
reading = tarvel.get_data()[6:]
end = time.monotonic()
stop.set()
inside = [t for t in ticks if start + 0.02 < t < end - 0.02]
readers = []
readings = []
for _ in range(4):
    readers.append(threading.Thread(target=lambda: readings.extend(tarvel.get_data()[6:] for _ in range(3))))
for t in readers:
    t.start()
for t in readers:
    t.join()
print(json.dumps([len(inside), reading, readings]))
"""


def test_other_threads_run_while_a_reading_waits(lone_reading):
    """The interpreter lock is let go while the sensor works: another thread keeps ticking in the middle of
    a reading, and threads that read at the same time each get whole readings."""
    result = run_python_under_sim([], THREADS, timeout=120)
    assert result.returncode == 0, result.stderr.decode()
    inside, reading, readings = json.loads(result.stdout.decode().splitlines()[-1])
    assert inside > 0
    assert reading == lone_reading
    assert readings == [lone_reading] * 12


def test_a_failure_keeps_its_line_and_status_while_another_thread_runs():
    code = """
import threading, time, tarvel
def tick():
    while True:
        time.sleep(0.001)
threading.Thread(target=tick, daemon=True).start()
tarvel.init("/dev/i2c-1", 0x77)
tarvel.forced_mode()
tarvel.get_data()
print("returned")
"""
    result = run_python_under_sim(["--never-ready"], code, timeout=60)
    assert result.returncode == 255
    assert result.stderr.decode() == "bme68x_get_data: no new data\n"
    assert result.stdout == b""


def test_a_program_alone_sends_the_messages_it_always_sent(tmp_path):
    """Alone on its sensor, a program's bus traffic is what it was before programs took turns: set-up,
    settings and three readings of 11 messages each, byte for byte."""
    trace = tmp_path / "trace"
    code = "import tarvel\ntarvel.init('/dev/i2c-1', 0x77)\ntarvel.forced_mode()\n" \
           "for _ in range(3): tarvel.get_data()\n"
    result = run_python_under_sim(["--virtual-clock", "0", "--trace", str(trace)], code)
    assert result.returncode == 0, result.stderr.decode()
    assert trace_lines(trace) == (HERE / "data" / "lone_program.trace").read_text().splitlines()


HOLDER = """
import fcntl, os, struct, sys
fd = os.open("/dev/i2c-1", os.O_RDWR)
# struct flock of the byte at the sensor's address, as F_OFD_SETLK takes it (l_pid 0).
lock = struct.pack("hhqqi", fcntl.F_WRLCK, os.SEEK_SET, 0x77, 1, 0)
fcntl.fcntl(fd, 37, lock)
print("held", flush=True)
sys.stdin.read()
"""

STOPPED_HOLDER = """
import subprocess, sys
holder = subprocess.Popen([sys.executable, "-c", %r], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
assert holder.stdout.readline() == b"held\\n"
reader = subprocess.run([sys.executable, "-c", "import tarvel; tarvel.init('/dev/i2c-1', 0x77)"])
holder.stdin.close()
holder.wait()
sys.exit(reader.returncode)
""" % HOLDER


def test_a_program_that_never_gives_the_sensor_back_is_named():
    """Another program holds the sensor and never lets it go (stopped, hung): after 10 s the step ends with
    one line that names the device and the address."""
    result = run_python_under_sim([], STOPPED_HOLDER, timeout=60)
    assert result.returncode == 255
    assert result.stderr.decode() == ("initialize BME68X: no turn on the sensor at 0x77 on /dev/i2c-1 in 10 s: "
                                      "another program has held it all that time\n")


FORK_WHILE_WAITING = """
import os, subprocess, sys, threading, time, tarvel
s = tarvel.Sensor()
holder = subprocess.Popen([sys.executable, "-c", %r], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
assert holder.stdout.readline() == b"held\\n"
reading = []
waiter = threading.Thread(target=lambda: reading.append(s.read().new_data))
waiter.start()
time.sleep(0.2)
# The holder lets the sensor go only after the fork: a fork that waited for the reading would wait forever.
child = os.fork()
if child == 0:
    os._exit(0)
os.waitpid(child, 0)
holder.stdin.close()
holder.wait()
waiter.join()
# A child forked after set-up reads through the parent's object, on a lock of its own.
child = os.fork()
if child == 0:
    os._exit(0 if s.read().new_data else 3)
_, status = os.waitpid(child, 0)
print(reading, os.waitstatus_to_exitcode(status), s.read().new_data)
""" % HOLDER


def test_a_fork_does_not_wait_for_a_reading_and_the_child_reads():
    result = run_python_under_sim([], FORK_WHILE_WAITING, timeout=60)
    assert result.returncode == 0, result.stderr.decode()
    assert result.stdout == b"[True] 0 True\n"


INTERRUPTED_WAIT = """
import os, signal, subprocess, sys, threading, tarvel
{opening}
holder = subprocess.Popen([sys.executable, "-c", %r], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
assert holder.stdout.readline() == b"held\\n"
threading.Timer(0.3, os.kill, (os.getpid(), signal.SIGINT)).start()
try:
    {reading}
except KeyboardInterrupt:
    print("interrupted")
holder.stdin.close()
holder.wait()
{reading}
print("read again")
""" % HOLDER


@pytest.mark.parametrize("opening, reading", [
    ("tarvel.init('/dev/i2c-1', 0x77); tarvel.forced_mode()", "tarvel.get_data()"),
    ("s = tarvel.Sensor()", "s.read()"),
])
def test_ctrl_c_while_waiting_for_a_turn_raises_keyboard_interrupt(opening, reading):
    """Another program keeps the sensor; Ctrl-C reaches the waiting call as KeyboardInterrupt long before
    the wait's limit, and the program reads once the sensor is free."""
    code = INTERRUPTED_WAIT.format(opening=opening, reading=reading)
    result = run_python_under_sim([], code, timeout=60)
    assert result.returncode == 0, result.stderr.decode()
    assert result.stdout == b"interrupted\nread again\n"
