"""The launcher: --help, options from the command line and the environment, bad values, the preload
library's whereabouts and the command's exit status."""
import os
import shutil
import subprocess
import time

import pytest

from conftest import BUILD_DIR, run_python_under_sim, run_sim, sim_env

OPTIONS = [
    ("--device", "TARVEL_SIM_DEVICE", "/dev/i2c-1"),
    ("--address", "TARVEL_SIM_ADDRESS", "0x77"),
    ("--absent", "TARVEL_SIM_ABSENT", "off"),
    ("--chip-id", "TARVEL_SIM_CHIP_ID", "0x61"),
    ("--variant", "TARVEL_SIM_VARIANT", "high"),
    ("--temperature", "TARVEL_SIM_TEMPERATURE", "23.4567"),
    ("--pressure", "TARVEL_SIM_PRESSURE", "100852.31"),
    ("--humidity", "TARVEL_SIM_HUMIDITY", "41.2719"),
    ("--gas", "TARVEL_SIM_GAS", "12350"),
    ("--scenario", "TARVEL_SIM_SCENARIO", "off"),
    ("--noise", "TARVEL_SIM_NOISE", "off"),
    ("--nack", "TARVEL_SIM_NACK", "off"),
    ("--short-read", "TARVEL_SIM_SHORT_READ", "off"),
    ("--never-ready", "TARVEL_SIM_NEVER_READY", "off"),
    ("--slow", "TARVEL_SIM_SLOW", "0"),
    ("--vanish-after", "TARVEL_SIM_VANISH_AFTER", "off"),
    ("--return-after", "TARVEL_SIM_RETURN_AFTER", "off"),
    ("--unplug", "TARVEL_SIM_UNPLUG", "bus"),
    ("--trace", "TARVEL_SIM_TRACE", "off"),
    ("--virtual-clock", "TARVEL_SIM_VIRTUAL_CLOCK", "off"),
    ("--bus-speed", "TARVEL_SIM_BUS_SPEED", "100000"),
    ("--sensor", "TARVEL_SIM_SENSOR", "off"),
]


DEVICE_REFUSAL = ("'{}' is an existing file but not an I2C bus (a character device of i2c-dev, major 89), "
                  "which the command would no longer reach")


def option_entry(help_text, option):
    """The lines of one option's entry in --help."""
    lines = help_text.splitlines()
    start = next(i for i, line in enumerate(lines) if line.split()[:1] == [option])
    end = next(i for i in range(start + 1, len(lines)) if not lines[i].startswith("    "))
    return "\n".join(lines[start:end])


@pytest.mark.parametrize("option, env, default", OPTIONS)
def test_help_lists_every_option_with_its_default_and_variable(option, env, default):
    result = subprocess.run([str(BUILD_DIR / "tarvel-sim"), "--help"], capture_output=True, text=True)
    assert result.returncode == 0
    assert result.stdout.startswith("usage: tarvel-sim [options] -- COMMAND [ARGS]\n")
    entry = option_entry(result.stdout, option)
    assert f"default {default}; {env}=" in entry


BAD = [
    (["--address", "0x80"], "--address"),
    (["--address", "0x78"], "--address"),
    (["--address", "77"], "--address"),
    (["--chip-id", "0x100"], "--chip-id"),
    (["--chip-id", "sixty"], "--chip-id"),
    (["--variant", "medium"], "--variant"),
    (["--temperature", "warm"], "--temperature"),
    (["--temperature", "nan"], "--temperature"),
    (["--temperature", "90"], "--temperature"),
    (["--pressure", "1013"], "--pressure"),
    (["--humidity", "100.5"], "--humidity"),
    (["--gas", "0"], "--gas"),
    (["--gas", "1000"], "--gas"),
    (["--variant", "low", "--gas", "20000000"], "--gas"),
    (["--gas", "20000000", "--variant", "low"], "--gas"),
    (["--noise", "-1"], "--noise"),
    (["--scenario", ""], "--scenario"),
    (["--nack", "0"], "--nack"),
    (["--nack", "-1"], "--nack"),
    (["--short-read", "1.5"], "--short-read"),
    (["--slow", "-5"], "--slow"),
    (["--slow", "3600001"], "--slow"),
    (["--vanish-after", "x"], "--vanish-after"),
    (["--virtual-clock", "2023-13-01T00:00:00Z"], "--virtual-clock"),
    (["--virtual-clock", "2023-02-29T00:00:00Z"], "--virtual-clock"),
    (["--virtual-clock", "2023-05-17T24:00:00Z"], "--virtual-clock"),
    (["--virtual-clock", "yesterday"], "--virtual-clock"),
    (["--virtual-clock", "-5"], "--virtual-clock"),
    (["--bus-speed", "5000001"], "--bus-speed"),
    (["--bus-speed", "-1"], "--bus-speed"),
    (["--bus-speed", "100kHz"], "--bus-speed"),
    (["--bus-speed"], "--bus-speed"),
    (["--device", ""], "--device"),
    (["--device"], "--device"),
    (["--trace", "--"], "--trace"),
    (["--s", "1"], "--s"),
    (["--absent=1"], "--absent"),
    (["--bogus"], "--bogus"),
    (["-x"], "-x"),
]


@pytest.mark.parametrize("args, named", BAD)
def test_a_bad_option_is_one_line_and_status_2(tmp_path, args, named):
    marker = tmp_path / "ran"
    result = subprocess.run([str(BUILD_DIR / "tarvel-sim"), *args, "--", "touch", str(marker)],
                            capture_output=True, text=True)
    assert result.returncode == 2
    assert result.stdout == ""
    lines = result.stderr.splitlines()
    assert len(lines) == 1 and lines[0].startswith("tarvel-sim: ") and named in lines[0]
    assert not marker.exists()


# The exact line, where one that only names the option would not tell the right reason from a wrong one.
REFUSED = [
    (["--help=1"], "--help takes no value (see tarvel-sim --help)"),
    (["--help="], "--help takes no value (see tarvel-sim --help)"),
    (["--temperature", "0x14"], "--temperature: '0x14' is not a temperature from -40 to 85 degrees Celsius"),
    (["--temperature", "1e-400"], "--temperature: '1e-400' is not a temperature from -40 to 85 degrees Celsius"),
    (["--humidity", "1e-310"], "--humidity: '1e-310' is not a relative humidity from 0 to 100 %"),
    (["--pressure", "0x1.8p16"], "--pressure: '0x1.8p16' is not a pressure from 30000 to 110000 Pa"),
    (["--gas", "0x3000"], "--gas: '0x3000' is not a resistance above 0 ohm"),
    (["--nack", "0x10"], "--nack: '0x10' is not a message number (1 or more)"),
    (["--slow", "0x10"], "--slow: '0x10' is not a number of milliseconds from 0 to 3600000"),
    (["--noise", "0x7"], "--noise: '0x7' is not a seed (a whole number from 0 to 18446744073709551615)"),
    (["--bus-speed", "5000001"], "--bus-speed: '5000001' is not a clock rate from 0 to 5000000 Hz"),
    (["--bus-speed", "1e5"], "--bus-speed: '1e5' is not a clock rate from 0 to 5000000 Hz"),
    (["--device", "/dev/null"], "--device: " + DEVICE_REFUSAL.format("/dev/null")),
    (["--return-after", "-1"], "--return-after: '-1' is not a number of seconds from 0 to 31536000"),
    (["--unplug", "wire"], "--unplug: 'wire' is not bus or chip"),
    (["--sensor", "address=0x76,humidity=120"],
     "--sensor: 'address=0x76,humidity=120': humidity: '120' is not a relative humidity from 0 to 100 %"),
    (["--sensor", "temperature=5"], "--sensor: two chips at 0x77 on /dev/i2c-1, where one answers"),
    (["--sensor", "address=0x76", "--sensor", "address=0x76"],
     "--sensor: two chips at 0x76 on /dev/i2c-1, where one answers"),
    (["--sensor", "device=/dev/null"], "--sensor: " + DEVICE_REFUSAL.format("/dev/null")),
    (["--sensor", "address=0x76,scenario=/nonexistent/w.csv"],
     "--sensor: /nonexistent/w.csv: No such file or directory"),
]


@pytest.mark.parametrize("args, line", REFUSED)
def test_a_refused_option_says_why(tmp_path, args, line):
    marker = tmp_path / "ran"
    result = subprocess.run([str(BUILD_DIR / "tarvel-sim"), *args, "--", "touch", str(marker)],
                            capture_output=True, text=True)
    assert (result.returncode, result.stdout, result.stderr) == (2, "", f"tarvel-sim: {line}\n")
    assert not marker.exists()


def test_no_command_is_a_usage_error():
    result = subprocess.run([str(BUILD_DIR / "tarvel-sim"), "--absent"], capture_output=True, text=True)
    assert result.returncode == 2
    assert result.stderr == "tarvel-sim: no command given (see tarvel-sim --help)\n"


@pytest.mark.parametrize(
    "env, args, expected",
    [
        ({"TARVEL_SIM_CHIP_ID": "0x55"}, [], "0x55\n"),
        ({"TARVEL_SIM_CHIP_ID": "0x55"}, ["--chip-id", "0x56"], "0x56\n"),  # the command line wins
        ({"TARVEL_SIM_CHIP_ID": "0x55"}, ["--chip-id=0x57"], "0x57\n"),
        ({"TARVEL_SIM_ADDRESS": "0x76"}, [], ""),
        ({"TARVEL_SIM_ABSENT": "1"}, [], ""),
        ({"TARVEL_SIM_ABSENT": "0"}, [], "0x61\n"),
        ({"TARVEL_SIM_ABSENT": "1"}, ["--address", "0x77"], ""),
    ],
)
def test_options_from_the_environment(env, args, expected):
    result = run_sim(args, ["i2cget", "-y", "1", "0x77", "0xd0"], env=env)
    assert result.stdout.decode() == expected
    assert (result.returncode == 0) == (expected != "")


@pytest.mark.parametrize("env", [{"TARVEL_SIM_ADDRESS": "0x80"}, {"TARVEL_SIM_ABSENT": "yes"},
                                 {"TARVEL_SIM_VARIANT": "low", "TARVEL_SIM_GAS": "20000000"},
                                 {"TARVEL_SIM_BUS_SPEED": "fast"}])
def test_a_bad_environment_value_names_the_variable(env):
    result = run_sim([], ["true"], env=env)
    assert result.returncode == 2
    name = list(env)[-1]
    assert result.stderr.decode().startswith(f"tarvel-sim: {name}: ")


@pytest.mark.parametrize(
    "env, args, status, stdout, stderr",
    [
        # the command line wins over a variable, even one that would be refused
        ({"TARVEL_SIM_CHIP_ID": "sixty"}, ["--chip-id", "0x56"], 0, "0x56\n", ""),
        ({"TARVEL_SIM_ADDRESS": "0x80"}, ["--address=0x77"], 0, "0x61\n", ""),
        ({"TARVEL_SIM_ABSENT": "yes"}, ["--absent"], 2, "", "Error: Read failed\n"),
        ({"TARVEL_SIM_DEVICE": "/dev/null"}, ["--device", "/dev/i2c-1"], 0, "0x61\n", ""),
        # a variable the command line leaves in use is read by the same rules as the option
        ({"TARVEL_SIM_TEMPERATURE": "0x14"}, [], 2, "",
         "tarvel-sim: TARVEL_SIM_TEMPERATURE: '0x14' is not a temperature from -40 to 85 degrees Celsius\n"),
        ({"TARVEL_SIM_DEVICE": "/dev/null"}, [], 2, "",
         "tarvel-sim: TARVEL_SIM_DEVICE: " + DEVICE_REFUSAL.format("/dev/null") + "\n"),
        ({"TARVEL_SIM_BUS_SPEED": "-100000"}, ["--bus-speed", "0"], 0, "0x61\n", ""),
        ({"TARVEL_SIM_BUS_SPEED": "-100000"}, [], 2, "",
         "tarvel-sim: TARVEL_SIM_BUS_SPEED: '-100000' is not a clock rate from 0 to 5000000 Hz\n"),
    ],
)
def test_the_command_line_wins_over_a_bad_variable(env, args, status, stdout, stderr):
    result = run_sim(args, ["i2cget", "-y", "1", "0x77", "0xd0"], env=env)
    assert (result.returncode, result.stdout.decode(), result.stderr.decode()) == (status, stdout, stderr)


def test_help_is_shown_whatever_the_variables_hold():
    env = sim_env({"TARVEL_SIM_TEMPERATURE": "warm"})
    result = subprocess.run([str(BUILD_DIR / "tarvel-sim"), "--help"], capture_output=True, text=True, env=env)
    assert result.returncode == 0 and result.stderr == ""
    assert result.stdout.startswith("usage: tarvel-sim [options] -- COMMAND [ARGS]\n")


def test_children_inherit_the_options():
    code = """
import os, subprocess
print(os.environ["TARVEL_SIM_CHIP_ID"], os.environ["TARVEL_SIM_SLOW"])
print(subprocess.run(["sh", "-c", "i2cget -y 1 0x77 0xd0"], capture_output=True, text=True).stdout, end="")
"""
    result = run_python_under_sim(["--chip-id", "0x58"], code, env={"TARVEL_SIM_SLOW": "5"})
    assert result.returncode == 0, result.stderr.decode()
    assert result.stdout.decode() == "0x58 5\n0x58\n"


def test_the_preload_library_comes_first_in_ld_preload():
    library = str((BUILD_DIR / "libtarvel-sim.so").resolve())
    # A sanitized build's runs keep the sanitizer runtime ahead of everything (conftest.sanitizer_env).
    runtime = os.environ["LD_PRELOAD"].split(":")[0] + ":" if os.environ.get("TARVEL_SANITIZE") == "1" else ""
    code = "import os; print(os.environ['LD_PRELOAD'])"
    alone = run_python_under_sim([], code, env={"LD_PRELOAD": ""})
    assert alone.stdout.decode() == f"{runtime}{library}\n"
    existing = run_python_under_sim([], code, env={"LD_PRELOAD": "libm.so.6"})
    assert existing.stdout.decode() == f"{runtime}{library}:libm.so.6\n"
    again = run_python_under_sim([], code, env={"LD_PRELOAD": f"libm.so.6:{library}"})
    assert again.stdout.decode() == f"{runtime}libm.so.6:{library}\n"


@pytest.mark.skipif(os.environ.get("TARVEL_SANITIZE") == "1", reason="the real runtime is preloaded first there")
def test_a_leading_sanitizer_runtime_stays_first_in_ld_preload():
    library = str((BUILD_DIR / "libtarvel-sim.so").resolve())
    runtime = "/nonexistent/libasan.so.8"
    result = run_sim([], ["sh", "-c", 'echo "$LD_PRELOAD"'], env={"LD_PRELOAD": f"{runtime}:libm.so.6"})
    assert result.stdout.decode() == f"{runtime}:{library}:libm.so.6\n"
    alone = run_sim([], ["sh", "-c", 'echo "$LD_PRELOAD"'], env={"LD_PRELOAD": runtime})
    assert alone.stdout.decode() == f"{runtime}:{library}\n"


@pytest.mark.skipif(os.environ.get("TARVEL_SANITIZE") == "1", reason="every run there preloads it")
def test_a_preloaded_sanitizer_runtime_does_not_hang_the_set_up():
    # The runtime sets itself up on its first intercepted call, inside the simulator's own set-up, and
    # reads the clock that the simulator interposes.
    found = subprocess.run(["gcc", "-print-file-name=libasan.so"], capture_output=True, text=True)
    runtime = os.path.realpath(found.stdout.strip())
    if found.returncode != 0 or not os.path.exists(runtime):
        pytest.skip("no AddressSanitizer runtime on this machine")
    result = run_sim(["--virtual-clock", "2023-05-17T12:03:09Z"], ["sh", "-c", "i2cget -y 1 0x77 0xd0"],
                     env={"LD_PRELOAD": runtime, "ASAN_OPTIONS": "detect_leaks=0"}, timeout=30)
    assert result.returncode == 0, result.stderr.decode()
    assert result.stdout == b"0x61\n"


@pytest.mark.parametrize("sim_args", [[], ["--virtual-clock", "2023-05-17T12:03:09Z"]])
def test_a_clock_read_by_the_allocator_while_the_c_librarys_calls_are_looked_up_does_not_hang(sim_args):
    # The program's free() reads the clock, and every look-up the simulator makes at its start frees. It
    # brings its own allocator, so a sanitized build's runtime is not preloaded ahead of it (run_sim would).
    argv = [str(BUILD_DIR / "tarvel-sim"), *sim_args, "--", str(BUILD_DIR / "tarvel_clock_in_free")]
    env = {k: v for k, v in sim_env().items() if k != "LD_PRELOAD"}
    try:
        result = subprocess.run(argv, capture_output=True, env=env, timeout=20)
    except subprocess.TimeoutExpired:
        pytest.fail("the simulator waited on itself")
    assert result.returncode == 0, result.stderr.decode()
    clock_reads, seconds = map(int, result.stdout.split())
    assert clock_reads > 0
    assert abs(seconds - (1684324989 if sim_args else time.time())) < 60


def test_an_installed_layout_finds_the_library_in_lib_tarvel(tmp_path):
    (tmp_path / "bin").mkdir()
    (tmp_path / "lib" / "tarvel").mkdir(parents=True)
    shutil.copy(BUILD_DIR / "tarvel-sim", tmp_path / "bin")
    shutil.copy(BUILD_DIR / "libtarvel-sim.so", tmp_path / "lib" / "tarvel")
    result = subprocess.run([str(tmp_path / "bin" / "tarvel-sim"), "--", "i2cget", "-y", "1", "0x77", "0xd0"],
                            capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    assert result.stdout == "0x61\n"


def test_a_launcher_without_its_library_says_so(tmp_path):
    shutil.copy(BUILD_DIR / "tarvel-sim", tmp_path)
    result = subprocess.run([str(tmp_path / "tarvel-sim"), "--", "true"], capture_output=True, text=True)
    assert result.returncode == 127
    assert "libtarvel-sim.so" in result.stderr


@pytest.mark.parametrize(
    "command, status",
    [(["sh", "-c", "exit 7"], 7), (["true"], 0), (["no-such-command-here"], 127), ([os.devnull], 126)],
)
def test_the_exit_status_is_the_commands(command, status):
    assert run_sim([], command).returncode == status


def test_a_command_may_follow_the_options_without_dashes():
    result = subprocess.run([str(BUILD_DIR / "tarvel-sim"), "--chip-id", "0x42", "i2cget", "-y", "1", "0x77", "0xd0"],
                            capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    assert result.stdout == "0x42\n"


@pytest.mark.parametrize(
    "env, status, stdout, stderr",
    [
        ({}, 0, "0x61\n", ""),
        ({"TARVEL_SIM_CHIP_ID": "0x33"}, 0, "0x33\n", ""),
        ({"TARVEL_SIM_ADDRESS": "0x80"}, 2, "", "tarvel-sim: TARVEL_SIM_ADDRESS: '0x80' is not 0x76 or 0x77"),
        ({"TARVEL_SIM_TRACE": "/nonexistent-folder/trace"}, 2, "", "tarvel-sim: cannot open the trace file"),
    ],
)
def test_the_library_works_without_the_launcher(env, status, stdout, stderr):
    clean = {k: v for k, v in os.environ.items() if not k.startswith("TARVEL_SIM_")}
    clean.update(env, LD_PRELOAD=str(BUILD_DIR / "libtarvel-sim.so"))
    result = subprocess.run(["i2cget", "-y", "1", "0x77", "0xd0"], capture_output=True, text=True, env=clean)
    assert result.returncode == status
    assert result.stdout == stdout
    assert result.stderr.startswith(stderr) and len(result.stderr.splitlines()) <= 1


@pytest.mark.parametrize("kind", ["regular file", "directory", "character device", "missing"])
def test_a_device_path_that_holds_no_i2c_bus_is_refused(tmp_path, kind):
    device = {"regular file": tmp_path / "i2c-1", "directory": tmp_path, "character device": "/dev/null",
              "missing": tmp_path / "missing"}[kind]
    if kind == "regular file":
        device.write_text("notes")
    code = f"import os; print(os.major(os.fstat(os.open({str(device)!r}, os.O_RDWR)).st_rdev))"
    result = run_python_under_sim(["--device", str(device)], code)
    if kind == "missing":
        assert result.returncode == 0, result.stderr.decode()
        assert result.stdout == b"89\n"  # the simulated node
        assert result.stderr == b""
    else:
        assert result.returncode == 2
        assert result.stdout == b""
        assert result.stderr.decode() == "tarvel-sim: --device: " + DEVICE_REFUSAL.format(device) + "\n"


# getopt takes an option by any prefix that names it alone: the new options leave every such prefix of the
# old ones as it was.
@pytest.mark.parametrize("args, env", [
    (["--chip", "0x60"], {"TARVEL_SIM_CHIP_ID": "0x60"}),
    (["--van", "3"], {"TARVEL_SIM_VANISH_AFTER": "3"}),
    (["--vanish", "3"], {"TARVEL_SIM_VANISH_AFTER": "3"}),
    (["--te", "20"], {"TARVEL_SIM_TEMPERATURE": "20"}),
    (["--sh", "2"], {"TARVEL_SIM_SHORT_READ": "2"}),
])
def test_the_prefixes_of_the_old_options_name_what_they_named(args, env):
    code = "import os; print(sorted((k, v) for k, v in os.environ.items() if k.startswith('TARVEL_SIM_') and k not in ('TARVEL_SIM_RUN', 'TARVEL_SIM_RUN_ID')))"
    result = run_python_under_sim(args, code)
    assert result.returncode == 0, result.stderr.decode()
    assert result.stdout.decode().strip() == str(sorted(env.items()))


def test_the_sensors_of_the_command_line_win_over_the_variable():
    code = "import os; print(os.environ['TARVEL_SIM_SENSOR'])"
    env = {"TARVEL_SIM_SENSOR": "address=0x76,temperature=5"}
    result = run_python_under_sim(["--sensor", "device=/dev/i2c-3", "--sensor", "address=0x76;device=/dev/i2c-4"],
                                  code, env=env)
    assert result.returncode == 0, result.stderr.decode()
    assert result.stdout.decode() == "device=/dev/i2c-3;address=0x76;device=/dev/i2c-4\n"
    result = run_python_under_sim([], code, env=env)
    assert result.stdout.decode() == "address=0x76,temperature=5\n"


def test_a_sensors_scenario_is_handed_on_by_its_absolute_path(tmp_path):
    (tmp_path / "w.csv").write_text("time,temperature\n0,5\n")
    code = "import os; print(os.environ['TARVEL_SIM_SENSOR'])"
    result = subprocess.run([str(BUILD_DIR / "tarvel-sim"), "--sensor", "address=0x76,scenario=w.csv,slow=1", "--",
                             "python3", "-c", code], capture_output=True, text=True, cwd=tmp_path, env=sim_env())
    assert result.returncode == 0, result.stderr
    assert result.stdout == f"address=0x76,scenario={tmp_path / 'w.csv'},slow=1\n"
