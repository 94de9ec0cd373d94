"""The virtual clock: a lone sleep or timed wait moves the clock on to its deadline; the calendar time starts
at the instant."""
import errno

import pytest

from conftest import BUILD_DIR, NARROW_TIME, run_python_under_sim, run_sim

INSTANT = 1684324989  # 2023-05-17T12:03:09Z


def run_json(sim_args, code):
    import json

    result = run_python_under_sim(sim_args, "import json, time\n" + code)
    assert result.returncode == 0, result.stderr.decode()
    return json.loads(result.stdout)


@pytest.mark.parametrize(
    "text, start",
    [
        ("2023-05-17T12:03:09Z", INSTANT),
        ("2023-05-17 12:03:09", INSTANT),
        ("2023-05-17T12:03:09.25Z", INSTANT + 0.25),
        ("1684324989", INSTANT),
        ("1684324989.5", INSTANT + 0.5),
        ("1970-01-01T00:00:00Z", 0),
        ("2024-02-29T23:59:59Z", 1709251199),
    ],
)
def test_the_clock_starts_at_the_instant(text, start):
    now = run_json(["--virtual-clock", text], "print(json.dumps(time.time()))")
    # Each read of the clock moves it on by a microsecond; the interpreter reads it as it starts.
    assert start <= now < start + 0.01


def test_sleeps_return_at_once_and_advance_every_clock():
    code = """
import ctypes, datetime
libc = ctypes.CDLL(None, use_errno=True)
t0, m0 = time.time(), time.monotonic()
time.sleep(100)
t1, m1 = time.time(), time.monotonic()
libc.sleep(20)
libc.usleep(250000)
request = (ctypes.c_long * 2)(3, 500000000)
libc.nanosleep(request, None)
t2 = time.time()
tv = (ctypes.c_long * 2)()
libc.gettimeofday(tv, None)
print(json.dumps({"slept": t1 - t0, "monotonic": m1 - m0, "libc": t2 - t1, "time": libc.time(None),
                  "gettimeofday": tv[0] + tv[1] / 1e6, "t2": t2,
                  "utc": datetime.datetime.now(datetime.timezone.utc).isoformat()}))
"""
    seen = run_json(["--virtual-clock", "2023-05-17T12:03:09Z"], code)
    assert 100 <= seen["slept"] < 100.01
    assert 100 <= seen["monotonic"] < 100.01
    assert 23.75 <= seen["libc"] < 23.76
    assert seen["time"] == int(seen["t2"])
    assert seen["t2"] <= seen["gettimeofday"] < seen["t2"] + 0.01
    assert seen["utc"].startswith("2023-05-17T12:05:12.")


def test_local_time_follows_the_virtual_clock():
    code = """
import os
os.environ["TZ"] = "Europe/Berlin"
time.tzset()
print(json.dumps(time.strftime("%Y-%m-%d %H:%M:%S", time.localtime())))
"""
    assert run_json(["--virtual-clock", "2023-01-17T12:30:00Z"], code) == "2023-01-17 13:30:00"


def test_the_processes_of_a_run_share_one_clock():
    # A child started after the parent's sleep reads on from there, and its own sleep moves the parent's
    # clock on: one clock per run, as the chip they share measures on it.
    code = """
import subprocess, sys
time.sleep(1000)
child = subprocess.run([sys.executable, "-c", "import time; print(time.time()); time.sleep(500)"],
                       capture_output=True, text=True)
print(json.dumps([float(child.stdout), time.time()]))
"""
    child, parent = run_json(["--virtual-clock", str(INSTANT)], code)
    assert INSTANT + 1000 <= child < INSTANT + 1000.1
    assert INSTANT + 1500 <= parent < INSTANT + 1500.1


def test_without_the_option_the_clock_is_the_systems():
    code = "print(json.dumps(time.time()))"
    import time

    before = time.time()
    now = run_json([], code)
    assert before <= now <= time.time()


def test_a_console_run_is_fast_and_its_time_stamps_repeat():
    console = BUILD_DIR / "tarvel_console"
    runs = [run_sim(["--virtual-clock", "2023-05-17T12:03:09Z"], [str(console)], input=b"1\n") for _ in range(2)]
    for run in runs:
        assert run.returncode == 0, run.stderr.decode()
    assert runs[0].stdout == runs[1].stdout
    lines = [line for line in runs[0].stdout.decode().splitlines() if " Nr " in line]
    assert len(lines) == 300
    # Europe/Berlin is two hours ahead in May; a reading every three seconds and a bit.
    assert lines[0].startswith("2023-05-17 14:03:09 Nr 1,")
    assert lines[-1].startswith("2023-05-17 14:18:")


@pytest.mark.skipif(NARROW_TIME, reason="2199 is past the interpreter's 32-bit time_t (test_sim_time_widths)")
def test_a_sleep_beyond_the_clocks_range_stops_it_at_its_end():
    code = """
t0, m0 = time.time(), time.monotonic()
time.sleep(1e9)
time.sleep(1e9)
t1, m1 = time.time(), time.monotonic()
time.sleep(1e9)
print(json.dumps([t1 - t0, m1 - m0, time.time() - t1]))
"""
    calendar, monotonic, after_the_end = run_json(["--virtual-clock", "2199-12-31T23:59:59Z"], code)
    fifty_years = 50 * 366 * 86400
    assert fifty_years - 1 <= calendar <= fifty_years
    assert fifty_years - 1 <= monotonic <= fifty_years
    assert 0 <= after_the_end < 0.01


def test_a_sleep_until_an_instant_moves_the_clock_there_and_never_back():
    code = """
import ctypes
libc = ctypes.CDLL(None)
CLOCK_REALTIME, CLOCK_MONOTONIC, TIMER_ABSTIME = 0, 1, 1
t0 = time.time()
until = (ctypes.c_long * 2)(int(t0) + 50, 0)
results = [libc.clock_nanosleep(CLOCK_REALTIME, TIMER_ABSTIME, until, None)]
t1 = time.time()
results.append(libc.clock_nanosleep(CLOCK_REALTIME, TIMER_ABSTIME, until, None))  # already past
t2 = time.time()
m = time.monotonic()
until_monotonic = (ctypes.c_long * 2)(int(m) + 7, 0)
results.append(libc.clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, until_monotonic, None))
bad = (ctypes.c_long * 2)(0, 1000000000)
results.append(libc.clock_nanosleep(CLOCK_MONOTONIC, 0, bad, None))
print(json.dumps([results, t1 - int(t0), t2 - t1, time.monotonic() - int(m)]))
"""
    results, to_instant, past, monotonic = run_json(["--virtual-clock", "2023-05-17T12:03:09Z"], code)
    assert results == [0, 0, 0, 22]  # EINVAL for a nanosecond field of one second
    assert 50 <= to_instant < 50.01
    assert 0 <= past < 0.01
    assert 7 <= monotonic < 7.01


# Each wait gives up after 0.2 s of the virtual clock, which a sleep has moved 5 s ahead of the system's;
# the C library on its own would wait until the system's clock got there, 5.2 s. Nothing else in the run
# can end it, so the clock goes straight to its deadline.
TIMED_WAITS = {
    "Event.wait": "threading.Event().wait(0.2)",
    "select": "len(select.select([r], [], [], 0.2)[0])",
    "poll": "len(poller.poll(200))",
    "epoll_wait": "len(epoller.poll(0.2))",
    "sem_timedwait": "libc.sem_timedwait(sem, deadline(time.time())) and ctypes.get_errno()",
    "sem_clockwait": "libc.sem_clockwait(sem, CLOCK_MONOTONIC, deadline(time.monotonic())) and ctypes.get_errno()",
    "pthread_cond_timedwait": "waited(lambda d: libc.pthread_cond_timedwait(cond, held, d), deadline(time.time()))",
    "pthread_cond_clockwait": "waited(lambda d: libc.pthread_cond_clockwait(cond, held, CLOCK_MONOTONIC, d),"
                              " deadline(time.monotonic()))",
    "pthread_mutex_timedlock": "libc.pthread_mutex_timedlock(held, deadline(time.time()))",
}
TIMED_OUT = {"Event.wait": False, "select": 0, "poll": 0, "epoll_wait": 0}

WAIT_SETUP = """
import ctypes, os, select, threading
libc = ctypes.CDLL(None, use_errno=True)
CLOCK_MONOTONIC = 1
r, w = os.pipe()
poller = select.poll()
poller.register(r, select.POLLIN)
epoller = select.epoll()
epoller.register(r, select.EPOLLIN)
sem = ctypes.create_string_buffer(64)
libc.sem_init(sem, 0, 0)
cond, held = ctypes.create_string_buffer(64), ctypes.create_string_buffer(64)
libc.pthread_mutex_lock(held)

def deadline(now):
    return (ctypes.c_long * 2)(int(now + 0.2), int((now + 0.2) % 1 * 1e9))

def waited(wait, until):
    # A condition variable may wake without a signal: its callers wait again, until their deadline.
    while True:
        result = wait(until)
        if result != 0:
            return result
"""


@pytest.mark.parametrize("wait", TIMED_WAITS)
def test_a_timed_wait_lasts_its_timeout_on_the_virtual_clock(wait):
    code = WAIT_SETUP + f"""
time.sleep(5)
m0 = time.monotonic()
result = {TIMED_WAITS[wait]}
print(json.dumps([result, time.monotonic() - m0]))
"""
    result, waited = run_json(["--virtual-clock", "2023-05-17T12:03:09Z"], code)
    assert result == TIMED_OUT.get(wait, errno.ETIMEDOUT)
    assert 0.2 <= waited < 0.201


def test_a_timed_wait_ended_early_by_another_thread_returns_then():
    code = """
import threading
time.sleep(1000)
done = threading.Event()
threading.Timer(0.1, done.set).start()
m0 = time.monotonic()
print(json.dumps([done.wait(20), time.monotonic() - m0]))
"""
    ended, waited = run_json(["--virtual-clock", "2023-05-17T12:03:09Z"], code)
    assert ended is True
    assert waited < 10


@pytest.mark.parametrize("sleep", ["select.select([], [], [], 1000)", "select.poll().poll(1000000)"])
def test_a_select_or_poll_on_no_descriptor_is_a_sleep(sleep):
    code = f"""
import select
m0 = time.monotonic()
{sleep}
print(json.dumps(time.monotonic() - m0))
"""
    assert 1000 <= run_json(["--virtual-clock", "2023-05-17T12:03:09Z"], code) < 1000.01
