"""Many scrapers at once against tarvel-exporter (tarvel_programs/prometheus_exporter.py) while its readings
run back to back on the simulated sensor: requests per second, latency percentiles, errors and the kernel's
listen overflows.

Each client asks for /metrics on a new connection, waits for the whole answer and asks again at once, for
the given time. The clients are spread over several processes, so that the load itself is not held up by
one interpreter. Prints one JSON object: requests, requests_per_second, p50_ms, p99_ms, max_ms, errors
(failed connections, timeouts and answers other than 200, by kind), readings (taken by the exporter
meanwhile), listen_overflows (the kernel's TcpExt ListenOverflows and ListenDrops during the run, for
the whole network namespace: other programs' listening sockets count too), and what the exporter costs:
processes (its interpreters at the end), rss_kib (theirs together) and cpu_ms_per_reading (their CPU time
and that of the processes they reaped, during the run, per reading taken).
"""
import argparse
import asyncio
import collections
import json
import multiprocessing
import os
import pathlib
import re
import select
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request

BENCH_DIR = pathlib.Path(__file__).resolve().parent
ROOT = BENCH_DIR.parent
# tarvel-exporter as the installed command runs it, from the source tree.
EXPORTER = ["-m", "tarvel_programs.prometheus_exporter"]
START_TIMEOUT_S = 30
REQUEST_TIMEOUT_S = 10
PROCESSES = 5


def parse_args(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build-dir", type=pathlib.Path, default=BENCH_DIR.parent / "build",
                        help="the build folder with the module and the simulator (default: build)")
    parser.add_argument("--clients", type=int, default=50, help="clients at once (default: 50)")
    parser.add_argument("--seconds", type=float, default=30, help="how long they ask (default: 30)")
    parser.add_argument("--source", type=pathlib.Path, default=ROOT,
                        help="the folder that holds tarvel_programs, to measure another commit's exporter "
                             "(default: this tree)")
    args = parser.parse_args(argv)
    if args.clients < PROCESSES or args.seconds <= 0:
        parser.error("at least %d clients and a positive time, please" % PROCESSES)
    return args


def netstat_counters():
    """TcpExt's counters from /proc/net/netstat, by name."""
    lines = pathlib.Path("/proc/net/netstat").read_text().splitlines()
    counters = {}
    for names, values in zip(lines[::2], lines[1::2]):
        if names.startswith("TcpExt:"):
            counters.update(zip(names.split()[1:], map(int, values.split()[1:])))
    return counters


async def client(port, until, latencies, errors):
    request = b"GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: */*\r\n\r\n"
    while time.monotonic() < until:
        start = time.perf_counter()
        try:
            reader, writer = await asyncio.wait_for(asyncio.open_connection("127.0.0.1", port), REQUEST_TIMEOUT_S)
            try:
                writer.write(request)
                answer = await asyncio.wait_for(reader.read(), REQUEST_TIMEOUT_S)
            finally:
                writer.close()
        except asyncio.TimeoutError:
            errors["timeout"] += 1
            continue
        except OSError as error:
            errors[type(error).__name__] += 1
            continue
        if answer.split(b" ", 2)[1:2] != [b"200"] or b"bme68x_readings_total" not in answer:
            errors["not a 200 with the metrics"] += 1
            continue
        latencies.append((time.perf_counter() - start) * 1e3)


def process_tree(pid):
    """pid and every process below it."""
    tree = [pid]
    for parent in tree:
        try:
            children = pathlib.Path("/proc/%d/task/%d/children" % (parent, parent)).read_text().split()
        except FileNotFoundError:
            continue
        tree += map(int, children)
    return tree


def interpreters(pid):
    """The Python processes of the exporter under the simulator's launcher that pid is."""
    found = []
    for member in process_tree(pid):
        try:
            if os.path.realpath("/proc/%d/exe" % member) == os.path.realpath(sys.executable):
                found.append(member)
        except OSError:
            pass
    return found


def cpu_seconds(pids):
    """The CPU time of pids and of the children they reaped, in seconds."""
    total = 0
    for pid in pids:
        try:
            fields = pathlib.Path("/proc/%d/stat" % pid).read_text().rpartition(")")[2].split()
        except FileNotFoundError:
            continue
        # utime, stime, cutime and cstime, the 14th to 17th fields of proc(5).
        total += sum(map(int, fields[11:15]))
    return total / os.sysconf("SC_CLK_TCK")


def rss_kib(pids):
    total = 0
    for pid in pids:
        try:
            status = pathlib.Path("/proc/%d/status" % pid).read_text()
        except FileNotFoundError:
            continue
        total += int(re.search(r"^VmRSS:\s+(\d+) kB$", status, re.MULTILINE).group(1))
    return total


def client_process(port, clients, until, results):
    latencies, errors = [], collections.Counter()

    async def all_clients():
        await asyncio.gather(*(client(port, until, latencies, errors) for _ in range(clients)))

    asyncio.run(all_clients())
    results.put((latencies, dict(errors)))


def readings_total(port):
    with urllib.request.urlopen("http://127.0.0.1:%d/metrics" % port, timeout=REQUEST_TIMEOUT_S) as response:
        match = re.search(rb"^bme68x_readings_total (\S+)$", response.read(), re.MULTILINE)
    return float(match.group(1)) if match else 0


def start_exporter(build_dir, source, state):
    env = {k: v for k, v in os.environ.items() if not k.startswith("TARVEL_SIM_")}
    env["PYTHONPATH"] = os.pathsep.join([str(build_dir), str(source)])
    # The simulated sensor has the name of a real one: its air-quality state goes to a folder of its own.
    exporter = subprocess.Popen([str(build_dir / "tarvel-sim"), "--", sys.executable, *EXPORTER, "--interval",
                                 "0", "--port", "0", "--air-state", state], stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, env=env, cwd=source)
    ready, _, _ = select.select([exporter.stdout], [], [], START_TIMEOUT_S)
    line = exporter.stdout.readline().decode() if ready else ""
    match = re.search(r"127\.0\.0\.1:(\d+)/metrics$", line.strip())
    if not match:
        exporter.kill()
        sys.exit("exporter_load: the exporter named no port: %s" % exporter.communicate()[1].decode())
    port = int(match.group(1))
    deadline = time.monotonic() + START_TIMEOUT_S
    while readings_total(port) < 1:
        if time.monotonic() > deadline:
            exporter.kill()
            sys.exit("exporter_load: no reading within %d s" % START_TIMEOUT_S)
        time.sleep(0.05)
    return exporter, port


def main(argv):
    args = parse_args(argv)
    with tempfile.TemporaryDirectory() as state:
        return measure(args, state)


def measure(args, state):
    exporter, port = start_exporter(args.build_dir.resolve(), args.source.resolve(), state)
    try:
        cpu_before = cpu_seconds(interpreters(exporter.pid))
        first = readings_total(port)
        before = netstat_counters()
        started = time.monotonic()
        until = started + args.seconds
        results = multiprocessing.Queue()
        shares = [args.clients // PROCESSES + (i < args.clients % PROCESSES) for i in range(PROCESSES)]
        workers = [multiprocessing.Process(target=client_process, args=(port, share, until, results))
                   for share in shares]
        for worker in workers:
            worker.start()
        latencies, errors = [], collections.Counter()
        for _ in workers:
            some, kinds = results.get()
            latencies += some
            errors.update(kinds)
        for worker in workers:
            worker.join()
        elapsed = time.monotonic() - started
        after = netstat_counters()
        readings = readings_total(port) - first
        processes = interpreters(exporter.pid)
        cpu = cpu_seconds(processes) - cpu_before
        memory = rss_kib(processes)
    finally:
        exporter.kill()
        exporter.wait()
    if not latencies:
        sys.exit("exporter_load: no request succeeded: %s" % dict(errors))
    print(json.dumps({
        "clients": args.clients, "seconds": round(elapsed, 1), "requests": len(latencies),
        "requests_per_second": len(latencies) / elapsed, "p50_ms": statistics.median(latencies),
        "p99_ms": statistics.quantiles(latencies, n=100, method="inclusive")[98], "max_ms": max(latencies),
        "errors": dict(errors), "readings": readings,
        "listen_overflows": {name: after.get(name, 0) - before.get(name, 0)
                             for name in ("ListenOverflows", "ListenDrops")},
        "processes": len(processes), "rss_kib": memory,
        "cpu_ms_per_reading": cpu * 1e3 / readings if readings else None}))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
