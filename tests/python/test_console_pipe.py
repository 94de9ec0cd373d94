"""The console piped into `head -n 3`.

head takes the first three lines and exits; the console's next write then meets a pipe with no reader
and the console ends by SIGPIPE's default action, as a shell pipeline expects. The pipe is made one page
small, so that the console's output (some 30 KB over its 300 readings under the virtual clock) cannot fit
in it and head's buffer: the console cannot finish before head has gone.
"""
import fcntl
import os
import signal
import subprocess

from conftest import BUILD_DIR, run_sim, sanitizer_env, sim_env

CLOCK = ["--virtual-clock", "2023-05-17T12:03:09Z"]
CONSOLE = str(BUILD_DIR / "tarvel_console")


def test_the_console_into_head_gives_intact_lines_and_ends_quietly_by_sigpipe():
    clean = run_sim(CLOCK, [CONSOLE], input=b"1\n")
    assert clean.returncode == 0
    first_lines = b"".join(clean.stdout.splitlines(keepends=True)[:3])
    assert first_lines == b"linux_device_handle = 3\nChoose I2C adress\nEnter 0 for 0x76\n"
    # More than the one-page pipe and head's own read buffer (8 KiB) can take in before head exits.
    assert len(clean.stdout) > 4 * 4096

    read_end, write_end = os.pipe()
    fcntl.fcntl(write_end, fcntl.F_SETPIPE_SZ, 4096)
    console_cmd = [CONSOLE]
    console = subprocess.Popen([str(BUILD_DIR / "tarvel-sim"), *CLOCK, "--", *console_cmd],
                               stdin=subprocess.PIPE, stdout=write_end, stderr=subprocess.PIPE,
                               env=sanitizer_env(console_cmd, sim_env()))
    head = subprocess.Popen(["head", "-n", "3"], stdin=read_end, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE)
    os.close(read_end)
    os.close(write_end)
    # The answer first: the console's output waits in its buffer until the prompt has been answered.
    console.stdin.write(b"1\n")
    console.stdin.close()
    head_out, head_err = head.communicate(timeout=60)
    console_err = console.stderr.read()
    console.wait(timeout=60)

    assert head.returncode == 0 and head_err == b""
    assert head_out == first_lines
    # Killed by the signal, not ended by a handler or a crash: nothing on standard error, no core text.
    assert console.returncode == -signal.SIGPIPE
    assert console_err == b""
