"""One virtual time for every process and thread of a run: sleeps at the same time overlap, a timed wait
ends at its own deadline whatever another process sleeps, a thread that runs holds the clock still, and
programs that share the sensor beside a long sleeper keep their turns and their time stamps."""
import datetime
import json
import sys

import pytest

from conftest import program, run_sim

INSTANT = 1710050400  # 2024-03-10T06:00:00Z
CLOCK = ["--virtual-clock", str(INSTANT)]
# Each read of the virtual clock moves it on by a microsecond: a measured span may exceed its length by
# the reads made meanwhile, never by more than this.
READS = 0.01

# The run's command: starts every program of the plan at once, each [argv, forever], waits for those that
# end by themselves, then stops the others. Prints how far its monotonic clock moved meanwhile, and for
# each program that ended its status, output and error output.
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


# A program that sleeps, each "KIND:SECONDS" of its arguments in a thread of its own (one in its main
# thread), and prints how long each sleep lasted on its own monotonic clock.
SLEEPER = """
import json, select, sys, threading, time
KINDS = {"time.sleep": time.sleep, "select": lambda s: select.select([], [], [], s),
         "poll": lambda s: select.poll().poll(s * 1000)}
lasted = {}
def sleep(i, kind, seconds):
    m0 = time.monotonic()
    KINDS[kind](seconds)
    lasted[i] = time.monotonic() - m0
sleeps = [(i, *arg.split(":")) for i, arg in enumerate(sys.argv[1:])]
sleeps = [(i, kind, float(seconds)) for i, kind, seconds in sleeps]
if len(sleeps) == 1:
    sleep(*sleeps[0])
else:
    threads = [threading.Thread(target=sleep, args=s) for s in sleeps]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
print(json.dumps([lasted[i] for i, _, _ in sleeps]))
"""
# A shell's sleeps (the sleep program's), with the calendar clock read before and after, as date reads it.
SHELL = "date +%s.%N; {}; date +%s.%N"


def sleeper(*sleeps):
    return {"argv": python(SLEEPER, *sleeps), "lasted": [float(s.split(":")[1]) for s in sleeps]}


def shell(script, lasted):
    return {"argv": ["sh", "-c", SHELL.format(script)], "lasted": [lasted]}


# The programs, started together, and how far the clock must move: as far as the longest sleep, for sleeps
# that all go on at the same time, not their sum.
OVERLAPPING = {
    "two processes": ([sleeper("time.sleep:60"), sleeper("time.sleep:60")], 60),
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


@pytest.mark.parametrize("case", OVERLAPPING)
def test_sleeps_at_the_same_time_overlap(case):
    programs, moved = OVERLAPPING[case]
    run = run_plan([[p["argv"], False] for p in programs])
    assert [status for _, _, status in run["ended"]] == [0] * len(programs), run["ended"]
    assert moved <= run["moved"] < moved + READS
    for p, (stdout, _, _) in zip(programs, run["ended"]):
        for lasted, length in zip(lasted_of(p, stdout), p["lasted"], strict=True):
            assert length <= lasted < length + READS, (p, lasted)
