"""Programs built with either width of time_t and of file offsets under the simulator: readings after 2038
are stamped in their year; a 32-bit time_t that cannot hold the virtual clock's instant is refused, not
wrapped; and the 64-bit time calls of a C library whose own time_t has 32 bits (armhf) reach the same
virtual clock, waits and bus as the others."""
import errno
import json

import pytest

from conftest import BUILD_DIR, I2C_CLIENT, NARROW_C_LIBRARY_TIME, NARROW_TIME, run_python_under_sim, run_sim

AFTER_2038 = ["--virtual-clock", "2040-01-01T00:00:00Z"]
Y2040 = 2208988800  # 2040-01-01T00:00:00Z
needs_narrow_time = pytest.mark.skipif(
    not NARROW_C_LIBRARY_TIME, reason="the C library has 64-bit time calls of their own only where time_t has 32 bits")

READ_AT_UTC = """
import tarvel
tarvel.init("/dev/i2c-1", 0x77)
tarvel.set_timezone("TZ=UTC")
tarvel.forced_mode()
print(tarvel.get_data()[:6])
"""


def test_a_reading_after_2038_is_stamped_in_its_year():
    result = run_python_under_sim(AFTER_2038, READ_AT_UTC, env={"TZ": "UTC"})
    assert result.returncode == 0, result.stderr.decode()
    assert result.stdout == b"[2040, 1, 1, 0, 0, 0]\n"


def test_the_console_after_2038_stamps_its_lines_in_its_year():
    result = run_sim([*AFTER_2038, "--vanish-after", "1"], [str(BUILD_DIR / "tarvel_console")], input=b"1\n")
    lines = [line for line in result.stdout.decode().splitlines() if " Nr " in line]
    # The console's zone is Europe/Berlin, an hour ahead of UTC in January.
    assert lines and lines[0].startswith("2040-01-01 01:00:0"), result.stdout.decode()


@pytest.mark.skipif(not NARROW_TIME, reason="the interpreter's time_t holds the instant")
def test_a_32_bit_time_t_past_2038_is_refused_with_a_message():
    code = """
import errno, time
try:
    time.time()
except OSError as e:
    print(errno.errorcode[e.errno])
print(time.monotonic() > 0)
"""
    result = run_python_under_sim(AFTER_2038, code)
    assert result.stdout.decode().split() == ["EOVERFLOW", "True"]
    message = "tarvel-sim: the virtual clock is past 2038-01-19T03:14:07Z, the end of this program's 32-bit time_t"
    assert result.stderr.decode().count(message) == 1, result.stderr.decode()


TIME64 = """
import ctypes, json, time
libc = ctypes.CDLL(None, use_errno=True)
CLOCK_REALTIME, CLOCK_MONOTONIC, TIMER_ABSTIME = 0, 1, 1

class timespec64(ctypes.Structure):
    _fields_ = [("tv_sec", ctypes.c_int64), ("tv_nsec", ctypes.c_int32), ("padding", ctypes.c_int32)]

class timeval64(ctypes.Structure):
    _fields_ = [("tv_sec", ctypes.c_int64), ("tv_usec", ctypes.c_int64)]

libc.__time64.restype = ctypes.c_int64

def now(clock=CLOCK_REALTIME):
    t = timespec64()
    assert libc.__clock_gettime64(clock, ctypes.byref(t)) == 0
    return t.tv_sec + t.tv_nsec / 1e9

def later(seconds, clock=CLOCK_REALTIME):
    at = now(clock) + seconds
    return timespec64(int(at), int(at % 1 * 1e9))
"""


@needs_narrow_time
def test_the_64_bit_clock_calls_read_and_move_the_virtual_clock_after_2038():
    code = TIME64 + """
t0 = now()
tv = timeval64()
libc.__gettimeofday64(ctypes.byref(tv), None)
seconds = libc.__time64(None)
libc.__nanosleep64(ctypes.byref(timespec64(100, 0)), None)
t1 = now()
libc.__clock_nanosleep_time64(CLOCK_MONOTONIC, 0, ctypes.byref(timespec64(20, 500000000)), None)
t2 = now()
until = timespec64(int(t2) + 3600, 0)
libc.__clock_nanosleep_time64(CLOCK_REALTIME, TIMER_ABSTIME, ctypes.byref(until), None)
t3 = now()
bad = libc.__clock_nanosleep_time64(CLOCK_MONOTONIC, 0, ctypes.byref(timespec64(0, 1000000000)), None)
print(json.dumps([t0, tv.tv_sec + tv.tv_usec / 1e6, seconds, t1 - t0, t2 - t1, t3 - int(t2), bad]))
"""
    result = run_python_under_sim(AFTER_2038, code)
    assert result.returncode == 0, result.stderr.decode()
    t0, tv, seconds, slept, clock_slept, to_instant, bad = json.loads(result.stdout)
    assert Y2040 <= t0 < Y2040 + 0.01
    assert t0 <= tv < t0 + 0.01
    assert seconds == Y2040
    assert 100 <= slept < 100.01
    assert 20.5 <= clock_slept < 20.51
    assert 3600 <= to_instant < 3600.01
    assert bad == errno.EINVAL


# Each gives up after 0.2 s of the virtual clock, past 2038; the C library on its own would take a deadline
# on the system's clock and wait until that got to 2040.
DEADLINE_WAITS = {
    "__sem_timedwait64": "libc.__sem_timedwait64(sem, ctypes.byref(later(0.2))) and ctypes.get_errno()",
    "__sem_clockwait64": "libc.__sem_clockwait64(sem, CLOCK_MONOTONIC, ctypes.byref(later(0.2, CLOCK_MONOTONIC)))"
                         " and ctypes.get_errno()",
    "__pthread_cond_timedwait64": "waited(lambda d: libc.__pthread_cond_timedwait64(cond, held, d),"
                                  " ctypes.byref(later(0.2)))",
    "__pthread_cond_clockwait64": "waited(lambda d: libc.__pthread_cond_clockwait64(cond, held, CLOCK_MONOTONIC, d),"
                                  " ctypes.byref(later(0.2, CLOCK_MONOTONIC)))",
    "__pthread_mutex_timedlock64": "libc.__pthread_mutex_timedlock64(held, ctypes.byref(later(0.2)))",
    "__pthread_mutex_clocklock64": "libc.__pthread_mutex_clocklock64(held, CLOCK_MONOTONIC,"
                                   " ctypes.byref(later(0.2, CLOCK_MONOTONIC)))",
    "__pthread_rwlock_timedwrlock64": "libc.__pthread_rwlock_timedwrlock64(lock, ctypes.byref(later(0.2)))",
    "__pthread_rwlock_timedrdlock64": "libc.__pthread_rwlock_timedrdlock64(lock, ctypes.byref(later(0.2)))",
    "__pthread_rwlock_clockwrlock64": "libc.__pthread_rwlock_clockwrlock64(lock, CLOCK_MONOTONIC,"
                                      " ctypes.byref(later(0.2, CLOCK_MONOTONIC)))",
    "__pthread_rwlock_clockrdlock64": "libc.__pthread_rwlock_clockrdlock64(lock, CLOCK_MONOTONIC,"
                                      " ctypes.byref(later(0.2, CLOCK_MONOTONIC)))",
    "__ppoll64": "libc.__ppoll64(fds, 1, ctypes.byref(timespec64(0, 200000000)), None)",
    "__select64": "libc.__select64(r + 1, ctypes.byref(readable), None, None, ctypes.byref(timeval64(0, 200000)))",
    "__pselect64": "libc.__pselect64(r + 1, ctypes.byref(readable), None, None,"
                   " ctypes.byref(timespec64(0, 200000000)), None)",
}
TIMED_OUT = {"__ppoll64": 0, "__select64": 0, "__pselect64": 0}
ETIMEDOUT = 110

WAIT_SETUP = TIME64 + """
import os, threading
r, w = os.pipe()
fds = (ctypes.c_int * 2)(r, 1)  # struct pollfd: the descriptor, then POLLIN as events
readable = (ctypes.c_ulong * 32)()
readable[r // (8 * ctypes.sizeof(ctypes.c_ulong))] |= 1 << (r % (8 * ctypes.sizeof(ctypes.c_ulong)))
sem = ctypes.create_string_buffer(64)
libc.sem_init(sem, 0, 0)
cond, held, lock = ctypes.create_string_buffer(64), ctypes.create_string_buffer(64), ctypes.create_string_buffer(64)
libc.pthread_mutex_lock(held)
# Held for writing by a thread that has ended: a lock of this thread's own would be refused with EDEADLK.
writer = threading.Thread(target=libc.pthread_rwlock_wrlock, args=(lock,))
writer.start()
writer.join()

def waited(wait, deadline):
    # A condition variable may wake without a signal: its callers wait again, until their deadline.
    while True:
        result = wait(deadline)
        if result != 0:
            return result
"""


@needs_narrow_time
@pytest.mark.parametrize("wait", DEADLINE_WAITS)
def test_a_64_bit_timed_wait_after_2038_lasts_its_timeout_on_the_virtual_clock(wait):
    code = WAIT_SETUP + f"""
m0 = now(CLOCK_MONOTONIC)
result = {DEADLINE_WAITS[wait]}
print(json.dumps([result, now(CLOCK_MONOTONIC) - m0]))
"""
    result = run_python_under_sim(AFTER_2038, code, timeout=30)
    assert result.returncode == 0, result.stderr.decode()
    outcome, waited = json.loads(result.stdout)
    assert outcome == TIMED_OUT.get(wait, ETIMEDOUT)
    assert 0.2 <= waited < 10


@needs_narrow_time
def test_the_64_bit_ioctl_selects_the_simulated_chip():
    code = I2C_CLIENT + """
libc = ctypes.CDLL(None, use_errno=True)
fd = os.open(DEVICE, os.O_RDWR)
report([libc.__ioctl_time64(fd, I2C_SLAVE, ctypes.c_ulong(0x77)), list(read_register(fd, 0xD0, 1))])
report(libc.__ioctl_time64(fd, I2C_SLAVE, ctypes.c_ulong(0x80)) == -1 and errno.errorcode[ctypes.get_errno()])
"""
    result = run_python_under_sim([], code)
    assert result.returncode == 0, result.stderr.decode()
    assert [json.loads(line) for line in result.stdout.decode().splitlines()] == [[0, [0x61]], "EINVAL"]


@pytest.mark.parametrize("call", ["open", "open64", "openat", "openat64"])
def test_either_file_offset_width_opens_the_simulated_device(call):
    code = I2C_CLIENT + f"""
libc = ctypes.CDLL(None, use_errno=True)
path = DEVICE.encode()
fd = libc.{call}(path, os.O_RDWR) if "at" not in "{call}" else libc.{call}(-100, path, os.O_RDWR)
fcntl.ioctl(fd, I2C_SLAVE, 0x77)
report(list(read_register(fd, 0xD0, 1)))
"""
    result = run_python_under_sim([], code)
    assert result.returncode == 0, result.stderr.decode()
    assert result.stdout == b"[97]\n"


@needs_narrow_time
def test_the_64_bit_descriptor_calls_know_the_simulated_device():
    code = I2C_CLIENT + """
import struct
libc = ctypes.CDLL(None, use_errno=True)
F_DUPFD, AT_EMPTY_PATH = 0, 0x1000
fd = open_at(0x77)
copy = libc.__fcntl_time64(fd, F_DUPFD, 50)
report([copy >= 50, list(read_register(copy, 0xD0, 1))])
st = ctypes.create_string_buffer(256)  # struct __stat64_t64; st_rdev, 64 bits, at offset 32
for result in (libc.__fstat64_time64(copy, st), libc.__fstatat64_time64(fd, b"", st, AT_EMPTY_PATH)):
    rdev = struct.unpack_from("<Q", st, 32)[0]
    report([result, os.major(rdev), os.minor(rdev)])
"""
    result = run_python_under_sim([], code)
    assert result.returncode == 0, result.stderr.decode()
    assert [json.loads(line) for line in result.stdout.decode().splitlines()] == [[True, [0x61]], [0, 89, 1],
                                                                                 [0, 89, 1]]
