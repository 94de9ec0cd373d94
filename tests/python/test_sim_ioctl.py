"""The emulated i2c-dev driver as a program meets it: ioctl checks and errors, messages, descriptors, and
everything that is not the simulated node passing through."""
import errno
import os
import shutil
import subprocess

import pytest

from conftest import BUILD_DIR, NARROW_C_LIBRARY_TIME, run_client, run_python_under_sim, trace_lines

I2C_FUNC_I2C = 0x00000001
I2C_FUNC_10BIT_ADDR = 0x00000002
I2C_FUNC_SMBUS_PEC = 0x00000008
I2C_FUNC_SMBUS_QUICK = 0x00010000
I2C_FUNC_SMBUS_READ_BYTE_DATA = 0x00080000
I2C_FUNC_SMBUS_READ_WORD_DATA = 0x00200000
I2C_FUNC_SMBUS_READ_BLOCK_DATA = 0x01000000
I2C_FUNC_SMBUS_READ_I2C_BLOCK = 0x04000000


ERROR_CASES = [
    # (sim options, snippet whose value is reported, expected)
    ([], "fcntl.ioctl(os.open(DEVICE, os.O_RDWR), I2C_SLAVE, 0x80)", "EINVAL"),
    ([], "fcntl.ioctl(os.open(DEVICE, os.O_RDWR), I2C_SLAVE_FORCE, 0x80)", "EINVAL"),
    ([], "fcntl.ioctl(os.open(DEVICE, os.O_RDWR), I2C_SLAVE, 0x3FF)", "EINVAL"),
    ([], "fcntl.ioctl(os.open(DEVICE, os.O_RDWR), I2C_SLAVE, 0x7F)", 0),
    ([], "fcntl.ioctl(os.open(DEVICE, os.O_RDWR), I2C_SLAVE_FORCE, 0x77)", 0),
    ([], "os.write(open_at(0x50), bytes([0xD0]))", "EREMOTEIO"),
    ([], "os.read(open_at(0x50), 1)", "EREMOTEIO"),
    ([], "os.write(os.open(DEVICE, os.O_RDWR), bytes([0xD0]))", "EREMOTEIO"),  # address 0 before I2C_SLAVE
    ([], "os.read(os.open(DEVICE, os.O_RDWR), 1)", "EREMOTEIO"),
    (["--absent"], "fcntl.ioctl(os.open(DEVICE, os.O_RDWR), I2C_SLAVE, 0x77)", 0),
    (["--absent"], "os.write(open_at(0x77), bytes([0xD0]))", "EREMOTEIO"),
    (["--absent"], "os.read(open_at(0x77), 1)", "EREMOTEIO"),
    (["--address", "0x76"], "os.write(open_at(0x77), bytes([0xD0]))", "EREMOTEIO"),
    ([], "fcntl.ioctl(open_at(0x77), 0x0799, 0)", "ENOTTY"),
    # I2C_PEC and I2C_TENBIT set the open file's flags, whatever the adapter can do.
    ([], "fcntl.ioctl(open_at(0x77), I2C_PEC, 1)", 0),
    ([], "fcntl.ioctl(open_at(0x77), I2C_TENBIT, 1)", 0),
    ([], "fcntl.ioctl(ten_bit(), I2C_SLAVE, 0x3FF)", 0),
    ([], "fcntl.ioctl(ten_bit(), I2C_SLAVE, 0x400)", "EINVAL"),
    # The adapter has no 10-bit addressing, so a 10-bit client's messages never reach the bus.
    ([], "os.write(ten_bit(0x77), bytes([0xD0]))", errno.errorcode[errno.EOPNOTSUPP]),
    ([], "os.read(ten_bit(0x77), 1)", errno.errorcode[errno.EOPNOTSUPP]),
    ([], "smbus(ten_bit(0x77), 1, 0xD0, 2, i2c_smbus_data())", errno.errorcode[errno.EOPNOTSUPP]),
    ([], "len(os.read(ten_bit(0x77, off=True), 1))", 1),
    ([], "fcntl.ioctl(open_at(0x77), 0x0702, 10)", 0),  # I2C_TIMEOUT
    ([], "rdwr(open_at(0x77), *[i2c_msg.write(0x77, [0xD0]) for _ in range(43)])", "EINVAL"),
    ([], "rdwr(open_at(0x77), i2c_msg.write(0x50, [0xD0]), i2c_msg.read(0x50, 1))", "EREMOTEIO"),
    ([], "rdwr(open_at(0x77), i2c_msg.write(0x80, [0xD0]))", "EINVAL"),
    ([], "smbus(open_at(0x77), 1, 0xD0, 9, i2c_smbus_data())", "EINVAL"),  # no such transaction
    ([], "smbus(open_at(0x77), 2, 0xD0, 2, i2c_smbus_data())", "EINVAL"),  # neither read nor write
    ([], "smbus(open_at(0x77), 1, 0xD0, 5, i2c_smbus_data())", errno.errorcode[errno.EOPNOTSUPP]),  # block read
    ([], "smbus(open_at(0x77), 1, 0xD0, 2, None)", "EINVAL"),  # byte data without data
    ([], "smbus(open_at(0x50), 1, 0xD0, 2, i2c_smbus_data())", "EREMOTEIO"),
    ([], "smbus(open_at(0x50), 0, 0, 0)", "EREMOTEIO"),  # quick write, as i2cdetect probes
    ([], "smbus(open_at(0x77), 0, 0, 0)", 0),
]


TEN_BIT = """
I2C_TENBIT, I2C_PEC = 0x0704, 0x0708

def ten_bit(address=None, off=False):
    fd = os.open(DEVICE, os.O_RDWR)
    fcntl.ioctl(fd, I2C_TENBIT, 1)
    if address is not None:
        fcntl.ioctl(fd, I2C_SLAVE, address)
    if off:
        fcntl.ioctl(fd, I2C_TENBIT, 0)
    return fd
"""


@pytest.mark.parametrize("sim_args, call, expected", ERROR_CASES)
def test_ioctl_and_message_results(sim_args, call, expected):
    result, values = run_client(sim_args, TEN_BIT + f"report(attempt(lambda: {call}))")
    assert result.returncode == 0, result.stderr.decode()
    assert values == [expected]


def test_each_read_and_write_is_one_message():
    code = """
fd = open_at(0x77)
report(attempt(os.write, fd, bytes([0x72, 0x03, 0x74, 0x24])))  # two register pairs in one message
report(attempt(read_register, fd, 0x72, 3))
report(attempt(read_register, fd, 0xD0, 10000))  # the driver moves at most 8192 bytes
report(attempt(os.write, fd, b""))
report(attempt(os.read, fd, 0))
"""
    result, values = run_client([], code)
    assert result.returncode == 0, result.stderr.decode()
    assert values[0] == 4
    assert values[1] == [0x03, 0x00, 0x24]
    assert len(values[2]) == 8192 and values[2][0] == 0x61
    assert values[3:] == [0, []]


def test_combined_transfers_and_smbus_transactions():
    code = """
fd = open_at(0x76)  # RDWR messages carry their own address
select, identity = i2c_msg.write(0x77, [0xD0]), i2c_msg.read(0x77, 1)
report(attempt(rdwr, fd, select, identity))
report(list(identity))
fd = open_at(0x77)
word = i2c_smbus_data()
report(attempt(smbus, fd, 1, 0xE9, 3, word))  # word data: par_t1, low byte first
report([word.word, list(read_register(fd, 0xE9, 2))])
block = i2c_smbus_data()
block.block[0] = 5
report(attempt(smbus, fd, 1, 0x00, 8, block))  # I2C block read of calibration block 3
report([list(block.block[1:6]), list(read_register(fd, 0x00, 5))])
value = i2c_smbus_data()
value.byte = 0x05
report(attempt(smbus, fd, 0, 0x72, 2, value))  # byte data write to ctrl_hum
report(list(read_register(fd, 0x72, 1)))
funcs = ctypes.c_ulong()
report(attempt(fcntl.ioctl, fd, I2C_FUNCS, funcs))
report(funcs.value)
"""
    result, values = run_client([], code)
    assert result.returncode == 0, result.stderr.decode()
    assert values[0:2] == [2, [0x61]]
    assert values[2] == 0
    word, (low, high) = values[3]
    assert word == low | high << 8
    assert values[4] == 0
    assert values[5][0] == values[5][1]
    assert values[6:8] == [0, [0x05]]
    assert values[8] == 0
    funcs = values[9]
    for bit in (I2C_FUNC_I2C, I2C_FUNC_SMBUS_QUICK, I2C_FUNC_SMBUS_READ_BYTE_DATA, I2C_FUNC_SMBUS_READ_WORD_DATA,
                I2C_FUNC_SMBUS_READ_I2C_BLOCK, I2C_FUNC_SMBUS_PEC):
        assert funcs & bit, hex(bit)
    for bit in (I2C_FUNC_10BIT_ADDR, I2C_FUNC_SMBUS_READ_BLOCK_DATA):
        assert not funcs & bit, hex(bit)


def test_an_emulated_open_takes_the_lowest_free_descriptor():
    code = """
probe = os.open("/dev/null", os.O_RDONLY)
os.close(probe)
fd = os.open(DEVICE, os.O_RDWR)
after = os.open("/dev/null", os.O_RDONLY)
os.close(after)
os.close(fd)
again = os.open("/dev/null", os.O_RDONLY)
report([probe, fd, after, again, attempt(os.write, fd, b"x")])
"""
    result, values = run_client([], code)
    assert result.returncode == 0, result.stderr.decode()
    probe, fd, after, again, closed_write = values[0]
    assert fd == probe
    assert after == fd + 1
    assert again == fd
    assert closed_write == "EBADF"


COPIES = {
    "dup": "os.dup(fd)",
    "dup2": "os.dup2(fd, 40)",
    "dup3": "os.dup2(fd, 41, inheritable=False)",
    "F_DUPFD": "fcntl.fcntl(fd, fcntl.F_DUPFD, 50)",
    "F_DUPFD_CLOEXEC": "fcntl.fcntl(fd, fcntl.F_DUPFD_CLOEXEC, 60)",
}


@pytest.mark.parametrize("copy", COPIES)
def test_a_copy_of_a_descriptor_shares_its_open_file(copy):
    code = f"""
fd = os.open(DEVICE, os.O_RDWR)
copy = {COPIES[copy]}
fcntl.ioctl(fd, I2C_SLAVE, 0x77)  # the address belongs to the open file, which both numbers name
report(attempt(read_register, copy, 0xD0, 1))
os.close(fd)
report(attempt(read_register, copy, 0xD0, 1))
report(attempt(os.write, fd, b"x"))
"""
    result, values = run_client([], code)
    assert result.returncode == 0, result.stderr.decode()
    assert values == [[0x61], [0x61], "EBADF"]


RELEASES = {
    "close": "os.close(fd)",
    "closerange": "os.closerange(fd, fd + 1)",
    "closefrom": "ctypes.CDLL(None).closefrom(fd)",
    "dup2 over it": "os.dup2(os.open('/dev/null', os.O_RDONLY), fd)",
}


@pytest.mark.parametrize("release", RELEASES)
def test_a_released_number_reused_by_a_pipe_is_the_pipe(release):
    code = f"""
fd = open_at(0x77)
{RELEASES[release]}
r, w = os.pipe()
os.dup2(r, fd)
os.write(w, b"plain")
report([attempt(os.read, fd, 5), attempt(os.write, fd, b"x")])
"""
    result, values = run_client([], code)
    assert result.returncode == 0, result.stderr.decode()
    assert values == [[list(b"plain"), "EBADF"]]


def test_a_number_freed_by_closerange_is_given_to_the_next_file(tmp_path):
    code = f"""
fd = open_at(0x77)
os.closerange(fd, fd + 1)
with open({str(tmp_path / "data")!r}, "w+b") as f:
    f.write(b"plain")
    f.flush()
    f.seek(0)
    report([f.fileno() == fd, list(f.read(5))])
"""
    result, values = run_client([], code)
    assert result.returncode == 0, result.stderr.decode()
    assert values == [[True, list(b"plain")]]


def test_a_number_closed_inside_the_c_library_is_given_to_the_next_file(tmp_path):
    # fclose closes the descriptor of an fdopen'ed stream inside the C library, out of the simulator's sight.
    code = f"""
libc = ctypes.CDLL(None)
libc.fdopen.restype = ctypes.c_void_p
fd = open_at(0x77)
libc.fclose(ctypes.c_void_p(libc.fdopen(fd, b"r+")))
data = os.open({str(tmp_path / "data")!r}, os.O_RDWR | os.O_CREAT, 0o600)
report([data == fd, attempt(os.write, data, b"plain"), attempt(os.pread, data, 5, 0)])
"""
    result, values = run_client([], code)
    assert result.returncode == 0, result.stderr.decode()
    assert values == [[True, 5, list(b"plain")]]


# The minor number is the bus number of a name as i2c-dev gives it, and 0 for a name of another form.
@pytest.mark.parametrize("device, minor", [("/dev/i2c-1", 1), ("/dev/i2c-12", 12), ("/dev/i2c-0", 0),
                                           ("/dev/i2c-3a", 0), ("/dev/i2c-", 0), ("/dev/bme680", 0)])
def test_fstat_shows_a_character_device_of_i2c_dev(device, minor):
    code = f"""
import stat
fd = os.open({device!r}, os.O_RDWR)
for st in (os.fstat(fd), os.fstat(os.dup(fd)), os.stat(fd)):
    report([stat.S_ISCHR(st.st_mode), os.major(st.st_rdev), os.minor(st.st_rdev)])
"""
    result, values = run_client(["--device", device], code)
    assert result.returncode == 0, result.stderr.decode()
    assert values == [[True, 89, minor]] * 3


def test_fstat_gives_each_node_its_own_device_and_inode():
    code = """
import subprocess
def identity(st):
    return [st.st_dev, st.st_ino, os.major(st.st_rdev), os.minor(st.st_rdev)]
first, again, third = os.open(DEVICE, os.O_RDWR), os.open(DEVICE, os.O_RDONLY), os.open("/dev/i2c-3", os.O_RDWR)
report([identity(os.fstat(fd)) for fd in (first, again, os.dup(first), third, os.open("/dev/i2c-3", os.O_RDWR))])
child = subprocess.run([sys.executable, "-c", "import os, sys; st = os.fstat(int(sys.argv[1])); "
                        "print([st.st_dev, st.st_ino])", str(third)], pass_fds=[third], capture_output=True)
report(json.loads(child.stdout))
"""
    result, values = run_client(["--sensor", "device=/dev/i2c-3"], code)
    assert result.returncode == 0, result.stderr.decode()
    opens, child = values
    first, again, copy, third, third_again = opens
    assert first == again == copy and first[2:] == [89, 1]
    assert third == third_again and third[2:] == [89, 3]
    assert first[:2] != third[:2], "two nodes never show one st_dev and st_ino"
    assert child == third[:2], "another process's open of the node shows it alike"


def test_a_child_closing_its_descriptors_leaves_the_parents_alone():
    # subprocess closes the child's inherited descriptors between vfork (or fork) and exec.
    code = """
import subprocess
fd = open_at(0x77)
subprocess.run(["true"], check=True)
subprocess.run(["true"], check=True, pass_fds=[fd])
report(attempt(read_register, fd, 0xD0, 1))
"""
    result, values = run_client([], code)
    assert result.returncode == 0, result.stderr.decode()
    assert values == [[0x61]]


def test_the_open_mode_limits_reads_and_writes_as_on_a_real_node(tmp_path):
    trace = tmp_path / "trace"
    code = """
values = []
for mode in (os.O_RDONLY, os.O_WRONLY, os.O_RDWR):
    fd = os.open(DEVICE, mode)
    fcntl.ioctl(fd, I2C_SLAVE, 0x77)
    values.append([attempt(os.write, fd, bytes([0xD0])), attempt(lambda: len(os.read(fd, 1)))])
    os.close(fd)
report(values)
"""
    result, values = run_client(["--trace", str(trace)], code)
    assert result.returncode == 0, result.stderr.decode()
    assert values == [[["EBADF", 1], [1, "EBADF"], [1, 1]]]
    # A refused call never reaches the bus.
    messages = [line.split()[0] for line in trace_lines(trace) if not line.startswith("ioctl ")]
    assert messages == ["read", "write", "write", "read"]


def test_the_trace_sits_on_a_high_descriptor(tmp_path):
    code = """
fds = {}
for n in os.listdir("/proc/self/fd"):
    try:
        fds[n] = os.readlink(f"/proc/self/fd/{n}")
    except FileNotFoundError:  # the listing's own descriptor, closed by now
        pass
report(fds)
"""
    trace = tmp_path / "trace"
    plain, without = run_client([], code)
    traced, with_trace = run_client(["--trace", str(trace)], code)
    assert plain.returncode == 0 and traced.returncode == 0, traced.stderr.decode()
    high = {n: path for n, path in with_trace[0].items() if int(n) >= 1000}
    assert list(high.values()) == [str(trace.resolve())]
    low = {n: path for n, path in with_trace[0].items() if int(n) < 1000}
    assert sorted(low) == sorted(without[0])


def test_other_paths_and_descriptors_pass_through(tmp_path):
    data = tmp_path / "data"
    code = f"""
path = {str(data)!r}
fd = os.open(path, os.O_RDWR | os.O_CREAT, 0o600)
report(os.write(fd, bytes([0xD0, 0x61])))
os.lseek(fd, 0, 0)
report(list(os.read(fd, 10)))
os.close(fd)
report(oct(os.stat(path).st_mode & 0o777))
report(attempt(os.open, {str(tmp_path / "i2c-1")!r}, os.O_RDWR))
"""
    result, values = run_client([], code)
    assert result.returncode == 0, result.stderr.decode()
    assert values == [2, [0xD0, 0x61], "0o600", "ENOENT"]


def test_device_option_chooses_the_simulated_node(tmp_path):
    node = tmp_path / "bus0"
    code = f"""
report(attempt(read_register, open_at(0x77, {str(node)!r}), 0xD0, 1))
report(os.path.exists({str(node)!r}))
"""
    result, values = run_client(["--device", str(node)], code)
    assert result.returncode == 0, result.stderr.decode()
    assert values == [[0x61], False]


@pytest.mark.skipif(os.path.exists("/dev/i2c-1"), reason="this machine has a real /dev/i2c-1")
def test_only_the_configured_node_is_simulated(tmp_path):
    result, values = run_client(["--device", str(tmp_path / "bus0")], "report(attempt(os.open, DEVICE, os.O_RDWR))")
    assert result.returncode == 0, result.stderr.decode()
    assert values == ["ENOENT"]


# A C library with a 32-bit time_t has these beside them, for programs built with 64-bit time.
TIME64_CALLS = {
    "__clock_gettime64", "__gettimeofday64", "__time64", "__nanosleep64", "__clock_nanosleep_time64",
    "__ioctl_time64", "__fcntl_time64", "__fstat64_time64", "__fstatat64_time64",
    "__pthread_cond_timedwait64", "__pthread_cond_clockwait64", "__sem_timedwait64", "__sem_clockwait64",
    "__pthread_mutex_timedlock64", "__pthread_mutex_clocklock64", "__pthread_rwlock_timedrdlock64",
    "__pthread_rwlock_timedwrlock64", "__pthread_rwlock_clockrdlock64", "__pthread_rwlock_clockwrlock64",
    "__ppoll64", "__pselect64", "__select64",
}


@pytest.mark.skipif(shutil.which("nm") is None, reason="no nm to list the library's symbols")
def test_the_library_shows_only_the_calls_it_takes_over():
    listing = subprocess.run(["nm", "-D", "--defined-only", str(BUILD_DIR / "libtarvel-sim.so")],
                             capture_output=True, text=True, check=True).stdout
    exported = {line.split()[-1] for line in listing.splitlines() if line.strip()}
    assert exported == {
        "open", "open64", "openat", "openat64", "__open_2", "__open64_2", "__openat_2", "__openat64_2",
        "close", "close_range", "closefrom", "dup", "dup2", "dup3", "fcntl", "fcntl64", "lockf", "lockf64",
        "fstat", "fstat64", "fstatat", "fstatat64", "read", "__read_chk", "write", "ioctl",
        "connect", "send", "sendto", "sendmsg", "recv", "__recv_chk", "recvfrom", "__recvfrom_chk", "recvmsg",
        "lseek", "__lseek", "lseek64", "llseek", "pread", "pread64", "__pread_chk", "__pread64_chk", "pwrite",
        "pwrite64", "readv", "writev", "preadv", "preadv64", "pwritev", "pwritev64", "preadv2", "preadv64v2",
        "pwritev2", "pwritev64v2", "ftruncate", "ftruncate64", "fallocate", "fallocate64", "posix_fallocate",
        "posix_fallocate64", "mmap", "mmap64",
        "clock_gettime", "gettimeofday", "time", "nanosleep", "clock_nanosleep", "usleep", "sleep",
        "pthread_cond_timedwait", "pthread_cond_clockwait", "sem_timedwait", "sem_clockwait",
        "pthread_mutex_timedlock", "pthread_mutex_clocklock", "pthread_rwlock_timedrdlock",
        "pthread_rwlock_timedwrlock", "pthread_rwlock_clockrdlock", "pthread_rwlock_clockwrlock",
        "poll", "__poll_chk", "ppoll", "__ppoll_chk", "select", "pselect", "epoll_wait", "epoll_pwait",
    } | (TIME64_CALLS if NARROW_C_LIBRARY_TIME else set())


def test_the_interpreter_runs_normally_under_the_simulator():
    result = run_python_under_sim([], "import json, subprocess, tempfile; print(json.dumps({'ok': 1}))")
    assert result.returncode == 0, result.stderr.decode()
    assert result.stdout == b'{"ok": 1}\n'
