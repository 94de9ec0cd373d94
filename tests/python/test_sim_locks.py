"""Advisory locks on the simulated node as the kernel keeps them on a device node: flock, POSIX record
locks (fcntl, lockf) and OFD locks, between separate opens, copies, forks and exec'd programs, their release
and their waiters, and the offset that holds an open's state, which the program cannot move.

Each case runs twice: under tarvel-sim on the simulated node, and without it on a file of its own, where
the kernel itself answers; the table says what both give, so that it is the kernel's, not a guess. Under
emulation each runs on the simulated node alone, against the table that the native run holds."""
import errno
import json
import os
import subprocess
import sys

import pytest

from conftest import EMULATED, run_python_under_sim, run_sim, sanitizer_env, sim_env

# The program of every case: `python -c BOOT LOCKS ROLE KIND ...`, with DEVICE in its environment. The
# roles talk through pipes: a holder says "locked" once it holds its lock and then does what its standard
# input says; every outcome is printed as a line of JSON.
BOOT = "import sys; PROGRAM = sys.argv.pop(1); exec(PROGRAM)"
LOCKS = r'''
import ctypes, errno, fcntl, json, os, struct, subprocess, sys
BOOT = "import sys; PROGRAM = sys.argv.pop(1); exec(PROGRAM)"
F_OFD_GETLK, F_OFD_SETLK, F_OFD_SETLKW = 36, 37, 38
F_ULOCK, F_LOCK, F_TLOCK = 0, 1, 2
libc = ctypes.CDLL(None, use_errno=True)
DEVICE = os.environ["DEVICE"]

def flock_of(kind, start=0, length=0, whence=os.SEEK_SET):
    return struct.pack("hhqqi", kind, whence, start, length, 0)

def outcome(call):
    try:
        call()
    except OSError as e:
        return errno.errorcode[e.errno]
    return "locked"

def checked(result):
    if result != 0:
        raise OSError(ctypes.get_errno(), "lockf")

def lock(kind, fd, wait=False):
    """A write lock on the whole node; "locked", or the name of the error that refused it."""
    if kind == "flock":
        return outcome(lambda: fcntl.flock(fd, fcntl.LOCK_EX | (0 if wait else fcntl.LOCK_NB)))
    if kind == "posix":
        return outcome(lambda: fcntl.lockf(fd, fcntl.LOCK_EX | (0 if wait else fcntl.LOCK_NB)))
    if kind == "lockf":
        return outcome(lambda: checked(libc.lockf(fd, F_LOCK if wait else F_TLOCK, 0)))
    return outcome(lambda: fcntl.fcntl(fd, F_OFD_SETLKW if wait else F_OFD_SETLK, flock_of(fcntl.F_WRLCK)))

def unlock(kind, fd):
    if kind == "flock":
        fcntl.flock(fd, fcntl.LOCK_UN)
    elif kind == "posix":
        fcntl.lockf(fd, fcntl.LOCK_UN)
    elif kind == "lockf":
        checked(libc.lockf(fd, F_ULOCK, 0))
    else:
        fcntl.fcntl(fd, F_OFD_SETLK, flock_of(fcntl.F_UNLCK))

def report(value):
    print(json.dumps(value), flush=True)

def command(role, *args):
    return [sys.executable, "-c", BOOT, PROGRAM, role, *args]

def start(role, *args):
    return subprocess.Popen(command(role, *args), stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

def blocked_on(fd):
    """Whether a waiter is blocked on a lock of the node: the kernel lists it in /proc/locks with "->"."""
    inode = os.fstat(fd).st_ino
    with open("/proc/locks") as locks:
        return any("->" in line and line.split()[-3].endswith(f":{inode}") for line in locks)

role, kind = sys.argv[1], sys.argv[2]
if role == "holder":
    # Holds its lock until its standard input says how to let it go, then says "released".
    fd = os.open(DEVICE, os.O_RDWR)
    copy = os.dup(fd)
    report(lock(kind, fd))
    how = sys.stdin.readline().strip()
    if how == "unlock":
        unlock(kind, fd)
    elif how == "close":
        os.close(fd)
        os.close(copy)
    elif how == "close a copy":
        os.close(copy)
    elif how == "close another open":
        os.close(os.open(DEVICE, os.O_RDWR))
    report("released")
    sys.stdin.readline()
elif role == "try":
    # A lock that does not wait, on the descriptor it was given or on an open of its own.
    fd = int(sys.argv[3]) if len(sys.argv) > 3 else os.open(DEVICE, os.O_RDWR)
    report(lock(kind, fd))
elif role == "wait":
    # Says when it is about to wait, then when the wait has ended.
    fd = os.open(DEVICE, os.O_RDWR)
    report("waiting")
    report(lock(kind, fd, wait=True))
elif role == "share":
    # One lock, and a second one through the way of sharing the case names.
    sharing = sys.argv[3]
    fd = os.open(DEVICE, os.O_RDWR)
    first = lock(kind, fd)
    if sharing == "separate opens in one process":
        second = lock(kind, os.open(DEVICE, os.O_RDWR))
    elif sharing == "a dup copy":
        second = lock(kind, os.dup(fd))
    elif sharing == "a forked child":
        r, w = os.pipe()
        child = os.fork()
        if child == 0:
            os.write(w, lock(kind, fd).encode())
            os._exit(0)
        os.close(w)
        os.waitpid(child, 0)
        second = os.read(r, 100).decode()
    elif sharing == "an exec'd program":
        tried = subprocess.run(command("try", kind, str(fd)), pass_fds=[fd], capture_output=True, text=True,
                               check=True)
        second = json.loads(tried.stdout)
    else:
        tried = subprocess.run(command("try", kind), capture_output=True, text=True, check=True)
        second = json.loads(tried.stdout)
    report([first, second])
elif role == "release":
    # A holder in another process, a lock tried while it holds it and after it let it go (or was killed).
    how = sys.argv[3]
    holder = start("holder", kind)
    held = json.loads(holder.stdout.readline())
    fd = os.open(DEVICE, os.O_RDWR)
    before = lock(kind, fd)
    if how == "killed":
        holder.kill()
        holder.wait()
    else:
        holder.stdin.write(how + "\n")
        holder.stdin.flush()
        json.loads(holder.stdout.readline())
    after = lock(kind, fd)
    if how != "killed":
        holder.stdin.write("done\n")
        holder.stdin.flush()
        holder.wait()
    report([held, before, after])
elif role == "wake":
    # A waiter blocked on the holder's lock gets it once the holder lets it go.
    holder = start("holder", kind)
    held = json.loads(holder.stdout.readline())
    waiter = start("wait", kind)
    said = json.loads(waiter.stdout.readline())
    probe = os.open(DEVICE, os.O_RDONLY)
    while not blocked_on(probe) and waiter.poll() is None:
        os.sched_yield()
    still = waiter.poll()
    holder.stdin.write("unlock\n")
    holder.stdin.flush()
    released = json.loads(holder.stdout.readline())
    got = json.loads(waiter.stdout.readline())
    waiter.wait()
    holder.stdin.write("done\n")
    holder.stdin.flush()
    holder.wait()
    report([held, said, still, released, got])
elif role == "holder's pid":
    # F_GETLK (or F_OFD_GETLK) names the lock in the way, and its owner's process (-1 for an OFD lock).
    holder = start("holder", kind)
    held = json.loads(holder.stdout.readline())
    fd = os.open(DEVICE, os.O_RDWR)
    get = F_OFD_GETLK if kind == "ofd" else fcntl.F_GETLK
    found = struct.unpack("hhqqi", fcntl.fcntl(fd, get, flock_of(fcntl.F_WRLCK, 0, 1)))
    holder.stdin.write("unlock\n")
    holder.stdin.flush()
    json.loads(holder.stdout.readline())
    free = struct.unpack("hhqqi", fcntl.fcntl(fd, get, flock_of(fcntl.F_WRLCK, 0, 1)))
    holder.stdin.write("done\n")
    holder.stdin.flush()
    holder.wait()
    report([held, found[0] == fcntl.F_WRLCK, found[4] == (-1 if kind == "ofd" else holder.pid), found[2:4],
            free[0] == fcntl.F_UNLCK])
'''

LOCK_KINDS = ["flock", "posix", "lockf", "ofd"]
WOULD_BLOCK = errno.errorcode[errno.EWOULDBLOCK]
FREE = "locked"

# (lock kind, how the second lock is made): [the first lock, the second]. A flock and an OFD lock belong to
# the open file description, a POSIX record lock (fcntl's, and the C library's lockf) to the process.
SHARING = {
    ("flock", "separate opens in two processes"): WOULD_BLOCK,
    ("flock", "separate opens in one process"): WOULD_BLOCK,
    ("flock", "a dup copy"): FREE,
    ("flock", "a forked child"): FREE,
    ("flock", "an exec'd program"): FREE,
    ("posix", "separate opens in two processes"): "EAGAIN",
    ("posix", "separate opens in one process"): FREE,
    ("posix", "a dup copy"): FREE,
    ("posix", "a forked child"): "EAGAIN",
    ("posix", "an exec'd program"): "EAGAIN",
    ("lockf", "separate opens in two processes"): "EAGAIN",
    ("lockf", "separate opens in one process"): FREE,
    ("lockf", "a dup copy"): FREE,
    ("lockf", "a forked child"): "EAGAIN",
    ("lockf", "an exec'd program"): "EAGAIN",
    ("ofd", "separate opens in two processes"): "EAGAIN",
    ("ofd", "separate opens in one process"): "EAGAIN",
    ("ofd", "a dup copy"): FREE,
    ("ofd", "a forked child"): FREE,
    ("ofd", "an exec'd program"): FREE,
}

# (lock kind, how the holder in another process lets go): whether a lock tried then is free. Closing one of
# two copies keeps a description's lock; closing any descriptor of the node drops the process's.
RELEASES = {
    (kind, how): FREE for kind in LOCK_KINDS for how in ("unlock", "close", "killed")
}
RELEASES.update({
    ("flock", "close a copy"): WOULD_BLOCK,
    ("posix", "close a copy"): FREE,
    ("lockf", "close a copy"): FREE,
    ("ofd", "close a copy"): "EAGAIN",
    ("flock", "close another open"): WOULD_BLOCK,
    ("posix", "close another open"): FREE,
    ("ofd", "close another open"): "EAGAIN",
})


def answers(tmp_path, args, sim_args=()):
    """The values the program printed under tarvel-sim on the simulated node, and on a file of its own
    without the simulator, where the kernel answers by itself. Under emulation only the first: the second
    would be this machine's kernel again, through the emulator, and the native run holds it to the table."""
    argv = [sys.executable, "-c", BOOT, LOCKS, *args]
    simulated = run_sim(list(sim_args), argv, env={"DEVICE": "/dev/i2c-1"})
    assert simulated.returncode == 0, simulated.stderr.decode()
    simulated = [json.loads(line) for line in simulated.stdout.decode().splitlines()]
    if EMULATED:
        return {"simulated": simulated}
    reference = tmp_path / "node"
    reference.write_bytes(b"")
    plain = subprocess.run(argv, capture_output=True, env=sanitizer_env(argv, sim_env({"DEVICE": str(reference)})),
                           timeout=60)
    assert plain.returncode == 0, plain.stderr.decode()
    return {"simulated": simulated, "kernel": [json.loads(line) for line in plain.stdout.decode().splitlines()]}


def from_both(values):
    """What answers() gives when the simulated node answers as the kernel does."""
    return {"simulated": values} if EMULATED else {"simulated": values, "kernel": values}


@pytest.mark.parametrize("kind, sharing", SHARING, ids=[f"{k}-{s}" for k, s in SHARING])
def test_a_second_lock_conflicts_or_shares_as_the_kernel_has_it(tmp_path, kind, sharing):
    assert answers(tmp_path, ["share", kind, sharing]) == from_both([[FREE, SHARING[kind, sharing]]])


@pytest.mark.parametrize("kind, how", RELEASES, ids=[f"{k}-{h}" for k, h in RELEASES])
def test_a_lock_goes_as_the_kernel_lets_it_go(tmp_path, kind, how):
    refused = WOULD_BLOCK if kind == "flock" else "EAGAIN"
    assert answers(tmp_path, ["release", kind, how]) == from_both([[FREE, refused, RELEASES[kind, how]]])


@pytest.mark.parametrize("clock", [[], ["--virtual-clock", "2024-01-15T00:00:00Z"]], ids=["real", "virtual"])
@pytest.mark.parametrize("kind", LOCK_KINDS)
def test_a_blocked_waiter_gets_the_lock_when_the_holder_lets_it_go(tmp_path, kind, clock):
    # The waiter is seen blocked in the kernel before the holder lets go: under the virtual clock too its
    # wait is a real one, for the holder, which no sleep on the clock ends.
    assert answers(tmp_path, ["wake", kind], clock) == from_both([[FREE, "waiting", None, "released", FREE]])


@pytest.mark.parametrize("kind", ["posix", "ofd"])
def test_getlk_names_the_holder(tmp_path, kind):
    assert answers(tmp_path, ["holder's pid", kind]) == from_both([[FREE, True, True, [0, 0], True]])


# A lock reckoned from the open's position or from the node's end starts at the node's start, as on a real
# node, whose position (i2c-dev never moves it) and size are always 0: it meets a lock of the first byte.
# The C library's lockf, which locks from the position, meets it too.
FROM_POSITION = """
import errno, fcntl, os, struct, subprocess, sys
F_OFD_SETLK = 37
def ofd(fd, kind, whence):
    try:
        fcntl.fcntl(fd, F_OFD_SETLK, struct.pack("hhqqi", kind, whence, 0, 1, 0))
    except OSError as e:
        return errno.errorcode[e.errno]
    return "locked"
fd = os.open("/dev/i2c-1", os.O_RDWR)
fcntl.ioctl(fd, 0x0703, 0x77)
other = os.open("/dev/i2c-1", os.O_RDWR)
print(ofd(fd, fcntl.F_WRLCK, os.SEEK_SET), ofd(other, fcntl.F_WRLCK, os.SEEK_CUR),
      ofd(other, fcntl.F_WRLCK, os.SEEK_END), ofd(fd, fcntl.F_UNLCK, os.SEEK_SET), flush=True)
fcntl.lockf(fd, fcntl.LOCK_EX | fcntl.LOCK_NB, 1)
child = "import ctypes, os; print(ctypes.CDLL(None, use_errno=True).lockf(int(os.environ['FD']), 2, 1))"
subprocess.run([sys.executable, "-c", child], pass_fds=[fd], env={**os.environ, "FD": str(fd)}, check=True)
"""


def test_a_lock_from_the_position_or_the_end_starts_at_the_start_of_the_node():
    result = run_python_under_sim([], FROM_POSITION)
    assert result.returncode == 0, result.stderr.decode()
    assert result.stdout.decode().split() == ["locked", "EAGAIN", "EAGAIN", "locked", "-1"]


# The open's state lives in its offset, which the program can neither move nor reach the file through:
# lseek is refused as i2c-dev (which has no llseek) refuses it, pread, pwrite and the vectors are its
# messages (it never looks at the offset), and the address set before them is still the open's after them.
OFFSET = """
import errno, fcntl, json, os
def attempt(call):
    try:
        result = call()
    except OSError as e:
        return errno.errorcode[e.errno]
    return list(result) if isinstance(result, bytes) else result
fd = os.open("/dev/i2c-1", os.O_RDWR)
fcntl.ioctl(fd, 0x0703, 0x77)
calls = [lambda: os.lseek(fd, 0, os.SEEK_SET), lambda: os.lseek(fd, 0, os.SEEK_CUR),
         lambda: os.lseek(fd, 1 << 40, os.SEEK_SET), lambda: os.lseek(fd, 0, 9),
         lambda: os.pwrite(fd, bytes([0xD0]), 4096), lambda: os.pread(fd, 1, 1 << 50),
         lambda: os.pread(fd, 1, -1), lambda: os.writev(fd, [bytes([0xD0])]), lambda: os.readv(fd, [bytearray(1)])]
print(json.dumps([attempt(call) for call in calls]))
os.write(fd, bytes([0xD0]))
print(json.dumps(list(os.read(fd, 1))))
"""


def test_the_offset_cannot_be_moved_and_the_address_stays():
    result = run_python_under_sim([], OFFSET)
    assert result.returncode == 0, result.stderr.decode()
    assert [json.loads(line) for line in result.stdout.decode().splitlines()] == [
        ["ESPIPE", "ESPIPE", "ESPIPE", "EINVAL", 1, [0x61], "EINVAL", 1, 1],
        [0x61],
    ]


# ftruncate, fallocate and mmap on the node, and what the kernel itself gives for /dev/null, a character
# device that has none of them either.
REFUSED = """
import errno, json, mmap, os
def attempt(call):
    try:
        call()
    except OSError as e:
        return errno.errorcode[e.errno]
    return "done"
fd = os.open(os.environ["DEVICE"], os.O_RDWR)
print(json.dumps([attempt(lambda: os.ftruncate(fd, 0)), attempt(lambda: os.posix_fallocate(fd, 0, 1)),
                  attempt(lambda: mmap.mmap(fd, 4096))]))
"""


def test_ftruncate_fallocate_and_mmap_are_refused_as_on_a_character_device():
    simulated = run_python_under_sim([], REFUSED, env={"DEVICE": "/dev/i2c-1"})
    assert simulated.returncode == 0, simulated.stderr.decode()
    argv = [sys.executable, "-c", REFUSED]
    plain = subprocess.run(argv, capture_output=True, env=sanitizer_env(argv, sim_env({"DEVICE": "/dev/null"})),
                           timeout=60)
    assert plain.returncode == 0, plain.stderr.decode()
    assert json.loads(simulated.stdout) == json.loads(plain.stdout) == ["EINVAL", "ENODEV", "ENODEV"]
