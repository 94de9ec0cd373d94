"""What scripts/check-install and scripts/wheels both check: a wheel's contents, and an installed tarvel used
as its user would (of the commands, tarvel-log, which needs no extra), from a folder outside the source
tree and on the installed simulator. A user of an environment on another CPU runs each command under
scripts/emulate; what the programs print under the virtual clock is kept, so that the CPUs can be
compared byte for byte."""
import ast
import os
import re
import signal
import struct
import subprocess
import zipfile
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
DEV_PYTHON = ROOT / ".venv" / "bin" / "python"
DAY = ROOT / "examples" / "day_indoors.csv"
# Europe/Berlin, the module's and the console's default zone, is two hours ahead of UTC on this day.
VIRTUAL_CLOCK = "2023-05-17T12:03:09Z"
WHEEL_NAME = re.compile(r"^tarvel-(?P<version>[0-9.]+)-cp37-abi3-(?P<platform>(?P<policy>[a-z0-9_]+?)_"
                        r"(?P<arch>x86_64|aarch64|armv7l))\.whl$")
# The simulator's default environment as read back through the whole stack, printed by the example.
EXAMPLE_LINE = re.compile(r"^2023-05-17 14:03:(09|1\d)  temperature 23\.46 °C  pressure 1008\.52 hPa  "
                          r"humidity 41\.27 %  gas resistance 12\.35 kΩ  status 0xb0$")
CONSOLE_LINE = re.compile(r"^2023-05-17 14:03:(09|1\d) Nr 1, Tmp 23\.46 °C, Prs 1008\.52 hPa, Hum 41\.27 %rH, "
                          r"GsR 12\.35 kΩ, Status 0xb0$")
# The commands of tarvel_programs, as pyproject.toml's [project.scripts] names them, with their modules.
COMMANDS = {"tarvel-log": "log_csv", "tarvel-mqtt": "mqtt_publish", "tarvel-exporter": "prometheus_exporter",
            "tarvel-plot": "plot_csv"}
# ELF class, byte order and machine of each CPU's programs, and for armv7l the hard-float EABI 5 flags that
# pip looks for in its interpreter.
ELF_TARGETS = {"x86_64": (2, 1, 62, None), "aarch64": (2, 1, 183, None), "armv7l": (1, 1, 40, 0x05000400)}
READINGS = """
import tarvel
tarvel.init("/dev/i2c-1", 0x77)
tarvel.forced_mode()
for _ in range(20):
    print(repr(tarvel.get_data()))
"""


class Tally:
    def __init__(self, program):
        self.program = program
        self.passed = 0
        self.failed = 0
        self.label = ""

    def say(self, line):
        print(line, flush=True)

    def check(self, name, ok, detail=""):
        if ok:
            self.passed += 1
            self.say("ok    " + self.label + name)
        else:
            self.failed += 1
            self.say("FAIL  " + self.label + name + (": " + detail if detail else ""))
        return ok

    def finish(self):
        print("%s: %d passed, %d failed" % (self.program, self.passed, self.failed))
        return 1 if self.failed or not self.passed else 0


def run(argv, **kwargs):
    return subprocess.run([str(a) for a in argv], capture_output=True, text=True, **kwargs)


def tail(text, lines=25):
    return "\n" + "\n".join(text.strip().splitlines()[-lines:])


def user_env(venv):
    """The environment of a user who activated the virtual environment."""
    env = {k: v for k, v in os.environ.items()
           if not k.startswith("TARVEL_SIM_") and k not in ("PYTHONPATH", "PYTHONHOME", "LD_PRELOAD")}
    env["VIRTUAL_ENV"] = str(venv)
    env["PATH"] = str(venv / "bin") + os.pathsep + env.get("PATH", "")
    return env


def take_sigint():
    """Called first in the main thread: the programs started later get SIGINT's default action, as in a
    terminal, even when this script runs in the background, where SIGINT is ignored and would stay ignored
    in them; a handler of this process's own is reset by exec."""
    signal.signal(signal.SIGINT, signal.default_int_handler)


class User:
    """Someone who activated the environment venv and works in the folder outside. prefix comes before each
    command (scripts/emulate for an environment of another CPU); transcript keeps, by name, what the
    programs printed or wrote under the virtual clock."""

    def __init__(self, venv, outside, prefix=(), timeout=120):
        self.venv = venv
        self.outside = outside
        self.prefix = [str(a) for a in prefix]
        self.timeout = timeout
        self.env = user_env(venv)
        # The programs' state (the air-quality estimate's) in a home of this check's own, not the caller's.
        self.env["XDG_STATE_HOME"] = str(Path(outside) / "state")
        self.transcript = {}

    def run(self, argv, **kwargs):
        return run(self.prefix + [str(a) for a in argv], cwd=self.outside, env=self.env, timeout=self.timeout,
                   **kwargs)

    def popen(self, argv, **kwargs):
        return subprocess.Popen(self.prefix + [str(a) for a in argv], cwd=self.outside, env=self.env, **kwargs)

    def keep(self, name, result):
        self.transcript[name] = (result.returncode, result.stdout, result.stderr)


def elf_header(data):
    """(class, byte order, machine, flags) of an ELF file's first 64 bytes, or None for another file."""
    if len(data) < 52 or data[:4] != b"\x7fELF":
        return None
    elf_class, order = data[4], data[5]
    endian = "<" if order == 1 else ">"
    machine = struct.unpack_from(endian + "H", data, 18)[0]
    flags = struct.unpack_from(endian + "I", data, 36 if elf_class == 1 else 48)[0]
    return elf_class, order, machine, flags


def check_wheel(tally, wheel, work, arch):
    """The wheel as built: its name and tag (linux_<arch>), its contents (the module for arch's CPU, exporting
    only its entry point and not linking libpython, the stub, the programs' package and its commands, both
    compiled programs and the preload library). Returns its name's parts, or None."""
    name = WHEEL_NAME.match(wheel.name)
    platform = "linux_" + arch
    if not tally.check("the wheel is tagged cp37-abi3-%s (%s)" % (platform, wheel.name),
                       name is not None and name["platform"] == platform):
        return None
    version = name["version"]
    unpacked = work / "unpacked"
    with zipfile.ZipFile(wheel) as archive:
        members = set(archive.namelist())
        data = "tarvel-%s.data/" % version
        wanted = {"tarvel.abi3.so", "tarvel-stubs/__init__.pyi", data + "scripts/tarvel_console",
                  data + "scripts/tarvel-sim", data + "data/lib/tarvel/libtarvel-sim.so"}
        tally.check("the wheel holds the module, the stub, both programs and the preload library",
                    wanted <= members, "missing " + ", ".join(sorted(wanted - members)))
        package = {"tarvel_programs/" + module.name for module in (ROOT / "tarvel_programs").glob("*.py")}
        tally.check("the wheel holds the package tarvel_programs: its modules, and nothing else of it",
                    {m for m in members if m.startswith("tarvel_programs/")} == package,
                    "found " + ", ".join(sorted(m for m in members if m.startswith("tarvel_programs/"))))
        entry_points = archive.read("tarvel-%s.dist-info/entry_points.txt" % version).decode()
        scripts = dict(re.findall(r"^(tarvel-[a-z]+) = (\S+)$", entry_points, re.MULTILINE))
        tally.check("its entry points are the commands " + ", ".join(COMMANDS),
                    scripts == {c: "tarvel_programs.%s:main" % m for c, m in COMMANDS.items()}, entry_points)
        metadata = archive.read("tarvel-%s.dist-info/METADATA" % version).decode()
        extras = set(re.findall(r"^Provides-Extra: (.*)$", metadata, re.MULTILINE))
        requires = re.findall(r"^Requires-Dist: (.*)$", metadata, re.MULTILINE)
        tally.check("the wheel requires nothing but offers the examples' extras: mqtt, prometheus, plot, examples",
                    extras == {"mqtt", "prometheus", "plot", "examples"} and bool(requires)
                    and all("extra ==" in r for r in requires), "extras %s, requires %s" % (sorted(extras), requires))
        wheel_file = archive.read("tarvel-%s.dist-info/WHEEL" % version).decode()
        tags = re.findall(r"^Tag: (.*)$", wheel_file, re.MULTILINE)
        tally.check("its WHEEL file says cp37-abi3-" + platform, tags == ["cp37-abi3-" + platform], str(tags))
        headers = {m: elf_header(archive.open(m).read(64)) for m in sorted(members)}
        archive.extractall(unpacked, ["tarvel.abi3.so"])
    elves = {m: h for m, h in headers.items() if h is not None}
    elf_class, order, machine, flags = ELF_TARGETS[arch]
    wrong = [m for m, h in elves.items()
             if h[:3] != (elf_class, order, machine) or (flags is not None and h[3] & flags != flags)]
    tally.check("its %d programs and libraries are all built for %s" % (len(elves), arch),
                len(elves) >= 4 and not wrong, "not for %s: %s" % (arch, ", ".join(wrong)))
    module = unpacked / "tarvel.abi3.so"
    dynamic = run(["readelf", "-d", module])
    tally.check("the module does not link libpython",
                dynamic.returncode == 0 and "libpython" not in dynamic.stdout, tail(dynamic.stdout, 40))
    symbols = run(["readelf", "--dyn-syms", "-W", module])
    exported = [f[7] for f in (line.split() for line in symbols.stdout.splitlines())
                if len(f) >= 8 and f[4] in ("GLOBAL", "WEAK") and f[6] != "UND"]
    tally.check("the module exports PyInit_tarvel and nothing else",
                symbols.returncode == 0 and exported == ["PyInit_tarvel"], str(exported) + symbols.stderr)
    return name


def check_import(tally, user):
    """import tarvel loads the installed module. Returns the environment's site-packages."""
    python = user.venv / "bin" / "python"
    where = user.run([python, "-c", "import sysconfig, tarvel; print(sysconfig.get_path('platlib')); "
                                    "print(tarvel.__file__)"])
    lines = where.stdout.split()
    ok = where.returncode == 0 and len(lines) == 2 and lines[1] == str(Path(lines[0]) / "tarvel.abi3.so")
    tally.check("import tarvel outside the source tree loads the installed module", ok, where.stdout + where.stderr)
    return Path(lines[0]) if ok else None


def check_module(tally, user):
    """The module's readings, in full precision, over the changing world of the example day with noise."""
    result = user.run(["tarvel-sim", "--virtual-clock", VIRTUAL_CLOCK, "--scenario", DAY, "--noise", "7", "--",
                       "python", "-c", READINGS])
    user.keep("the module's readings over a day with noise", result)
    try:
        readings = [ast.literal_eval(line) for line in result.stdout.splitlines()]
    except (SyntaxError, ValueError):
        readings = []
    tally.check("the module reads 20 times under the installed tarvel-sim, through a changing world",
                result.returncode == 0 and len(readings) == 20 and all(len(r) == 11 for r in readings)
                and all(r[:3] == [2023, 5, 17] for r in readings) and len({tuple(r[6:10]) for r in readings}) > 1,
                "status %d, stdout %r, stderr %r" % (result.returncode, result.stdout, result.stderr))


def check_launcher(tally, user):
    helped = user.run(["tarvel-sim", "--help"])
    user.keep("tarvel-sim --help", helped)
    tally.check("tarvel-sim --help", helped.returncode == 0 and "--virtual-clock" in helped.stdout,
                helped.stdout + helped.stderr)


def check_examples(tally, user):
    sim = ["tarvel-sim", "--virtual-clock", VIRTUAL_CLOCK, "--"]
    example = user.run(sim + ["python", ROOT / "examples" / "read_sensor.py", "--count", "2"])
    user.keep("examples/read_sensor.py --count 2", example)
    lines = example.stdout.splitlines()
    tally.check("examples/read_sensor.py --count 2 prints two readings under the installed tarvel-sim",
                example.returncode == 0 and len(lines) == 2 and all(EXAMPLE_LINE.match(x) for x in lines),
                "status %d, stdout %r, stderr %r" % (example.returncode, example.stdout, example.stderr))

    # Ctrl-C at the terminal: the whole foreground group gets SIGINT while the example waits between readings.
    example = user.popen(["tarvel-sim", "--", "python", ROOT / "examples" / "read_sensor.py"],
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, process_group=0)
    first_line = example.stdout.readline()
    os.killpg(example.pid, signal.SIGINT)
    rest, errors = example.communicate(timeout=user.timeout)
    tally.check("examples/read_sensor.py stops on Ctrl-C with status 130 and no traceback",
                " temperature " in first_line and example.returncode == 130 and errors == "",
                "status %d, stdout %r, stderr %r" % (example.returncode, first_line + rest, errors))

    log = user.outside / "readings.csv"
    logger = ["tarvel-log", log]
    first = user.run(sim + logger + ["--count", "2"])
    second = user.run(sim + logger + ["--count", "1"])
    rows = log.read_text().splitlines() if log.exists() else []
    tally.check("tarvel-log appends to its file and writes the header only once",
                first.returncode == 0 and second.returncode == 0 and len(rows) == 4
                and rows[0].startswith("time,") and not any(r.startswith("time,") for r in rows[1:])
                and all(r.startswith("2023-05-17T14:03:") and r.endswith(",176") for r in rows[1:]),
                "status %d and %d, file %r, stderr %r" % (first.returncode, second.returncode, rows,
                                                          first.stderr + second.stderr))
    # The chip goes away after the first reading, and comes back after 10 s: the logger reports the failure
    # once, carries on, and writes rows again once the chip is back.
    vanish = user.run(["tarvel-sim", "--virtual-clock", VIRTUAL_CLOCK, "--vanish-after", "1", "--return-after", "10",
                       "--"] + logger + ["--count", "7"])
    user.keep("tarvel-log, its chip gone after one reading for 10 s", vanish)
    after = log.read_text().splitlines() if log.exists() else []
    user.transcript["the file tarvel-log wrote"] = after
    failures = [line for line in vanish.stderr.splitlines() if line.startswith("tarvel-log: ")]
    tally.check("tarvel-log goes on through a sensor that goes away and comes back, and says so once",
                vanish.returncode == 0 and len(after) > len(rows) + 1 and len(after) < len(rows) + 7
                and failures[:1] == ["tarvel-log: bme68x_set_op_mode: Input/output error"],
                "status %d, %d rows before and %d after, stderr %r" % (vanish.returncode, len(rows), len(after),
                                                                      vanish.stderr))
    helped = user.run(["tarvel-log", "--help"])
    tally.check("tarvel-log --help names the command in its usage",
                helped.returncode == 0 and helped.stdout.startswith("usage: tarvel-log "),
                helped.stdout + helped.stderr)


def check_console(tally, user):
    # The chip goes away after the first reading, so the console ends at its second: status 255.
    console = user.run(["tarvel-sim", "--virtual-clock", VIRTUAL_CLOCK, "--vanish-after", "1", "--",
                        "tarvel_console"], input="1\n")
    lines = console.stdout.splitlines()
    readings = [x for x in lines if " Nr " in x]
    tally.check("tarvel_console answers 1, connects and prints its first reading under the installed tarvel-sim",
                "BME68X is connected" in lines and "STARTING MEASUREMENT" in lines and len(readings) == 1
                and CONSOLE_LINE.match(readings[0]) is not None
                and console.returncode == 255 and console.stderr.strip() != "",
                "status %d, stdout %r, stderr %r" % (console.returncode, console.stdout, console.stderr))
    # A longer run over the example day with noise, ended by the chip going away after 40 readings.
    day = user.run(["tarvel-sim", "--virtual-clock", VIRTUAL_CLOCK, "--scenario", DAY, "--noise", "7",
                    "--vanish-after", "40", "--", "tarvel_console"], input="1\n")
    user.keep("tarvel_console over a day with noise", day)
    tally.check("tarvel_console prints 40 readings over the example day, then ends with status 255",
                day.returncode == 255 and day.stdout.count(" Nr ") == 40 and " Nr 40, " in day.stdout,
                "status %d, stdout %r, stderr %r" % (day.returncode, day.stdout[-2000:], day.stderr))


def use(tally, user):
    """Everything a user does with an installed tarvel. Returns its site-packages, or None."""
    site = check_import(tally, user)
    if site is None:
        return None
    check_module(tally, user)
    check_launcher(tally, user)
    check_examples(tally, user)
    check_console(tally, user)
    return site
