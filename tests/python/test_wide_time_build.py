"""A build for a 32-bit CPU (armhf) keeps time past 2038 and files past 2 GiB: the console and the module call
the C library's 64-bit time and file offset entry points, never the 32-bit ones under the plain names."""
import struct
import subprocess

import pytest

from conftest import BUILD_DIR

pytestmark = pytest.mark.skipif(struct.calcsize("P") != 4, reason="a 64-bit C library has only 64-bit ones")

# Each of these takes or gives a time_t or an off_t (or a structure holding one) with the 32-bit widths.
NARROW = {"time", "localtime", "localtime_r", "gmtime", "gmtime_r", "mktime", "timegm", "difftime", "clock_gettime",
          "gettimeofday", "nanosleep", "clock_nanosleep", "ioctl", "fcntl", "open", "openat", "creat", "fopen",
          "lseek", "fseeko", "ftello", "stat", "fstat", "lstat", "fstatat", "ftruncate", "truncate", "mmap", "pread",
          "pwrite", "select", "pselect", "ppoll", "utime", "utimes", "futimens"}
# What the console and the module do call: the clock for the time stamp, and open for the bus.
WIDE = {"__time64", "__localtime64", "open64"}


def imported(path):
    """The names of the functions the program takes from shared libraries."""
    result = subprocess.run(["readelf", "--dyn-syms", "-W", str(path)],
                            capture_output=True, text=True, check=True)
    fields = (line.split() for line in result.stdout.splitlines())
    return {f[7].split("@")[0] for f in fields if len(f) >= 8 and f[6] == "UND"}


@pytest.mark.parametrize("program", ["tarvel_console", "tarvel.abi3.so"])
def test_the_deliverables_call_only_the_64_bit_time_and_offset_entry_points(program):
    names = imported(BUILD_DIR / program)
    assert WIDE <= names, sorted(names)
    assert not names & NARROW, sorted(names & NARROW)
