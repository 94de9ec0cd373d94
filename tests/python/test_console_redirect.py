"""tarvel_console with its standard output in a file, as under `> file`, `| tee` or a service manager.

Each line must be in the file as soon as it is printed: a console interrupted after its second reading
leaves the start-up report and both readings behind. The run uses the real clock, so the console is
still in its 3 s pause after the second reading when the signal arrives.
"""
import errno
import os
import signal
import subprocess
import time

import pytest

from conftest import BUILD_DIR, sanitizer_env, sim_env
from test_console_run import BUS_SETUP, REPORT, reading_lines

CONSOLE = str(BUILD_DIR / "tarvel_console")
WAIT_LIMIT_S = 60


def wait_for_second_reading(console, out):
    """The file's contents once they hold reading 2; fails if the console ends or nothing comes."""
    deadline = time.monotonic() + WAIT_LIMIT_S
    while True:
        text = out.read_bytes()
        if b" Nr 2, " in text and text.endswith(b"\n"):
            return text
        assert console.poll() is None, f"the console ended first (status {console.returncode}): {text!r}"
        assert time.monotonic() < deadline, f"no second reading in the file: {text!r}"
        time.sleep(0.05)


@pytest.mark.parametrize("signum", [signal.SIGINT, signal.SIGTERM], ids=["SIGINT", "SIGTERM"])
def test_an_interrupted_console_leaves_every_printed_line_in_its_file(tmp_path, signum):
    out = tmp_path / "console.out"
    command = [CONSOLE]
    with open(out, "wb") as stdout:
        console = subprocess.Popen([str(BUILD_DIR / "tarvel-sim"), "--", *command], stdin=subprocess.PIPE,
                                   stdout=stdout, stderr=subprocess.PIPE, env=sanitizer_env(command, sim_env()))
    try:
        console.stdin.write(b"1\n")
        console.stdin.close()
        seen = wait_for_second_reading(console, out)
        console.send_signal(signum)
        console.wait(timeout=WAIT_LIMIT_S)
    finally:
        if console.poll() is None:
            console.kill()
            console.wait()

    assert console.returncode == -signum
    assert console.stderr.read() == b""
    text = out.read_bytes()
    assert text == seen
    assert text.startswith(BUS_SETUP + REPORT)
    matches, body = reading_lines(text)
    assert [int(m.group(7)) for m in matches] == [1, 2]
    assert b"".join(m.group(0) for m in matches) == body


def test_output_that_cannot_be_written_is_a_failure_named_once():
    # /dev/full refuses every write, as a full disk does: nothing may be lost without a word.
    command = [CONSOLE]
    with open("/dev/full", "wb") as full:
        result = subprocess.run([str(BUILD_DIR / "tarvel-sim"), "--virtual-clock", "2023-05-17T12:03:09Z", "--",
                                 *command], input=b"1\n", stdout=full, stderr=subprocess.PIPE,
                                env=sanitizer_env(command, sim_env()), timeout=WAIT_LIMIT_S)
    assert result.returncode == 1
    assert result.stderr == b"standard output: %s\n" % os.strerror(errno.ENOSPC).encode()
