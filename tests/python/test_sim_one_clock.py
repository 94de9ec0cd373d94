"""One virtual time for every process and thread of a run: sleeps at the same time overlap, a timed wait
ends at its own deadline whatever another process sleeps, a thread that runs holds the clock still, and
programs that share the sensor beside a long sleeper keep their turns and their time stamps."""
import datetime
import json
import sys

import pytest

from conftest import CROSS_BUILD, program, run_sim

INSTANT = 1710050400  # 2024-03-10T06:00:00Z
CLOCK = ["--virtual-clock", str(INSTANT)]
# Each read of the virtual clock moves it on by a microsecond: a measured span may exceed its length by
# the reads made meanwhile, never by more than this (an interpreter under emulation, Python 3.13 on
# arm64, made just over 10,000 reads in one of these runs).
READS = 0.05

# The run's command: starts every program of the plan at once, each [argv, forever], waits for those that
# end by themselves, then stops the others. Prints how far its monotonic clock moved meanwhile, and for
# each program that ended its output, error output and status.
DRIVER = """
import json, subprocess, sys, time
plan = json.loads(sys.argv[1])
m0 = time.monotonic()
started = [(subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True), forever)
           for argv, forever in plan]
ended = [[*child.communicate(), child.returncode] for child, forever in started if not forever]
m1 = time.monotonic()
for child, forever in started:
    if forever:
        child.kill()
        child.communicate()
print(json.dumps({"moved": m1 - m0, "ended": ended}))
"""


def run_plan(plan, sim_args=(), timeout=120):
    """Runs the plan's programs side by side under one simulator run on the virtual clock."""
    result = run_sim([*CLOCK, *sim_args], [sys.executable, "-c", DRIVER, json.dumps(plan)], timeout=timeout)
    assert result.returncode == 0, result.stderr.decode()
    return json.loads(result.stdout.decode().splitlines()[-1])


def python(code, *args):
    return [sys.executable, "-c", code, *map(str, args)]


# A program that sleeps, each "KIND:SECONDS[:TIMES]" of its arguments in a thread of its own (one in its
# main thread), TIMES sleeps one after the other (one by default), and prints how long each thread slept on
# its own monotonic clock.
SLEEPER = """
import json, select, sys, threading, time
KINDS = {"time.sleep": time.sleep, "select": lambda s: select.select([], [], [], s),
         "poll": lambda s: select.poll().poll(s * 1000)}
lasted = {}
def sleep(i, kind, seconds, times=1):
    m0 = time.monotonic()
    for _ in range(int(times)):
        KINDS[kind](float(seconds))
    lasted[i] = time.monotonic() - m0
sleeps = [(i, *arg.split(":")) for i, arg in enumerate(sys.argv[1:])]
if len(sleeps) == 1:
    sleep(*sleeps[0])
else:
    threads = [threading.Thread(target=sleep, args=s) for s in sleeps]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
print(json.dumps([lasted[i] for i, *_ in sleeps]))
"""
# A shell's sleeps (the sleep program's), with the calendar clock read before and after, as date reads it.
SHELL = "date +%s.%N; {}; date +%s.%N"


def sleeper(*sleeps):
    def lasting(kind, seconds, times=1):
        return float(seconds) * int(times)

    return {"argv": python(SLEEPER, *sleeps), "lasted": [lasting(*s.split(":")) for s in sleeps]}


def shell(script, lasted):
    return {"argv": ["sh", "-c", SHELL.format(script)], "lasted": [lasted]}


# The programs, started together, and how far the clock must move: as far as the longest sleep, for sleeps
# that all go on at the same time, not their sum.
OVERLAPPING = {
    "two processes": ([sleeper("time.sleep:60"), sleeper("time.sleep:60")], 60),
    "two processes, each six sleeps of 10 s": ([sleeper("time.sleep:10:6"), sleeper("time.sleep:10:6")], 60),
    "ten processes": ([sleeper("time.sleep:60") for _ in range(10)], 60),
    "four threads of one process": ([sleeper(*["time.sleep:60"] * 4)], 60),
    "a shell's background sleeps": ([shell("sleep 60 & sleep 60 & wait", 60)], 60),
    "select and poll on no descriptor": ([sleeper("select:60"), sleeper("poll:60"), sleeper("time.sleep:60")], 60),
    "10, 20 and 30 s": ([sleeper("time.sleep:10"), sleeper("select:20"), sleeper("poll:30")], 30),
    "a shell's 20 s beside threads' 10 and 30 s": ([shell("sleep 20", 20), sleeper("poll:10", "time.sleep:30")], 30),
}


def lasted_of(program, stdout):
    """How long each of a program's sleeps lasted on its own clock."""
    if program["argv"][0] == "sh":
        before, after = map(float, stdout.split())
        return [after - before]
    return json.loads(stdout)


# A cross build's root brings the target's shell but not its sleep and date: this machine's would run,
# which the target's library is not preloaded into.
@pytest.mark.parametrize("case", [
    pytest.param(case, marks=pytest.mark.skipif(
        CROSS_BUILD and any(p["argv"][0] == "sh" for p in programs),
        reason="sleep and date of this machine, not of the cross build's CPU"))
    for case, (programs, _) in OVERLAPPING.items()
])
def test_sleeps_at_the_same_time_overlap(case):
    programs, moved = OVERLAPPING[case]
    run = run_plan([[p["argv"], False] for p in programs])
    assert [status for _, _, status in run["ended"]] == [0] * len(programs), run["ended"]
    assert moved <= run["moved"] < moved + READS
    for p, (stdout, _, _) in zip(programs, run["ended"]):
        for lasted, length in zip(lasted_of(p, stdout), p["lasted"], strict=True):
            assert length <= lasted < length + READS, (p, lasted)


# A program that reads the sensor COUNT times through a tarvel.Sensor, sleeping PAUSE seconds between
# readings, and prints each reading's time stamp (Unix seconds), temperature and new-data bit.
READER = """
import json, sys, time, tarvel
count, pause = int(sys.argv[1]), float(sys.argv[2])
sensor = tarvel.Sensor()
readings = []
for i in range(count):
    if i:
        time.sleep(pause)
    r = sensor.read()
    readings.append([r.time.timestamp(), r.temperature, r.new_data])
print(json.dumps(readings))
"""
# A program that sleeps and sleeps, until it is stopped.
SLEEPS_ON = """
import sys, time
while True:
    for seconds in sys.argv[1:]:
        time.sleep(float(seconds))
"""


def test_readers_back_to_back_keep_their_turns_beside_a_long_sleeper():
    # A wait for the sensor's turn gives up after 10 s without a turn, which a sleep beside it must not cut.
    readers = [python(READER, 200, 0), python(READER, 200, 0)]
    run = run_plan([[python(SLEEPS_ON, 60), True]] + [[argv, False] for argv in readers])
    for stdout, stderr, status in run["ended"]:
        assert "no turn on the sensor" not in stderr
        assert status == 0, stderr
        readings = json.loads(stdout)
        assert len(readings) == 200
        assert all(new_data for _, _, new_data in readings)
        # Back to back, a reader's readings are the two readers' turns apart (about 146 ms each), with a
        # step of the wait for its turn: the sleeper's minutes pass only while both readers wait too.
        gaps = [later - earlier for (earlier, _, _), (later, _, _) in zip(readings, readings[1:])]
        assert 0 < min(gaps) and max(gaps) < 0.5, max(gaps)


def test_a_reading_a_minute_beside_the_logger_every_minute(tmp_path):
    count = 300
    log = tmp_path / "readings.csv"
    logger = [*program("log_csv"), str(log), "--interval", "60", "--count", str(count), "--timezone", "UTC"]
    run = run_plan([[python(READER, count, 60), False], [logger, False]])
    (stdout, stderr, status), (_, log_stderr, log_status) = run["ended"]
    assert (status, log_status) == (0, 0), stderr + log_stderr
    stamps = [stamp for stamp, _, new_data in json.loads(stdout) if new_data]
    assert len(stamps) == count
    # A minute's sleep, then the reading: its measurement, and a turn the logger may have had first.
    gaps = [later - earlier for earlier, later in zip(stamps, stamps[1:])]
    assert 60 < min(gaps) and max(gaps) < 60.5, (min(gaps), max(gaps))
    rows = log.read_text().splitlines()[1:]
    logged = [datetime.datetime.fromisoformat(row.split(",")[0]).replace(tzinfo=datetime.timezone.utc).timestamp()
              for row in rows]
    assert len(logged) == count
    # Every slot of the logger's minute grid has its row, stamped to the second, from the run's start on:
    # the two programs read side by side, and their minutes pass together.
    assert INSTANT <= logged[0] <= INSTANT + 1
    assert all(abs(t - logged[0] - 60 * i) <= 1 for i, t in enumerate(logged))
    assert run["moved"] < count * 60.5


READINGS = 300
PAUSE = 7
# The readings' sleeps and their measurements (about 146 ms each) end well before this, on the clock.
SPAN = READINGS * (PAUSE + 0.5)
# A temperature that rises and falls by 10 degrees every 10 minutes, 60 degrees an hour, for longer than
# the readings go on: (seconds from the run's start, degrees).
RAMPS = [(600 * i, 20 if i % 2 == 0 else 30) for i in range(int(SPAN) // 600 + 2)]


def scenario_at(t):
    for (t0, v0), (t1, v1) in zip(RAMPS, RAMPS[1:]):
        if t0 <= t <= t1:
            return v0 + (v1 - v0) * (t - t0) / (t1 - t0)
    raise AssertionError(f"{t} s is past the scenario's end")


def stamp_errors(tmp_path, beside):
    """How far each reading's temperature lies from the scenario's at its time stamp, read alone or beside
    the programs given."""
    scenario = tmp_path / "ramps.csv"
    scenario.write_text("time,temperature\n" + "".join(f"{t},{v}\n" for t, v in RAMPS))
    plan = [[argv, True] for argv in beside] + [[python(READER, READINGS, PAUSE), False]]
    run = run_plan(plan, ["--scenario", str(scenario)])
    [(stdout, stderr, status)] = run["ended"]
    assert status == 0, stderr
    readings = json.loads(stdout)
    assert len(readings) == READINGS
    # The reader's time is its own sleeps and readings: a sleep beside them adds nothing.
    assert INSTANT < readings[-1][0] < INSTANT + SPAN
    return [temperature - scenario_at(stamp - INSTANT) for stamp, temperature, _ in readings]


@pytest.fixture(scope="module")
def tolerance(tmp_path_factory):
    """How far a reading may lie from the scenario at its stamp, from a program alone: the ramp over the
    measurement, which is taken as it starts and stamped as it ends (about 0.15 s, 0.0025 degrees), the
    most any reading alone lies off, and once more the spread of those, the compensation's rounding."""
    errors = [abs(e) for e in stamp_errors(tmp_path_factory.mktemp("alone"), [])]
    return max(errors) + (max(errors) - min(errors))


@pytest.mark.parametrize("beside", [["15", "37"], ["1000"]], ids=["15 and 37 s", "1000 s"])
def test_time_stamps_follow_the_values_beside_a_long_sleeper(tmp_path, tolerance, beside):
    errors = stamp_errors(tmp_path, [python(SLEEPS_ON, *beside)])
    assert max(map(abs, errors)) <= tolerance


# A wait of 5 s on a pipe nobody writes, or on an event nobody sets, unless ENDER is "thread": then a
# thread of its own, after a sleep of 2 s, writes the pipe and sets the event. Prints whether the wait saw
# its event, and how long it lasted on the program's monotonic clock, from before the thread's sleep.
TIMED_WAIT = """
import json, os, select, sys, threading, time
kind, ender = sys.argv[1:]
r, w = os.pipe()
event = threading.Event()
poller = select.poll()
poller.register(r, select.POLLIN)
WAITS = {"Event.wait": lambda: event.wait(5), "select": lambda: bool(select.select([r], [], [], 5)[0]),
         "poll": lambda: bool(poller.poll(5000))}
def end():
    time.sleep(2)
    os.write(w, b"x")
    event.set()
m0 = time.monotonic()
if ender == "thread":
    threading.Thread(target=end).start()
ended = WAITS[kind]()
print(json.dumps([ended, time.monotonic() - m0]))
"""
WAIT_ENDS = {"no one": (False, 5), "thread": (True, 2)}


@pytest.mark.parametrize("ender", WAIT_ENDS)
@pytest.mark.parametrize("kind", ["Event.wait", "select", "poll"])
def test_a_timed_wait_ends_at_its_deadline_beside_a_long_sleeper(kind, ender):
    run = run_plan([[python(SLEEPS_ON, 1000), True], [python(TIMED_WAIT, kind, ender), False]])
    [(stdout, stderr, status)] = run["ended"]
    assert status == 0, stderr
    ended, waited = json.loads(stdout)
    seen, deadline = WAIT_ENDS[ender]
    assert ended is seen, waited
    assert deadline <= waited < deadline + READS
    # The sleeper's 1000 s had not come when the wait ended, so the run's clock had not got there either.
    assert deadline <= run["moved"] < deadline + READS


# Two sides that note what they do in one file, a line with each write: one sleeps a second, the other,
# once the first sleeps, runs for about 0.3 s of real time without a call to wait in or a clock to read.
# The role "processes" or "threads" starts them as two processes or two threads of one, and prints how far
# the clock moved.
HOLDING = """
import json, os, subprocess, sys, threading, time
role, events = sys.argv[1:3]
fd = os.open(events, os.O_WRONLY | os.O_APPEND | os.O_CREAT)
def note(what):
    os.write(fd, what.encode() + b"\\n")
def sleep_a_second(ready):
    note("sleeps")
    ready()
    time.sleep(1)
    note("wakes")
def run():
    note("runs")
    x = 0
    for i in range(6000000):
        x += i
    note("has run")
def itself(role):
    return [sys.executable, "-c", PROGRAM, role, events]
if role == "sleeper":
    sleep_a_second(lambda: print("asleep", flush=True))
elif role == "runner":
    run()
else:
    m0 = time.monotonic()
    if role == "threads":
        asleep = threading.Event()
        sleeper = threading.Thread(target=sleep_a_second, args=(asleep.set,))
        sleeper.start()
        asleep.wait()
        run()
        sleeper.join()
    else:
        sleeper = subprocess.Popen(itself("sleeper"), stdout=subprocess.PIPE, text=True)
        assert sleeper.stdout.readline() == "asleep\\n"
        subprocess.run(itself("runner"), check=True)
        assert sleeper.wait() == 0
    print(json.dumps(time.monotonic() - m0))
"""


@pytest.mark.parametrize("how", ["processes", "threads"])
def test_a_program_that_runs_holds_the_clock_still(tmp_path, how):
    events = tmp_path / "events"
    code = f"PROGRAM = {HOLDING!r}\n" + HOLDING
    result = run_sim(CLOCK, python(code, how, events))
    assert result.returncode == 0, result.stderr.decode()
    assert events.read_text().splitlines() == ["sleeps", "runs", "has run", "wakes"]
    assert 1 <= json.loads(result.stdout) < 1 + READS
