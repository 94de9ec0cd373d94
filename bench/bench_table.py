"""Runs every benchmark against a build folder and prints one Markdown table of figures against the goals.

Each figure is the median of several runs; a goal that is missed is marked, never fatal. The exit status
is non-zero only when a benchmark could not be run or its output could not be read.
"""
import argparse
import json
import os
import pathlib
import platform
import pty
import re
import select
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request

BENCH_DIR = pathlib.Path(__file__).resolve().parent
ROOT = BENCH_DIR.parent
# tarvel-exporter as the installed command runs it, from the source tree (clean_env puts it on PYTHONPATH).
EXPORTER = ["-m", "tarvel_programs.prometheus_exporter"]
SHARED_SENSOR = BENCH_DIR / "shared_sensor.py"
VIRTUAL_DAY = BENCH_DIR / "virtual_day.py"
AIR_QUALITY = BENCH_DIR / "air_quality.py"

# The sensor's own limit with the fixed settings: 42,590 us of conversion plus 100 ms of heating.
EXPECTED_DEL_PERIOD_US = 142_590
# Goals for one reading.
WALL_RATIO_GOAL = 1.01
WALL_OVER_DEL_PERIOD_GOAL_US = 2_000
CPU_GOAL_US = 500
BUS_CALLS_GOAL = 11
COMPENSATION_GOAL_NS = 1_000
# The simulator's bus clock, as a Raspberry Pi's I2C runs by default. A message of n bytes after the address
# byte takes 9 cycles a byte, the address included, and one each for its start and stop.
BUS_SPEED_HZ = 100_000

# Programs reading one sensor back to back: together they keep it as busy as it can be, and none waits
# for more than its share, a reading of each program, and a little.
SHARED_PROGRAMS = (1, 2, 4)
SHARED_THROUGHPUT_GOAL = 0.97
SHARED_WAIT_SLACK_MS = 10
# A thread beside the readings keeps its pace.
THREAD_PACE_GOAL = 0.95

SCRAPE_P99_GOAL_MS = 10
SCRAPE_PAUSE_S = 0.005
LOAD_CLIENTS = 50
LOAD_P99_GOAL_MS = 50

# A run with a big scenario pays for its parse once, however many processes it starts.
SCENARIO_ROWS = 1_000_000
SCENARIO_PROCESSES = 6
SCENARIO_RATIO_GOAL = 2

# The air-quality estimate costs a small part of the reading it comes from, and its state file is written
# at most once per 10 minutes of readings, whatever the number of programs, and once at each one's clean
# stop.
AIR_CPU_GOAL = 0.05
AIR_WRITES_GOAL = 24 * 6 + 2

CONSOLE_READY_LINE = b"STARTING MEASUREMENT"
CONSOLE_TIMEOUT_S = 30


class BenchError(Exception):
    """A benchmark that could not run, or whose output could not be read."""


class Run:
    """How many times each figure is taken."""

    def __init__(self, short):
        self.readings = 3 if short else 30
        self.processes = 3 if short else 15
        self.console_runs = 2 if short else 7
        self.scrapes = 50 if short else 500
        self.load_seconds = 2 if short else 30
        self.compensation_repetitions = 3 if short else 10
        self.scenario_runs = 2 if short else 5
        self.shared_seconds = 1 if short else 10
        self.thread_seconds = 1 if short else 5
        self.cpu_readings = 300 if short else 3000
        self.days = 1 if short else 3
        self.air_updates = 2000 if short else 20000
        # Google Benchmark's own default (0.5 s per repetition) is kept for the full run.
        self.compensation_min_time = "0.01" if short else None


def parse_args(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build-dir", type=pathlib.Path, default=BENCH_DIR.parent / "build",
                        help="the build folder with the deliverables, the simulator and the benchmarks")
    parser.add_argument("--short", action="store_true",
                        help="a few runs of each, to show that the benchmarks still work")
    return parser.parse_args(argv)


def clean_env(build_dir):
    """The caller's environment without simulator settings, with the built module and the programs of the
    source tree importable."""
    env = {k: v for k, v in os.environ.items() if not k.startswith("TARVEL_SIM_")}
    env["PYTHONPATH"] = os.pathsep.join([str(build_dir), str(ROOT)])
    return env


def run(argv, env, timeout=600):
    try:
        done = subprocess.run(argv, capture_output=True, env=env, timeout=timeout)
    except (OSError, subprocess.TimeoutExpired) as error:
        raise BenchError(f"{argv[0]}: {error}") from error
    if done.returncode != 0:
        raise BenchError(f"{' '.join(map(str, argv))} exited with {done.returncode}:\n"
                         f"{done.stderr.decode(errors='replace')}")
    return done


def json_records(text, what):
    try:
        records = [json.loads(line) for line in text.decode().splitlines() if line.startswith("{")]
    except ValueError as error:
        raise BenchError(f"{what}: unreadable output: {error}") from error
    if not records:
        raise BenchError(f"{what}: no readings in its output")
    return records


def median(values):
    return statistics.median(values)


def wire_us(line):
    """The time on the wire of one message line of the trace: "write 0x77 74 45 -> 2", "read 0x77 17 ... -> 17"."""
    fields = line.split(" -> ", 1)[0].split()
    data_bytes = int(fields[2]) if fields[0] == "read" else len(fields) - 2
    return (9 * (1 + data_bytes) + 2) / BUS_SPEED_HZ * 1e6


def trace_counts(trace, records):
    """I2C messages, ioctls and the messages' time on the wire (µs) per reading, from each reading's lines
    of the simulator's trace."""
    text = trace.read_bytes()
    counts = []
    for record in records:
        # Each line starts with the process id, then the event.
        lines = [line.split(" ", 1)[1] for line in text[record["trace_begin"]:record["trace_end"]].decode().splitlines()]
        messages = [line for line in lines if line.startswith(("read ", "write "))]
        ioctls = sum(1 for line in lines if line.startswith("ioctl "))
        counts.append((len(messages), ioctls, sum(wire_us(line) for line in messages)))
    return counts


def machine_line(build_dir):
    model = "unknown CPU"
    try:
        for line in pathlib.Path("/proc/cpuinfo").read_text().splitlines():
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    except OSError:
        pass
    compiler = "unknown compiler"
    cache = build_dir / "CMakeCache.txt"
    match = re.search(r"^CMAKE_CXX_COMPILER:\w+=(.+)$", cache.read_text(), re.MULTILINE) if cache.exists() else None
    if match:
        try:
            version = subprocess.run([match.group(1), "--version"], capture_output=True, text=True, timeout=30)
            compiler = version.stdout.splitlines()[0]
        except (OSError, IndexError, subprocess.TimeoutExpired):
            compiler = match.group(1)
    return (f"{model}, {os.cpu_count()} cores, Linux {platform.release()}, {compiler}, "
            f"Python {platform.python_version()}")


def reading_path(build_dir, runs, env):
    """The C++ reading path under the simulator with the real clock: once timed, once traced."""
    command = [str(build_dir / "bench_reading_path"), "--readings", str(runs.readings)]
    timed = json_records(run([build_dir / "tarvel-sim", "--", *command], env).stdout, "bench_reading_path")
    with tempfile.TemporaryDirectory() as folder:
        trace = pathlib.Path(folder) / "trace"
        traced_run = run([build_dir / "tarvel-sim", "--trace", trace, "--", *command, "--trace", trace], env)
        traced = json_records(traced_run.stdout, "bench_reading_path --trace")
        counts = trace_counts(trace, traced)
    return timed, traced, counts


def python_path(build_dir, runs, env, settings=None):
    """get_data, or Sensor.read with settings, under the simulator with the real clock: once timed, once
    traced under tracemalloc."""
    command = [sys.executable, str(BENCH_DIR / "python_reading.py"), "--readings", str(runs.readings)]
    if settings is not None:
        command += ["--object", json.dumps(settings)]
    timed = json_records(run([build_dir / "tarvel-sim", "--", *command], env).stdout, "python_reading.py")
    with tempfile.TemporaryDirectory() as folder:
        trace = pathlib.Path(folder) / "trace"
        traced_run = run([build_dir / "tarvel-sim", "--trace", trace, "--",
                          *command, "--trace", str(trace), "--python-allocations"], env)
        traced = json_records(traced_run.stdout, "python_reading.py --python-allocations")
        counts = trace_counts(trace, traced)
    return timed, traced, counts


def strace_calls(build_dir, readings, env, folder):
    """System calls per name that the kernel served for an untimed run of the C++ path with that many
    readings."""
    out = pathlib.Path(folder) / f"strace-{readings}"
    run(["strace", "-f", "-c", "-o", out, "--", build_dir / "tarvel-sim", "--",
         build_dir / "bench_reading_path", "--readings", str(readings), "--untimed"], env)
    calls = {}
    for line in out.read_text().splitlines():
        fields = line.split()
        # "% time, seconds, usecs/call, calls, [errors,] syscall"; the summary line is named "total".
        if len(fields) >= 5 and fields[3].isdigit() and fields[-1] != "total":
            calls[fields[-1]] = int(fields[3])
    return calls


def kernel_calls_per_reading(build_dir, runs, env):
    """The system calls one more reading adds, from two runs that differ only in their number of readings.
    Under the simulator the bus calls never reach the kernel, so this counts everything else a reading
    makes the kernel do. Returns (total, {name: count}), or the reason why strace could not count here.
    The same program has run without strace before, so a failure here is strace's (no ptrace allowed)."""
    if shutil.which("strace") is None:
        return "no strace"
    with tempfile.TemporaryDirectory() as folder:
        try:
            one = strace_calls(build_dir, 1, env, folder)
            more = strace_calls(build_dir, 1 + runs.readings, env, folder)
        except BenchError as error:
            return "strace failed: " + str(error).strip().splitlines()[-1]
    per_name = {name: (more.get(name, 0) - one.get(name, 0)) / runs.readings for name in set(one) | set(more)}
    per_name = {name: count for name, count in per_name.items() if count != 0}
    return sum(per_name.values()), per_name


def compensation(build_dir, runs, env):
    """Median nanoseconds per reading's compensation, by variant."""
    argv = [build_dir / "bench_compensation", "--benchmark_format=json",
            f"--benchmark_repetitions={runs.compensation_repetitions}", "--benchmark_report_aggregates_only=true"]
    if runs.compensation_min_time:
        argv.append(f"--benchmark_min_time={runs.compensation_min_time}")
    try:
        report = json.loads(run(argv, env).stdout)
    except ValueError as error:
        raise BenchError(f"bench_compensation: unreadable output: {error}") from error
    scale = {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}
    medians = {}
    for bench in report.get("benchmarks", []):
        if bench.get("aggregate_name") == "median":
            variant = bench["run_name"].rsplit("/", 1)[-1]
            medians[variant] = bench["real_time"] * scale[bench["time_unit"]]
    if set(medians) != {"gas_low", "gas_high"}:
        raise BenchError(f"bench_compensation: no median for both variants in {sorted(medians)}")
    return medians


def import_time_us(build_dir, runs, env):
    """The module's import in fresh interpreters: cumulative microseconds as -X importtime reports them."""
    times = []
    for _ in range(runs.processes):
        done = run([sys.executable, "-X", "importtime", "-c", "import tarvel"], env)
        for line in done.stderr.decode().splitlines():
            fields = [field.strip() for field in line.split("|")]
            if len(fields) == 3 and fields[2] == "tarvel":
                times.append(int(fields[1]))
                break
        else:
            raise BenchError("python -X importtime: no line for tarvel")
    return times


def console_start_ms(build_dir, env):
    """Milliseconds from starting the console under the simulator to its "STARTING MEASUREMENT" line.
    The console writes to a terminal here, so its lines leave as they are printed."""
    master, slave = pty.openpty()
    start = time.perf_counter()
    try:
        console = subprocess.Popen([build_dir / "tarvel-sim", "--", build_dir / "tarvel_console"],
                                   stdin=subprocess.PIPE, stdout=slave, stderr=slave, env=env)
    except OSError as error:
        os.close(master)
        os.close(slave)
        raise BenchError(f"tarvel_console: {error}") from error
    os.close(slave)
    output = b""
    try:
        # Any number above 0 at the prompt selects 0x77, where the simulated chip answers.
        console.stdin.write(b"1\n")
        console.stdin.close()
        while CONSOLE_READY_LINE not in output:
            left = start + CONSOLE_TIMEOUT_S - time.perf_counter()
            ready, _, _ = select.select([master], [], [], max(left, 0))
            if not ready:
                raise BenchError(f"tarvel_console: no \"STARTING MEASUREMENT\" within {CONSOLE_TIMEOUT_S} s")
            try:
                chunk = os.read(master, 4096)
            except OSError:
                chunk = b""
            if not chunk:
                raise BenchError("tarvel_console ended before \"STARTING MEASUREMENT\":\n"
                                 + output.decode(errors="replace"))
            output += chunk
        return (time.perf_counter() - start) * 1e3
    finally:
        console.kill()
        console.wait()
        os.close(master)


def scrape(port):
    with urllib.request.urlopen(f"http://127.0.0.1:{port}/metrics", timeout=10) as response:
        return response.read().decode()


def readings_total(text):
    match = re.search(r"^bme68x_readings_total (\S+)$", text, re.MULTILINE)
    return float(match.group(1)) if match else 0


def scrape_latency_ms(build_dir, runs, env):
    """Milliseconds per scrape of tarvel-exporter (tarvel_programs/prometheus_exporter.py), each on a new
    connection as a scraper without keep-alive makes them, while its readings run back to back on the
    simulated sensor. Returns the times and the readings taken meanwhile. The scrapes are 5 ms apart."""
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    # The simulated sensor has the name of a real one: its air-quality state goes to a folder of its own.
    state = tempfile.TemporaryDirectory()
    command = [build_dir / "tarvel-sim", "--", sys.executable, *EXPORTER, "--interval", "0", "--port", str(port),
               "--air-state", state.name]
    try:
        exporter = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=env)
    except OSError as error:
        state.cleanup()
        raise BenchError(f"prometheus_exporter.py: {error}") from error
    try:
        deadline = time.monotonic() + CONSOLE_TIMEOUT_S
        first = 0
        while not first:
            if exporter.poll() is not None:
                raise BenchError(f"prometheus_exporter.py ended with {exporter.returncode}:\n"
                                 f"{exporter.stderr.read().decode(errors='replace')}")
            if time.monotonic() > deadline:
                raise BenchError(f"prometheus_exporter.py: no reading within {CONSOLE_TIMEOUT_S} s")
            try:
                first = readings_total(scrape(port))
            except OSError:
                time.sleep(0.05)
        times = []
        for _ in range(runs.scrapes):
            start = time.perf_counter()
            text = scrape(port)
            times.append((time.perf_counter() - start) * 1e3)
            # Spread over several readings, so that the scrapes meet every stage of one.
            time.sleep(SCRAPE_PAUSE_S)
        return times, readings_total(text) - first
    except OSError as error:
        raise BenchError(f"prometheus_exporter.py: a scrape failed: {error}") from error
    finally:
        exporter.kill()
        exporter.wait()
        state.cleanup()


def exporter_load(build_dir, runs, env):
    """bench/exporter_load.py: LOAD_CLIENTS scrapers at once for the run's time, as its JSON object."""
    done = run([sys.executable, BENCH_DIR / "exporter_load.py", "--build-dir", build_dir, "--clients",
                str(LOAD_CLIENTS), "--seconds", str(runs.load_seconds)], env)
    return json_records(done.stdout, "exporter_load.py")[0]


PEAK_OF_CHILDREN = ("import resource, subprocess, sys; subprocess.run(sys.argv[1:], check=True); "
                    "print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)")


def scenario_run(build_dir, runs, env):
    """A scenario of a million rows: milliseconds of one read and parse, and of a run under tarvel-sim whose
    shell starts SCENARIO_PROCESSES programs, with the largest resident size among the run's processes."""
    with tempfile.TemporaryDirectory() as folder:
        big = pathlib.Path(folder) / "big.csv"
        with open(big, "w") as f:
            f.write("time,temperature,humidity\n")
            f.writelines(f"{i},{20 + i % 50 / 10:.1f},{40 + i % 30}\n" for i in range(SCENARIO_ROWS))
        records = json_records(run([build_dir / "bench_scenario_load", big, str(runs.scenario_runs)], env).stdout,
                               "bench_scenario_load")
        if any(record["rows"] != SCENARIO_ROWS for record in records):
            raise BenchError(f"bench_scenario_load: not {SCENARIO_ROWS} rows in {records[0]}")
        loops = " ".join(str(i) for i in range(SCENARIO_PROCESSES))
        argv = [build_dir / "tarvel-sim", "--scenario", big, "--", "sh", "-c", f"for i in {loops}; do /bin/true; done"]
        walls = []
        for _ in range(runs.scenario_runs):
            start = time.perf_counter()
            run(argv, env)
            walls.append((time.perf_counter() - start) * 1e3)
        # Run from an interpreter of its own, whose children are the run's processes alone: ru_maxrss is the
        # largest of them (the launcher, which holds the text and the rows while it reads), in KiB.
        peak_kib = run([sys.executable, "-c", PEAK_OF_CHILDREN, *map(str, argv)], env).stdout.decode().strip()
        try:
            peak = int(peak_kib) / 1024
        except ValueError as error:
            raise BenchError(f"the run's resident size: unreadable: {peak_kib!r}") from error
    return median([record["load_us"] / 1e3 for record in records]), median(walls), peak


def number(value, digits=0):
    return f"{value:,.{digits}f}"


def met(ok):
    return "yes" if ok else "**no**"


def table_rows(runs, cpp, python, kernel, compensation_ns, import_us, console_ms, scrapes, load, scenario, shared,
               pace):
    cpp_timed, cpp_traced, cpp_counts = cpp
    py_timed, py_traced, py_counts = python
    readings = f"{runs.readings} readings"

    del_periods = {record["del_period_us"] for record in cpp_timed + cpp_traced}
    if len(del_periods) != 1:
        raise BenchError(f"bench_reading_path: del_period varied between readings: {sorted(del_periods)}")
    del_period = del_periods.pop()

    py_wall = median([r["wall_us"] for r in py_timed])
    py_cpu = median([r["cpu_us"] for r in py_timed])
    cpp_wall = median([r["wall_us"] for r in cpp_timed])
    cpp_cpu = median([r["cpu_us"] for r in cpp_timed])
    # The goal is none in any reading, so the largest count counts; the first reading is shown on its own.
    cpp_allocations = max(r["heap_allocations"] for r in cpp_timed[1:])
    py_blocks = median([r["python_blocks"] for r in py_traced])
    py_bytes = median([r["python_bytes"] for r in py_traced])
    py_blocks_left = max(r["python_blocks_left"] for r in py_traced)
    py_bytes_left = max(r["python_bytes_left"] for r in py_traced)
    py_messages = median([messages for messages, _, _ in py_counts])
    wire = median([wire for _, _, wire in py_counts])
    sensor_limit_us = del_period + wire
    # A plain read or write on the descriptor is one message and one call, an ioctl one call. The reading
    # path issues no ioctl; if one carried messages, the transport's own count would disagree below.
    py_bus_calls = median([messages + ioctls for messages, ioctls, _ in py_counts])
    cpp_bus_calls_trace = median([messages + ioctls for messages, ioctls, _ in cpp_counts])
    cpp_bus_calls_own = median([r["bus_calls"] for r in cpp_traced])

    wall_goal_us = WALL_RATIO_GOAL * sensor_limit_us
    rows = [
        ("`del_period`, the computed wait (µs)", number(del_period), readings,
         f"{number(EXPECTED_DEL_PERIOD_US)} (fixed settings)", met(del_period == EXPECTED_DEL_PERIOD_US)),
        (f"The messages' time on the wire per `get_data` at {number(BUS_SPEED_HZ / 1000)} kHz (µs)", number(wire),
         readings, "—", "—"),
        ("`get_data` wall time (µs)", number(py_wall), readings,
         f"≤ {WALL_RATIO_GOAL} × (`del_period` + wire time) = {number(wall_goal_us)}", met(py_wall <= wall_goal_us)),
        ("`get_data` wall time − (`del_period` + wire time) (µs)", number(py_wall - sensor_limit_us), readings,
         f"≤ {number(WALL_OVER_DEL_PERIOD_GOAL_US)}",
         met(py_wall - sensor_limit_us <= WALL_OVER_DEL_PERIOD_GOAL_US)),
        ("`get_data` wall time / (`del_period` + wire time)", number(py_wall / sensor_limit_us, 4), readings,
         f"≤ {WALL_RATIO_GOAL}", met(py_wall / sensor_limit_us <= WALL_RATIO_GOAL)),
        ("CPU per `get_data`, user + system, simulated bus included (µs)", number(py_cpu), readings,
         f"≤ {CPU_GOAL_US}", met(py_cpu <= CPU_GOAL_US)),
        ("C++ path: `sensor_measure_forced` wall time − (`del_period` + wire time) (µs)",
         number(cpp_wall - sensor_limit_us), readings, f"≤ {number(WALL_OVER_DEL_PERIOD_GOAL_US)}",
         met(cpp_wall - sensor_limit_us <= WALL_OVER_DEL_PERIOD_GOAL_US)),
        ("C++ path: CPU per reading, simulated bus included (µs)", number(cpp_cpu), readings,
         f"≤ {CPU_GOAL_US}", met(cpp_cpu <= CPU_GOAL_US)),
        ("C++ path: heap allocations per reading after the first, whole process", number(cpp_allocations),
         f"{runs.readings - 1} readings, the largest", "0", met(cpp_allocations == 0)),
        ("C++ path: heap allocations in the first reading, whole process",
         number(cpp_timed[0]["heap_allocations"]), "1 reading", "— (the C library's first `localtime`)", "—"),
        ("Python allocator blocks per `get_data` held by its result (tracemalloc; free lists serve the rest)",
         f"{number(py_blocks)} ({number(py_bytes)} B)", readings, "— (the result list and its items)", "—"),
        ("Python allocator blocks per `get_data` left once its result is dropped (tracemalloc)",
         f"{number(py_blocks_left)} ({number(py_bytes_left)} B)", f"{readings}, the largest",
         "0 (nothing leaks)", met(py_blocks_left == 0)),
        ("System calls on the bus descriptor per `get_data` (simulator trace)", number(py_bus_calls), readings,
         str(BUS_CALLS_GOAL), met(py_bus_calls == BUS_CALLS_GOAL)),
        ("System calls on the bus descriptor per reading, C++ path (trace / the transport's own count)",
         f"{number(cpp_bus_calls_trace)} / {number(cpp_bus_calls_own)}", readings, str(BUS_CALLS_GOAL),
         met(cpp_bus_calls_trace == BUS_CALLS_GOAL and cpp_bus_calls_own == BUS_CALLS_GOAL)),
        ("I2C messages per `get_data` (simulator trace)", number(py_messages), readings, "—", "—"),
    ]
    if isinstance(kernel, str):
        rows.append(("Other system calls per reading, whole process (strace)", f"not measured: {kernel}",
                     "—", "—", "—"))
    else:
        total, per_name = kernel
        names = ", ".join(f"{name} {number(count, 1 if count % 1 else 0)}" for name, count in sorted(per_name.items()))
        rows.append(("Other system calls per reading, whole process (strace; the simulated bus is served "
                     "in the process)", f"{number(total, 1 if total % 1 else 0)} ({names or 'none'})",
                     f"{runs.readings} readings, difference of two runs", "—", "—"))
    for variant, label in (("gas_low", "gas-low (BME680)"), ("gas_high", "gas-high (BME688)")):
        ns = compensation_ns[variant]
        rows.append((f"Compensation per reading, T, P, H and gas, {label} (ns)", number(ns, 1),
                     f"{runs.compensation_repetitions} repetitions", f"< {number(COMPENSATION_GOAL_NS)}",
                     met(ns < COMPENSATION_GOAL_NS)))
    rows.append(("`import tarvel`, cumulative (µs, `-X importtime`)", number(median(import_us)),
                 f"{runs.processes} processes", "—", "—"))
    rows.append(("Console: start to \"STARTING MEASUREMENT\", 10 ms reset wait included (ms)",
                 number(median(console_ms), 1), f"{runs.console_runs} runs", "—", "—"))
    parse_ms, run_ms, peak_mib = scenario
    rows.append((f"Scenario of {number(SCENARIO_ROWS)} rows: one read and parse (ms)", number(parse_ms, 1),
                 f"{runs.scenario_runs} runs", "—", "—"))
    rows.append((f"Scenario of {number(SCENARIO_ROWS)} rows: `tarvel-sim --scenario` running `sh` that starts "
                 f"`/bin/true` {SCENARIO_PROCESSES} times (ms)", number(run_ms, 1), f"{runs.scenario_runs} runs",
                 f"< {SCENARIO_RATIO_GOAL} × one parse = {number(SCENARIO_RATIO_GOAL * parse_ms, 1)}",
                 met(run_ms < SCENARIO_RATIO_GOAL * parse_ms)))
    rows.append((f"Scenario of {number(SCENARIO_ROWS)} rows: largest resident size of one process of that run "
                 "(MiB)", number(peak_mib, 1), "1 run", "—", "—"))
    scrape_ms, readings_meanwhile = scrapes
    p99 = statistics.quantiles(scrape_ms, n=100, method="inclusive")[98]
    during = f"{len(scrape_ms)} scrapes during {number(readings_meanwhile)} readings"
    rows.append(("`prometheus_exporter.py`: scrape while readings run back to back, median (ms)",
                 number(median(scrape_ms), 2), during, "—", "—"))
    rows.append(("`prometheus_exporter.py`: scrape while readings run back to back, 99th percentile (ms)",
                 number(p99, 2), during, f"≤ {SCRAPE_P99_GOAL_MS}", met(p99 <= SCRAPE_P99_GOAL_MS)))
    under_load = (f"{load['clients']} clients for {number(load['seconds'])} s, {number(load['requests'])} "
                  f"requests, {number(load['readings'])} readings meanwhile")
    errors = sum(load["errors"].values())
    overflows = load["listen_overflows"]["ListenOverflows"]
    rows += [
        ("`prometheus_exporter.py` under load: requests per second", number(load["requests_per_second"]),
         under_load, "—", "—"),
        ("`prometheus_exporter.py` under load: latency median / 99th percentile / largest (ms)",
         f"{number(load['p50_ms'], 1)} / {number(load['p99_ms'], 1)} / {number(load['max_ms'], 1)}", under_load,
         f"99th percentile ≤ {LOAD_P99_GOAL_MS}", met(load["p99_ms"] <= LOAD_P99_GOAL_MS)),
        ("`prometheus_exporter.py` under load: failed requests",
         number(errors) + (f" ({', '.join(f'{k} {v}' for k, v in load['errors'].items())})" if errors else ""),
         under_load, "0", met(errors == 0)),
        ("`prometheus_exporter.py` under load: the kernel's listen overflows (the whole network namespace)",
         number(overflows), under_load, "0", met(overflows == 0)),
    ]
    rows += shared_rows(runs, shared, pace, sensor_limit_us)
    return rows


def shared_rows(runs, shared, pace, sensor_limit_us):
    """Programs reading one sensor back to back, against its limit: a reading per del_period and wire time."""
    limit_per_s = 1e6 / sensor_limit_us
    rows = []
    for figures in shared:
        n = figures["programs"]
        how = (f"{n} program{'s' if n > 1 else ''} for {number(runs.shared_seconds)} s, "
               f"{number(figures['readings'])} readings")
        if figures["failed"]:
            how += f", {figures['failed']} of the programs failed"
        rate = figures["readings"] / figures["span_s"] if figures["span_s"] else 0.0
        throughput_goal = n > 1
        rows.append((f"Readings per second, {n} program{'s' if n > 1 else ''} back to back (÷ the sensor's "
                     f"limit, {number(limit_per_s, 3)} per s)", f"{number(rate, 3)} ({number(rate / limit_per_s, 3)})",
                     how, f"≥ {SHARED_THROUGHPUT_GOAL} × the limit" if throughput_goal else "—",
                     met(rate >= SHARED_THROUGHPUT_GOAL * limit_per_s and not figures["failed"])
                     if throughput_goal else "—"))
        longest_goal_ms = n * sensor_limit_us / 1000 + SHARED_WAIT_SLACK_MS
        longest_ms = figures["longest_call_s"] * 1000
        rows.append((f"Longest `get_data` of any of {n} program{'s' if n > 1 else ''}, its wait included (ms)",
                     number(longest_ms, 1), how,
                     f"≤ {n} reading{'s' if n > 1 else ''} + {SHARED_WAIT_SLACK_MS} = {number(longest_goal_ms, 1)}",
                     met(longest_ms <= longest_goal_ms and not figures["failed"])))
    ratio = pace["ticks_per_s_beside_readings"] / pace["ticks_per_s_alone"]
    rows.append(("Another thread's pace while `get_data` waits (1 ms sleeps; ticks per s beside the readings ÷ "
                 "alone)", f"{number(pace['ticks_per_s_beside_readings'])} ÷ {number(pace['ticks_per_s_alone'])} "
                 f"= {number(ratio, 3)}", f"{number(runs.thread_seconds)} s each, {number(pace['readings'])} readings",
                 f"≥ {THREAD_PACE_GOAL}", met(ratio >= THREAD_PACE_GOAL)))
    return rows


def shared_sensor(build_dir, runs, env):
    """Programs sharing the chip of one simulator run, and a thread beside one program's readings."""
    shared = []
    for n in SHARED_PROGRAMS:
        done = run([build_dir / "tarvel-sim", "--", sys.executable, str(SHARED_SENSOR), "--programs", str(n),
                    "--seconds", str(runs.shared_seconds)], env)
        shared.append(json_records(done.stdout, f"shared_sensor.py --programs {n}")[-1])
    done = run([build_dir / "tarvel-sim", "--", sys.executable, str(SHARED_SENSOR), "--thread",
                "--seconds", str(runs.thread_seconds)], env)
    return shared, json_records(done.stdout, "shared_sensor.py --thread")[-1]


# Sensor.read with its defaults and two other settings: more samples, and a filter with a hotter, longer
# heater. Each simulated message sleeps its wire time and overshoots it a little, about 1 ms per reading in
# all, so a reading much shorter than the default's cannot show 1 % here.
OBJECT_SETTINGS = [
    ("defaults", {}),
    ("16 samples of each quantity", {"temperature_oversampling": 16, "pressure_oversampling": 16,
                                     "humidity_oversampling": 16}),
    ("filter 127, heater 400 °C for 200 ms", {"iir_filter": 127, "heater_temperature": 400,
                                              "heater_duration": 200}),
]
OBJECT_CPU_RATIO_GOAL = 1.10
# The conversion's TPH cycles per oversampling (samples 0, 1, 2, 4, 8, 16), as the datasheet gives them,
# and its fixed parts: 1963 µs a cycle, 477 µs for each of 4 + 5 switches, 1 ms for the gas measurement.
MEASUREMENT_CYCLES = {0: 0, 1: 1, 2: 2, 4: 4, 8: 8, 16: 16}


def measurement_wait_us(settings):
    """The wait a reading with these settings takes: conversion and heating."""
    samples = [settings.get("temperature_oversampling", 2), settings.get("pressure_oversampling", 1),
               settings.get("humidity_oversampling", 16)]
    cycles = sum(MEASUREMENT_CYCLES[n] for n in samples)
    heating = settings.get("heater_duration", 100) if settings.get("heater", True) else 0
    return cycles * 1963 + 477 * 4 + 477 * 5 + 1000 + heating * 1000


PAIR_GOAL = 1.9


def reading_cpu(build_dir, runs, env, path):
    """CPU per reading of path without its waits."""
    command = [sys.executable, str(BENCH_DIR / "reading_cpu.py"), path, "--readings", str(runs.cpu_readings)]
    (record,) = json_records(run([build_dir / "tarvel-sim", "--virtual-clock", "0", "--bus-speed", "0", "--",
                                  *command], env).stdout, "reading_cpu.py")
    return record["cpu_us"]


def sensor_pair(build_dir, runs, env):
    """Two chips, two objects, two threads: readings per single reading's time."""
    command = [sys.executable, str(BENCH_DIR / "sensor_pair.py"), "--rounds", str(runs.readings)]
    (record,) = json_records(run([build_dir / "tarvel-sim", "--sensor", "address=0x76", "--", *command], env).stdout,
                             "sensor_pair.py")
    return record


def object_rows(build_dir, runs, env, python):
    """Sensor.read against its own wait and wire time, and its CPU against get_data's; two chips at once."""
    # CPU time per real reading varies by a third from run to run, mostly the kernel's for the waits,
    # which the two paths share: what the object adds is measured without them, and set against
    # get_data's CPU per real reading.
    get_data_cpu = median([r["cpu_us"] for r in python[0]])
    own = {path: reading_cpu(build_dir, runs, env, path) for path in ("get_data", "object")}
    added = own["object"] - own["get_data"]
    rows = []
    readings = f"{runs.readings} readings"
    for label, settings in OBJECT_SETTINGS:
        timed, _, counts = python_path(build_dir, runs, env, settings)
        wall = median([r["wall_us"] for r in timed])
        limit = measurement_wait_us(settings) + median([wire for _, _, wire in counts])
        rows.append((f"`Sensor.read()`, {label}: wall time / (its wait + wire time)", number(wall / limit, 4),
                     readings, f"≤ {WALL_RATIO_GOAL}", met(wall / limit <= WALL_RATIO_GOAL)))
    cpu_runs = f"{runs.cpu_readings} readings without waits each"
    rows.append(("CPU per reading without its waits, `get_data` / `Sensor.read()` (µs, virtual clock, no bus time)",
                 f"{number(own['get_data'], 2)} / {number(own['object'], 2)}", cpu_runs, "—", "—"))
    ratio = (get_data_cpu + added) / get_data_cpu
    rows.append(("`Sensor.read()`: CPU per reading / `get_data`'s, with the difference above",
                 number(ratio, 3), f"{cpu_runs}; {readings} real", f"≤ {OBJECT_CPU_RATIO_GOAL}",
                 met(ratio <= OBJECT_CPU_RATIO_GOAL)))
    pair = sensor_pair(build_dir, runs, env)
    ratio = pair["readings_per_reading_time"]
    rows.append(("Two chips (0x76, 0x77), a `Sensor` and a thread each: readings per single reading's time",
                 number(ratio, 3), f"{runs.readings} rounds", f"≥ {PAIR_GOAL}", met(ratio >= PAIR_GOAL)))
    return rows


def virtual_days(build_dir, runs, env):
    """bench/virtual_day.py: real seconds per day of the virtual clock, of the logger alone and of the whole
    set of programs in one run, a median of each."""
    done = run([sys.executable, VIRTUAL_DAY, "--build-dir", build_dir, "--runs", str(runs.days)], env,
               timeout=2 * 1800 * runs.days)
    records = json_records(done.stdout, "virtual_day.py")
    rows = []
    for what, label, digits in (
            ("log", "`tarvel-log --interval 60` alone, 1,440 rows", 2),
            ("set", "the logger, the exporter scraped by curl every 15 s, the MQTT publisher and a script reading "
                    "once a minute, in one run", 1)):
        days = [r for r in records if r["what"] == what]
        how = f"{len(days)} day{'s' if len(days) > 1 else ''}"
        failed = [r for r in days if r["failed"] or r["rows"] != r["rows_wanted"]]
        if failed:
            ends = "; ".join(", ".join(f"{name} ended with {status}" for name, status in r["failed"].items())
                             or f"{number(r['rows'])} rows" for r in failed)
            how += f", {len(failed)} of them cut short ({ends})"
        rows.append((f"A day of the virtual clock under `tarvel-sim`: {label} (real s)",
                     number(median([r["real_s"] for r in days]), digits), how, "—", "—"))
    return rows


def air_quality(build_dir, runs, env, *args, sim_args=None):
    command = [sys.executable, str(AIR_QUALITY), *args, "--build-dir", str(build_dir)]
    if sim_args is not None:
        command = [build_dir / "tarvel-sim", *sim_args, "--", *command]
    (record,) = json_records(run(command, env, timeout=1800).stdout, "air_quality.py")
    return record


def air_rows(build_dir, runs, env):
    """The estimate's CPU per reading against the reading's own, its state-file writes per day, and the index
    of one week's air day by day."""
    cpu = [air_quality(build_dir, runs, env, "cpu", "--readings", str(runs.readings), "--updates",
                       str(runs.air_updates), sim_args=[]) for _ in range(3)]
    reading_us = median([r["reading_cpu_us"] for r in cpu])
    update_us = median([r["update_cpu_us"] for r in cpu])
    rows = [("`AirQuality.update()` per reading, state folder and its syncs included / CPU per `Sensor.read()` "
             "(µs)", f"{number(update_us, 2)} / {number(reading_us)} = {number(update_us / reading_us, 4)}",
             f"3 runs of {runs.readings} readings and {number(runs.air_updates)} updates, 3 s of readings apart",
             f"< {AIR_CPU_GOAL}", met(update_us / reading_us < AIR_CPU_GOAL))]
    writes = air_quality(build_dir, runs, env, "writes")
    rows.append(("State-file writes in a day of two loggers on one sensor (60 s and 15 s), virtual clock",
                 f"{writes['writes']} to {writes['files']} file", "1 day", f"≤ {AIR_WRITES_GOAL}",
                 met(writes["files"] == 1 and writes["writes"] <= AIR_WRITES_GOAL)))
    for day in air_quality(build_dir, runs, env, "days")["days"]:
        rows.append((f"`examples/air/week_home.csv`, day {day['day']}: median index of the night (02:00 to 06:00) "
                     f"/ highest at dinner / accuracy at the end", f"{number(day['night_median'], 1)} / "
                     f"{number(day['dinner_highest'])} / {day['accuracy_at_end']}", "1 week, a reading a minute",
                     "—", "—"))
    return rows


def print_table(machine, runs, rows):
    print(f"Machine: {machine}.")
    print(f"Medians of {runs.readings} readings per path on the simulated bus (tarvel-sim) with the real "
          f"clock{' (short run)' if runs.readings < 30 else ''}.")
    print()
    print("| figure | median | runs | goal | met |")
    print("| --- | --- | --- | --- | --- |")
    for row in rows:
        print("| " + " | ".join(row) + " |")


def main(argv):
    args = parse_args(argv)
    build_dir = args.build_dir.resolve()
    runs = Run(args.short)
    env = clean_env(build_dir)
    try:
        for needed in ("tarvel-sim", "tarvel_console", "tarvel.abi3.so", "bench_reading_path", "bench_compensation",
                       "bench_scenario_load"):
            if not (build_dir / needed).exists():
                raise BenchError(f"{build_dir / needed} is missing: build first, with TARVEL_BUILD_TESTS on "
                                 "and TARVEL_SANITIZE off (scripts/build)")
        machine = machine_line(build_dir)
        cpp = reading_path(build_dir, runs, env)
        python = python_path(build_dir, runs, env)
        kernel = kernel_calls_per_reading(build_dir, runs, env)
        compensation_ns = compensation(build_dir, runs, env)
        import_us = import_time_us(build_dir, runs, env)
        console_ms = [console_start_ms(build_dir, env) for _ in range(runs.console_runs)]
        scrapes = scrape_latency_ms(build_dir, runs, env)
        load = exporter_load(build_dir, runs, env)
        scenario = scenario_run(build_dir, runs, env)
        shared, pace = shared_sensor(build_dir, runs, env)
        rows = table_rows(runs, cpp, python, kernel, compensation_ns, import_us, console_ms, scrapes, load,
                          scenario, shared, pace)
        rows += object_rows(build_dir, runs, env, python)
        rows += virtual_days(build_dir, runs, env)
        rows += air_rows(build_dir, runs, env)
    except BenchError as error:
        print(f"bench: {error}", file=sys.stderr)
        return 1
    print_table(machine, runs, rows)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
