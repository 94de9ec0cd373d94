"""The simulator against what programs and files may do to it: a program's own use of the run's or the
trace's descriptor number, launchers nested in a traced run or sharing its trace file, and scenario files
that are too big, endless or binary."""
import os
import resource
import subprocess

import pytest

from conftest import BUILD_DIR, CROSS_BUILD, run_sim, sanitizer_env, sim_env, trace_lines

SIM = str(BUILD_DIR / "tarvel-sim")
# A cross build's tests have the target's dash, whose redirections take one digit, but no bash: the host's
# cannot load the target's preload library.
needs_bash = pytest.mark.skipif(CROSS_BUILD, reason="bash is the host's in a cross build")
# AddressSanitizer reserves terabytes of address space for its shadow memory, and cannot start in a small one.
SANITIZED = os.environ.get("TARVEL_SANITIZE") == "1"
READ_ID = "i2cget -y 1 0x77 0xd0"
ID_READ_LINE = "read 0x77 1 61 -> 1"

# A program's own descriptor on the number of the run's state (TARVEL_SIM_RUN) or of the trace
# (TARVEL_SIM_TRACE_FD): the simulator's descriptor moves aside, the program's file is the program's,
# and the programs started after it still find the run and write to the trace. $run and $trace are the
# two numbers; "$1" is a file of the program's own, which must get only what the program writes to it.
OWN_NUMBER = [
    ("bash_exec_and_flock_on_the_runs_number", ["bash", "-c", 'eval "exec $run>\\"\\$1\\""; flock "$run"; '
                                                f'{READ_ID}; echo mine >&"$run"', "bash"]),
    ("python_dup2_onto_the_runs_number", ["python3", "-c", """
import os, subprocess, sys
fd = os.open(sys.argv[1], os.O_WRONLY)
os.dup2(fd, int(os.environ["run"]))
subprocess.run(["i2cget", "-y", "1", "0x77", "0xd0"], check=True, close_fds=False)
os.write(int(os.environ["run"]), b"mine\\n")
"""]),
    ("python_dup3_onto_the_runs_number", ["python3", "-c", """
import os, subprocess, sys
fd = os.open(sys.argv[1], os.O_WRONLY)
os.dup2(fd, int(os.environ["run"]), inheritable=False)
subprocess.run(["i2cget", "-y", "1", "0x77", "0xd0"], check=True)
os.write(int(os.environ["run"]), b"mine\\n")
"""]),
    ("python_dup2_onto_the_runs_number_then_its_own_read", ["python3", "-c", """
import fcntl, os, sys
fd = os.open(sys.argv[1], os.O_WRONLY)
os.dup2(fd, int(os.environ["run"]))
node = os.open("/dev/i2c-1", os.O_RDWR)
fcntl.ioctl(node, 0x0703, 0x77)
os.write(node, b"\\xd0")
print(f"0x{os.read(node, 1).hex()}", flush=True)
os.write(int(os.environ["run"]), b"mine\\n")
"""]),
    ("fcntl_dupfd_from_the_runs_number", ["python3", "-c", """
import fcntl, os, subprocess, sys
fd = os.open(sys.argv[1], os.O_WRONLY)
copy = fcntl.fcntl(fd, fcntl.F_DUPFD, int(os.environ["run"]))
os.set_inheritable(copy, True)
subprocess.run(["i2cget", "-y", "1", "0x77", "0xd0"], check=True, close_fds=False)
os.write(copy, b"mine\\n")
"""]),
    ("bash_exec_on_the_traces_number", ["bash", "-c", 'eval "exec $trace>\\"\\$1\\""; '
                                        f'{READ_ID}; echo mine >&"$trace"', "bash"]),
    ("python_dup2_onto_the_traces_number", ["python3", "-c", """
import os, subprocess, sys
fd = os.open(sys.argv[1], os.O_WRONLY)
os.dup2(fd, int(os.environ["trace"]))
subprocess.run(["i2cget", "-y", "1", "0x77", "0xd0"], check=True, close_fds=False)
os.write(int(os.environ["trace"]), b"mine\\n")
"""]),
]


@pytest.mark.parametrize("trace_to", ["file", "descriptor"])
@pytest.mark.parametrize("command", [pytest.param(c[1], id=c[0], marks=needs_bash if c[1][0] == "bash" else ())
                                     for c in OWN_NUMBER])
def test_a_programs_own_descriptor_number_leaves_the_run_and_the_trace_whole(tmp_path, command, trace_to):
    own = tmp_path / "own"
    own.write_text("")
    trace = tmp_path / "trace"
    numbers = 'export run=$TARVEL_SIM_RUN trace=${TARVEL_SIM_TRACE_FD%% *}; exec "$@"'
    script = ["sh", "-c", f"{READ_ID} && {numbers}", "sh", *command, str(own)]
    if trace_to == "file":
        result = run_sim(["--trace", str(trace)], script)
    else:
        with open(trace, "wb") as target:
            result = subprocess.run([SIM, "--trace", f"/dev/fd/{target.fileno()}", "--", *script],
                                    capture_output=True, pass_fds=[target.fileno()],
                                    env=sanitizer_env(script, sim_env()))
    assert result.stderr.decode() == ""
    assert result.returncode == 0
    assert result.stdout.decode() == "0x61\n0x61\n"
    assert own.read_text() == "mine\n"
    assert trace_lines(trace).count(ID_READ_LINE) == 2


@needs_bash
def test_a_run_inside_a_run_is_found_again_as_its_own_after_it_moved(tmp_path):
    # The inner run's chip has another identity: a program of the inner run that finds the outer run's
    # state, also inherited, in place of its own would read 0x61.
    inner = f'eval "exec $TARVEL_SIM_RUN>\\"\\$1\\""; {READ_ID}'
    outer = f'"$1" --chip-id 0x55 -- bash -c "$2" bash "$3"; {READ_ID}'
    result = run_sim([], ["sh", "-c", outer, "sh", SIM, inner, str(tmp_path / "own")])
    assert result.stderr.decode() == ""
    assert result.stdout.decode() == "0x55\n0x61\n"


def test_a_launcher_inside_a_traced_run_appends_to_its_trace(tmp_path):
    trace = tmp_path / "trace"
    result = run_sim(["--trace", str(trace)], ["sh", "-c", f'{READ_ID}; "$1" -- {READ_ID}; {READ_ID}', "sh", SIM])
    assert result.returncode == 0, result.stderr
    assert result.stdout.decode() == "0x61\n" * 3
    assert trace_lines(trace).count(ID_READ_LINE) == 3


def test_a_second_run_on_the_trace_file_of_a_live_run_appends_to_it(tmp_path):
    trace = tmp_path / "trace"
    first = subprocess.Popen([SIM, "--trace", str(trace), "--", "sh", "-c", f"{READ_ID}; read go; {READ_ID}"],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=sim_env())
    assert first.stdout.readline() == b"0x61\n"
    second = run_sim(["--trace", str(trace)], ["sh", "-c", READ_ID])
    first.stdin.close()
    assert first.stdout.read() == b"0x61\n"
    assert first.wait() == 0
    assert second.returncode == 0, second.stderr
    assert trace_lines(trace).count(ID_READ_LINE) == 3
    # Once no run writes to it, the next run's trace starts empty again.
    assert run_sim(["--trace", str(trace)], ["sh", "-c", READ_ID]).returncode == 0
    assert trace_lines(trace).count(ID_READ_LINE) == 1


def refused(args, memory=None):
    """tarvel-sim run with args and a command that must never start, with at most memory bytes of address
    space when given; its exit status and standard error."""
    def limit():
        resource.setrlimit(resource.RLIMIT_AS, (memory, memory))
    command = ["sh", "-c", "echo started"]
    result = subprocess.run([SIM, *args, "--", *command], capture_output=True, env=sanitizer_env(command, sim_env()),
                            preexec_fn=limit if memory is not None else None)
    assert result.stdout == b""
    return result.returncode, result.stderr


def filled(path, head, filler, size):
    """A scenario file starting with head, filled up with filler to size bytes."""
    with open(path, "wb") as out:
        out.write(head)
        out.write(filler * ((size - len(head)) // len(filler)))
    return path


MiB = 1 << 20

# Files that are refused with one line, without being read to their end and in a small address space.
TOO_BIG = [
    ("the_kernels_endless_pagemap", lambda d: "/proc/self/pagemap",
     "/proc/self/pagemap:1:1: the line is longer than 4096 bytes"),
    ("past_the_size_limit", lambda d: filled(d / "big.csv", b"time,temperature\n", b"0,20\n", 16 * MiB + 5),
     "big.csv: larger than 16 MiB (16777216 bytes)"),
    ("a_sparse_gigabyte_with_a_bad_third_line",
     lambda d: sparse(d / "sparse.csv", b"time,temperature\n0,20\n1,90\n", 1 << 30),
     "sparse.csv: larger than 16 MiB (16777216 bytes)"),
    ("past_the_row_limit", lambda d: filled(d / "rows.csv", b"time,temperature\n", b"0,20\n", 5 * (10**6 + 1) + 17),
     "rows.csv:1000002:1: more than 1000000 rows"),
    ("a_bad_third_line_in_a_big_file",
     lambda d: filled(d / "deep.csv", b"time,temperature\n0,20\n1,90\n", b"2,20\n", 15 * MiB),
     "deep.csv:3:3: '90' is not a temperature from -40 to 85 degrees Celsius"),
    ("a_line_without_end", lambda d: filled(d / "long.csv", b"time,temperature\n0,", b"0", 8192),
     "long.csv:2:1: the line is longer than 4096 bytes"),
]


def sparse(path, head, size):
    with open(path, "wb") as out:
        out.write(head)
        out.truncate(size)
    return path


@pytest.mark.skipif(SANITIZED, reason="the sanitizers' shadow memory needs a large address space")
@pytest.mark.parametrize("make, message", [c[1:] for c in TOO_BIG], ids=[c[0] for c in TOO_BIG])
def test_a_scenario_too_big_is_refused_in_one_line_in_little_memory(tmp_path, make, message):
    status, stderr = refused(["--scenario", str(make(tmp_path))], memory=64 << 20)
    assert status == 2
    lines = stderr.decode().splitlines()
    assert len(lines) == 1, lines
    assert lines[0].startswith("tarvel-sim: --scenario: ")
    assert lines[0].endswith(message)


# Bytes that a terminal would act on or show as something else are written as \xNN in the reason.
BINARY = [
    ("non_ascii_in_the_header", b"time,temp\xe9rature\n0,20\n", "'temp\\xe9rature' is not a column"),
    ("control_bytes_in_a_cell", b"time,temperature\n0,2\x1b[2J0\n", "'2\\x1b[2J0' is not a temperature"),
    ("a_cell_of_high_bytes", b"time,temperature\n\xff\xfe,20\n", "'\\xff\\xfe' is not a time"),
]


@pytest.mark.parametrize("content, expected", [c[1:] for c in BINARY], ids=[c[0] for c in BINARY])
def test_binary_bytes_of_a_scenario_are_escaped_in_the_message(tmp_path, content, expected):
    scenario = tmp_path / "binary.csv"
    scenario.write_bytes(content)
    status, stderr = refused(["--scenario", str(scenario)])
    assert status == 2
    assert all(0x20 <= b < 0x7f for b in stderr.rstrip(b"\n")), stderr
    assert expected in stderr.decode("ascii")


# The launcher's own messages quote what they were given the same way.
LAUNCHER_BINARY = [
    ("an_unknown_option", [b"--t\xff\x1b"], b"true", "unknown or ambiguous option '--t\\xff\\x1b'"),
    ("a_trace_that_cannot_be_made", [b"--trace", b"/nonexistent/\xff\x07/t"], b"true",
     "--trace: cannot create '/nonexistent/\\xff\\x07/t'"),
    ("a_command_not_found", [], b"no-such-\xfe\x1b", "cannot run 'no-such-\\xfe\\x1b'"),
]


@pytest.mark.parametrize("args, command, expected", [c[1:] for c in LAUNCHER_BINARY],
                         ids=[c[0] for c in LAUNCHER_BINARY])
def test_binary_bytes_given_to_the_launcher_are_escaped_in_its_message(args, command, expected):
    result = subprocess.run([SIM.encode(), *args, b"--", command], capture_output=True, env=sim_env())
    assert result.returncode != 0
    assert all(0x20 <= b < 0x7f for b in result.stderr.rstrip(b"\n")), result.stderr
    assert expected in result.stderr.decode("ascii")
