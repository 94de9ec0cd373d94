"""One chip, one bus and one clock per tarvel-sim run: every process started under it (children, shells,
pipelines) talks to the same chip, message by message as on a shared adapter, and the trace names each
process, and the run lasts as long as the last of its processes. The preload library alone, without the
launcher, gives each program a chip of its own."""
import subprocess
import sys

import pytest

from conftest import BUILD_DIR, I2C_CLIENT, TRACE_PID, run_client, run_sim, sim_env, trace_lines

SET_THEN_GET = ["sh", "-c", "i2cset -y 1 0x77 0x72 0x05; i2cget -y 1 0x77 0x72"]


def test_a_register_set_by_one_process_is_read_by_the_next():
    result = run_sim([], SET_THEN_GET)
    assert result.returncode == 0, result.stderr.decode()
    assert result.stdout == b"0x05\n"


def test_a_pipeline_shares_the_chip_too():
    result = run_sim([], ["sh", "-c", "i2cset -y 1 0x77 0x72 0x03 && i2cget -y 1 0x77 0x72 | cat"])
    assert result.stdout == b"0x03\n", result.stderr.decode()


def test_each_run_starts_with_a_chip_of_its_own():
    assert run_sim([], SET_THEN_GET).stdout == b"0x05\n"
    assert run_sim([], ["i2cget", "-y", "1", "0x77", "0x72"]).stdout == b"0x00\n"


def test_the_library_alone_gives_each_program_its_own_chip():
    env = sim_env({"LD_PRELOAD": str(BUILD_DIR / "libtarvel-sim.so")})
    result = subprocess.run(SET_THEN_GET, capture_output=True, env=env, timeout=60)
    assert result.returncode == 0, result.stderr.decode()
    assert result.stdout == b"0x00\n"


# Two processes read the identity and the variant with combined transfers, many times over, while they
# run side by side: a transfer's messages are never split by the other's.
CONCURRENT = """
import subprocess, sys
reader = '''
fd = open_at(0x77)
seen = set()
for _ in range(2000):
    first, second = i2c_msg.read(0x77, 1), i2c_msg.read(0x77, 1)
    rdwr(fd, i2c_msg.write(0x77, [0xD0]), first)
    rdwr(fd, i2c_msg.write(0x77, [0xF0]), second)
    seen.add((list(first)[0], list(second)[0]))
report(sorted(seen))
'''
children = [subprocess.Popen([sys.executable, "-c", I2C_CLIENT_CODE + reader], stdout=subprocess.PIPE)
            for _ in range(2)]
outputs = [child.communicate()[0].decode() for child in children]
report([json.loads(output) for output in outputs])
"""


def test_combined_transfers_of_two_processes_side_by_side_stay_whole(tmp_path):
    trace = tmp_path / "trace"
    code = f"I2C_CLIENT_CODE = {I2C_CLIENT!r}\n" + CONCURRENT
    result, values = run_client(["--trace", str(trace)], code, timeout=120)
    assert result.returncode == 0, result.stderr.decode()
    assert values == [[[[0x61, 0x01]], [[0x61, 0x01]]]]
    pids = {TRACE_PID.match(line).group(0) for line in trace.read_text().splitlines()}
    assert len(pids) == 2


def test_a_measurement_started_by_one_process_is_read_by_another():
    # One process starts a forced measurement; another, later on the shared clock, finds its new data.
    code = """
import subprocess, sys
fd = open_at(0x77)
os.write(fd, bytes([0x74, 0x25]))
trigger_status = read_register(fd, 0x1D, 1)[0]
time.sleep(1)
check = "fd = open_at(0x77)\\nreport(list(read_register(fd, 0x1D, 1)))"
later = subprocess.run([sys.executable, "-c", I2C_CLIENT_CODE + check], capture_output=True, text=True)
report([trigger_status, json.loads(later.stdout)[0]])
"""
    result, values = run_client(["--virtual-clock", "0"], "import time\nI2C_CLIENT_CODE = " + repr(I2C_CLIENT) + code)
    assert result.returncode == 0, result.stderr.decode()
    measuring, new_data = 0x20, 0x80
    trigger_status, later_status = values[0]
    assert trigger_status & measuring and not trigger_status & new_data
    assert later_status & new_data and not later_status & measuring


def test_messages_are_counted_over_the_run():
    # The third message of the run is the first of the second i2cget (each makes a write and a read).
    three_gets = "i2cget -y 1 0x77 0xd0; i2cget -y 1 0x77 0xd0; i2cget -y 1 0x77 0xd0"
    result = run_sim(["--nack", "3"], ["sh", "-c", three_gets])
    assert result.stdout == b"0x61\n0x61\n"
    assert len(result.stderr.decode().splitlines()) == 1


def test_a_forked_child_writes_its_own_id_into_the_trace(tmp_path):
    trace = tmp_path / "trace"
    code = """
fd = open_at(0x77)
read_register(fd, 0xD0, 1)
child = os.fork()
if child == 0:
    read_register(fd, 0xF0, 1)
    os._exit(0)
os.waitpid(child, 0)
report([os.getpid(), child])
"""
    result, values = run_client(["--trace", str(trace)], code)
    assert result.returncode == 0, result.stderr.decode()
    parent, child = values[0]
    lines = trace.read_text().splitlines()
    assert [line.split()[0] for line in lines if " read " in line] == [str(parent), str(child)]
    assert trace_lines(trace)[-2:] == ["write 0x77 f0 -> 1", "read 0x77 1 01 -> 1"]


def test_a_process_started_after_its_run_ended_says_so():
    result = run_sim([], ["sh", "-c", 'echo "$TARVEL_SIM_RUN"'])
    path = result.stdout.decode().strip()
    env = sim_env({"LD_PRELOAD": str(BUILD_DIR / "libtarvel-sim.so"), "TARVEL_SIM_RUN": path})
    late = subprocess.run(["i2cget", "-y", "1", "0x77", "0xd0"], capture_output=True, text=True, env=env, timeout=60)
    assert late.returncode == 2
    assert late.stderr.startswith(f"tarvel-sim: cannot open TARVEL_SIM_RUN ({path}): ")
    assert "has the tarvel-sim run that started this process ended?" in late.stderr


# Processes of a run that the command does not wait for, or that lose the run's descriptor on the way: the
# shell script run under tarvel-sim, and what the run prints. The loop waits for the command (the shell
# itself, $$) to have ended, a zombie that its parent has yet to reap included, and says nothing: in a cross
# build its cut and sleep are the host's programs, whose dynamic loader warns that it cannot take the
# target's preloaded library.
AFTER_THE_COMMAND = ('(while s=$(cut -d" " -f3 /proc/$$/stat) && [ "$s" != Z ]; do sleep 0.01; done 2>/dev/null; '
                     '{}) &')
GET_ID = "i2cget -y 1 0x77 0xd0"
SUBPROCESS_GET = 'import subprocess; subprocess.run(["i2cget", "-y", "1", "0x77", "0xd0"], check=True)'
# A descriptor handed to a new program keeps its open file, with the address set before.
PASSED_ACROSS_EXEC = """
import fcntl, os, subprocess, sys
fd = os.open("/dev/i2c-1", os.O_RDWR)
fcntl.ioctl(fd, 0x0703, 0x77)
child = "import os; fd = int(os.environ['FD']); os.write(fd, bytes([0xd0])); print(hex(os.read(fd, 1)[0]))"
subprocess.run([sys.executable, "-c", child], pass_fds=[fd], env={**os.environ, "FD": str(fd)}, check=True)
subprocess.run(["sh", "-c", 'exec "$0" -c "$1" 2>&1', sys.executable, child.replace("0xd0", "0xf0")],
               pass_fds=[fd], env={**os.environ, "FD": str(fd)}, check=True)
os.close(fd)
"""
RUN_LIFE = [
    ("background_child_outlives_the_command", AFTER_THE_COMMAND.format("echo late; " + GET_ID), "late\n0x61\n"),
    ("its_subprocess_closes_the_descriptor", AFTER_THE_COMMAND.format('"$PY" -c "$CODE"'), "0x61\n"),
    ("a_shell_that_lost_the_descriptor_hands_it_on", AFTER_THE_COMMAND.format('"$PY" -c "$CODE_CHAIN"'), "0x61\n"),
    ("a_simulated_descriptor_passed_across_exec", 'exec "$PY" -c "$CODE_PASS"', "0x61\n0x1\n"),
    ("closed_by_a_parent_that_is_gone", '"$PY" -c "$CODE_ORPHAN"', "0x61\n"),
]
# The shell loses the descriptor to subprocess and takes it back from its parent, where its own child finds it.
CHAIN = 'import subprocess; subprocess.run(["sh", "-c", "i2cget -y 1 0x77 0xd0; true"], check=True)'
# The program closes every descriptor it did not open and leaves a child behind, which waits for the
# program's end (a zombie that is yet to be reaped included) and then has no parent left to take the run
# from: the run's descriptor was never closed.
ORPHAN = '''
import ctypes, os, subprocess
ctypes.CDLL(None).closefrom(3)
wait = 'while read -r _ _ s _ < "/proc/$0/stat" && [ "$s" != Z ]; do :; done 2>/dev/null'
subprocess.Popen(["sh", "-c", wait + "; i2cget -y 1 0x77 0xd0", str(os.getpid())])
'''


@pytest.mark.parametrize("script, out", [c[1:] for c in RUN_LIFE], ids=[c[0] for c in RUN_LIFE])
def test_a_run_lasts_as_long_as_its_processes(script, out):
    env = {"PY": sys.executable, "CODE": SUBPROCESS_GET, "CODE_CHAIN": CHAIN, "CODE_PASS": PASSED_ACROSS_EXEC,
           "CODE_ORPHAN": ORPHAN}
    result = run_sim([], ["sh", "-c", script], env=env, timeout=60)
    assert (result.returncode, result.stdout.decode(), result.stderr.decode()) == (0, out, "")


# A TARVEL_SIM_RUN that names no run's state is refused before the program runs and the file stays as it
# was: an ordinary empty file, by its path or open as the descriptor named.
NOT_A_RUN = [
    ("a_path", 'TARVEL_SIM_RUN="$1" exec i2cget -y 1 0x77 0xd0', "TARVEL_SIM_RUN ({file}) is not the number of a "
     "descriptor"),
    ("a_descriptor_of_an_empty_file", 'exec 7<>"$1"; TARVEL_SIM_RUN=7 exec i2cget -y 1 0x77 0xd0',
     "TARVEL_SIM_RUN (7) is not the state of a tarvel-sim run"),
    ("a_descriptor_of_a_pipe", 'echo | TARVEL_SIM_RUN=0 exec i2cget -y 1 0x77 0xd0',
     "TARVEL_SIM_RUN (0) is not the state of a tarvel-sim run"),
]


@pytest.mark.parametrize("script, reason", [c[1:] for c in NOT_A_RUN], ids=[c[0] for c in NOT_A_RUN])
def test_a_file_that_is_no_runs_state_is_refused_and_left_alone(tmp_path, script, reason):
    empty = tmp_path / "empty"
    empty.write_bytes(b"")
    env = sim_env()
    library = str(BUILD_DIR / "libtarvel-sim.so")
    result = subprocess.run(["sh", "-c", f"export LD_PRELOAD={library}; " + script, "sh", str(empty)],
                            capture_output=True, text=True, env=env, timeout=60)
    assert (result.returncode, result.stdout) == (2, "")
    assert result.stderr == f"tarvel-sim: {reason.format(file=empty)}\n"
    assert empty.read_bytes() == b""


def test_the_run_keeps_no_descriptor_of_the_command_open():
    # Nothing of the simulator's holds the command's output open: a reader sees its end when it ends.
    started = subprocess.Popen([str(BUILD_DIR / "tarvel-sim"), "--", "sh", "-c", "echo done"],
                               stdout=subprocess.PIPE, env=sim_env())
    assert started.stdout.read() == b"done\n"
    assert started.wait(timeout=60) == 0


def test_an_open_files_state_goes_with_its_last_descriptor_and_is_shared_with_a_fork():
    # A forked child's I2C_SLAVE moves the parent's descriptor too, as the two share one open file. Every
    # open of the node is an open of the run's file, which the run's own descriptor holds as well: the
    # opens still held are the descriptors of that file beside it.
    code = """
def held():
    run = os.readlink(f"/proc/self/fd/{os.environ['TARVEL_SIM_RUN']}")
    names = [n for n in os.listdir("/proc/self/fd") if n != os.environ["TARVEL_SIM_RUN"]]
    return sum(os.path.exists(f"/proc/self/fd/{n}") and os.readlink(f"/proc/self/fd/{n}") == run for n in names)
for _ in range(200):
    fd = open_at(0x77)
    copy = os.dup(fd)
    os.close(fd)
    os.close(copy)
fd = open_at(0x76)
child = os.fork()
if child == 0:
    fcntl.ioctl(fd, I2C_SLAVE, 0x77)
    os._exit(0)
os.waitpid(child, 0)
report([held(), attempt(read_register, fd, 0xD0, 1)])
os.close(fd)
report(held())
"""
    result, values = run_client([], code)
    assert result.returncode == 0, result.stderr.decode()
    assert values == [[1, [0x61]], 0]
