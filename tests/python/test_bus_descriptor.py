"""The bus descriptor belongs to the module: no program it starts inherits it, and once the program has
closed it and reused the number, the module never touches that file."""
import json
import textwrap

import pytest

from conftest import run_python_under_sim, trace_lines

CLOCK = ["--virtual-clock", "2023-05-17T12:03:09Z"]

OPEN_FIVE = "tarvel.init('/dev/i2c-1', 0x77); tarvel.forced_mode()"
OPEN_OBJECT = "s = tarvel.Sensor()"
READ_FIVE = "tarvel.get_data()"
READ_OBJECT = "s.read()"


def run(code, sim_args=()):
    result = run_python_under_sim([*CLOCK, *sim_args], textwrap.dedent(code))
    assert result.returncode == 0, result.stderr.decode()
    return json.loads(result.stdout.decode().splitlines()[-1])


@pytest.mark.parametrize("opening", [OPEN_FIVE, OPEN_OBJECT])
def test_no_program_started_inherits_the_bus(opening):
    """Every descriptor of the node (i2c-dev's major 89) is close-on-exec."""
    flags = run(f"""
        import fcntl, json, os, tarvel
        {opening}
        node = [fd for fd in map(int, os.listdir("/proc/self/fd"))
                if os.path.exists(f"/proc/self/fd/{{fd}}") and os.major(os.fstat(fd).st_rdev) == 89]
        print(json.dumps([bool(fcntl.fcntl(fd, fcntl.F_GETFD) & fcntl.FD_CLOEXEC) for fd in node]))
        """)
    assert flags and all(flags)


@pytest.mark.parametrize("opening, reading", [(OPEN_FIVE, READ_FIVE), (OPEN_OBJECT, READ_OBJECT)])
def test_a_closed_and_reused_descriptor_is_left_to_the_program(tmp_path, opening, reading):
    """As daemonising code does: every descriptor closed, then a file opened, which takes the bus's
    number. The next reading opens the node afresh; the program's file gets only its own bytes."""
    trace = tmp_path / "trace"
    out = tmp_path / "out"
    seen = run(f"""
        import json, os, tarvel
        {opening}
        os.closerange(3, 1024)
        fd = os.open({str(out)!r}, os.O_WRONLY | os.O_CREAT)
        {reading}
        os.write(fd, b"precious\\n")
        {reading}
        os.close(fd)
        print(json.dumps(fd))
        """, ["--trace", str(trace)])
    assert seen >= 3
    assert out.read_bytes() == b"precious\n"
    lines = trace_lines(trace)
    assert not [line for line in lines if "70 72 65 63" in line]
    # Each reading ends with the read of its heater set-point: both were taken.
    assert len([line for line in lines if line.startswith("write 0x77 64 -> 1")]) == 2
