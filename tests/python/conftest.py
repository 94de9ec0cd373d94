"""Shared fixtures: where the build put the deliverables and the simulator, and how to run under it."""
import argparse
import os
import pathlib
import re
import struct
import subprocess
import sys
import sysconfig

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
BUILD_DIR = pathlib.Path(os.environ.get("TARVEL_BUILD_DIR", ROOT / "build"))
# The short programs to read and copy; the installed ones are the package tarvel_programs at the root.
EXAMPLES = ROOT / "examples"
# An ARM build's tests (set by its ctest run), on the target's own interpreter; under qemu-user by
# scripts/emulate, unless this machine runs the target's programs itself (armhf on most arm64 kernels).
CROSS_BUILD = os.environ.get("TARVEL_CROSS_BUILD") == "1"
EMULATED = os.environ.get("TARVEL_EMULATED") == "1"
# The interpreter is a program with a 32-bit time_t (Debian 12's armhf Python): its clock ends in 2038.
NARROW_TIME = sysconfig.get_config_var("SIZEOF_TIME_T") == 4
# The C library's own time_t, that of a program built without _TIME_BITS=64, has 32 bits (armhf, whichever
# width its Python was built with): the C library has 64-bit time calls beside the plain ones. The build
# measures it (set by its ctest run); on its own, a 32-bit CPU's.
NARROW_C_LIBRARY_TIME = int(os.environ.get("TARVEL_C_LIBRARY_TIME_T", struct.calcsize("P"))) == 4

# i2c-tools are in /usr/sbin, which Debian leaves off a normal user's PATH; the tests run them by name.
if "/usr/sbin" not in os.environ.get("PATH", "").split(os.pathsep):
    os.environ["PATH"] = os.pathsep.join(filter(None, [os.environ.get("PATH"), "/usr/sbin"]))


def part_of(text):
    """K/N, the K-th of N parts, as two numbers; argparse's error otherwise."""
    k, _, n = text.partition("/")
    if not (k.isdigit() and n.isdigit() and 1 <= int(k) <= int(n)):
        raise argparse.ArgumentTypeError(f"{text!r} is not K/N with 1 <= K <= N")
    return int(k), int(n)


def pytest_addoption(parser):
    # A long file under emulation is run as several ctest entries, one part each, so that it no longer
    # sets the floor of the run's wall time (tests/CMakeLists.txt).
    parser.addoption("--part", type=part_of, metavar="K/N",
                     help="run only the K-th of N parts of the collected tests: every N-th, from the K-th")


def pytest_collection_modifyitems(config, items):
    part = config.getoption("--part")
    if part is None:
        return
    k, n = part
    # Every N-th rather than a block, so that a parametrized test's cases, which cost alike, are spread.
    config.hook.pytest_deselected(items=[item for i, item in enumerate(items) if i % n != k - 1])
    items[:] = items[k - 1::n]


TRACE_PID = re.compile(r"^\d+ ")


def without_pid(line):
    """A trace line without the process id it starts with; other lines (marks a test added) as they are."""
    return TRACE_PID.sub("", line, count=1)


def trace_lines(path):
    """The lines of a trace file, each without its process id."""
    return [without_pid(line) for line in pathlib.Path(path).read_text().splitlines()]


def program(name):
    """The command line of tarvel_programs.<name> (tarvel-log's log_csv, say) on this interpreter: the
    installed command runs the module's main() alike. It finds the package through PYTHONPATH, which
    sim_env() and programs_env() set."""
    return [sys.executable, "-m", "tarvel_programs." + name]


def sim_env(extra=None):
    env = {k: v for k, v in os.environ.items() if not k.startswith("TARVEL_SIM_")}
    env["PYTHONPATH"] = os.pathsep.join([str(BUILD_DIR), str(ROOT)])
    if extra:
        env.update(extra)
    return env


@pytest.fixture(scope="session", autouse=True)
def state_home(tmp_path_factory):
    """The programs keep their air-quality state in $XDG_STATE_HOME/tarvel by default: in the tests, in a
    folder of the session's own rather than in the home of whoever runs them. A test that looks at what the
    programs say about that state gives them a folder of its own."""
    with pytest.MonkeyPatch.context() as patch:
        patch.setenv("XDG_STATE_HOME", str(tmp_path_factory.mktemp("state-home")))
        yield


@pytest.fixture(scope="session")
def build_dir():
    return BUILD_DIR


def run_sim(sim_args, command, *, input=None, env=None, timeout=60):
    """Runs command under tarvel-sim with the given launcher options; returns the CompletedProcess (bytes)."""
    argv = [str(BUILD_DIR / "tarvel-sim"), *sim_args, "--", *command]
    return subprocess.run(argv, input=input, capture_output=True, env=sanitizer_env(command, sim_env(env)),
                          timeout=timeout)


def run_python_under_sim(sim_args, code, **kwargs):
    """Runs a Python snippet (with the built module importable) under tarvel-sim."""
    return run_sim(sim_args, [sys.executable, "-c", code], **kwargs)


# A tiny i2c-dev client for snippets run under the simulator: the ioctl numbers, the kernel's structures
# (through smbus2's ctypes definitions) and attempt(), which gives a call's result or its errno name.
I2C_CLIENT = """
import ctypes, errno, fcntl, json, os, sys
from smbus2.smbus2 import i2c_msg, i2c_rdwr_ioctl_data, i2c_smbus_ioctl_data
from smbus2.smbus2 import union_i2c_smbus_data as i2c_smbus_data
I2C_SLAVE, I2C_SLAVE_FORCE, I2C_FUNCS, I2C_RDWR, I2C_SMBUS = 0x0703, 0x0706, 0x0705, 0x0707, 0x0720
DEVICE = "/dev/i2c-1"

def attempt(call, *args):
    try:
        result = call(*args)
    except OSError as e:
        return errno.errorcode[e.errno]
    return list(result) if isinstance(result, bytes) else result

def report(value):
    print(json.dumps(value), flush=True)

def open_at(address, path=DEVICE):
    fd = os.open(path, os.O_RDWR)
    fcntl.ioctl(fd, I2C_SLAVE, address)
    return fd

def read_register(fd, register, length):
    os.write(fd, bytes([register]))
    return os.read(fd, length)

def rdwr(fd, *messages):
    data = i2c_rdwr_ioctl_data.create(*messages)
    return fcntl.ioctl(fd, I2C_RDWR, data)

def smbus(fd, read_write, command, size, data=None):
    request = i2c_smbus_ioctl_data(read_write=read_write, command=command, size=size,
                                   data=ctypes.pointer(data) if data is not None else None)
    return fcntl.ioctl(fd, I2C_SMBUS, request)
"""


def run_client(sim_args, code, **kwargs):
    """Runs I2C_CLIENT plus code under tarvel-sim; returns (CompletedProcess, the values it report()ed)."""
    import json

    result = run_python_under_sim(sim_args, I2C_CLIENT + code, **kwargs)
    values = [json.loads(line) for line in result.stdout.decode().splitlines() if line.strip()]
    return result, values


def sanitizer_env(command, env):
    """In a sanitized build (TARVEL_SANITIZE=1, set by its ctest run) the sanitizer runtime stays first in
    LD_PRELOAD, also where a test sets its own list, and the project's own programs check for leaks."""
    if os.environ.get("TARVEL_SANITIZE") != "1":
        return env
    runtime = os.environ["LD_PRELOAD"].split(":")[0]
    preload = [p for p in env.get("LD_PRELOAD", "").split(":") if p and p != runtime]
    env["LD_PRELOAD"] = ":".join([runtime, *preload])
    if pathlib.Path(command[0]).resolve().parent == BUILD_DIR.resolve():
        env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":detect_leaks=1"
    return env


def foreign_env():
    """The environment for a program that runs none of the project's code (a broker, a plotting library):
    without the sanitizer runtime that a sanitized build preloads, whose interceptors such programs were
    never built for."""
    return {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}


def programs_env():
    """foreign_env() for a program of tarvel_programs that runs none of the project's compiled code (the plot)."""
    return dict(foreign_env(), PYTHONPATH=str(ROOT))
