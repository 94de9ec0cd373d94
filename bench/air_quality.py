"""The air-quality estimate's costs and how it settles: CPU per reading of tarvel.AirQuality.update() beside a
reading's own CPU, state-file writes per day with two programs on one sensor, and the index of the same
week's air day by day.

    air_quality.py cpu                  run under tarvel-sim (the real clock): a reading's CPU (Sensor.read)
                                        and the estimate's (update with a state folder, its syncs and writes
                                        included), per reading
    air_quality.py writes               a day of two loggers on one sensor and state folder (60 s and 15 s)
                                        under the virtual clock: the renames onto the state file, counted by
                                        inotify outside the run
    air_quality.py days                 examples/air/week_home.csv through tarvel-log --air-quality: each
                                        day's median index of the night (02:00 to 06:00), its highest at
                                        dinner and its accuracy at the end

Each prints one JSON object.
"""
import argparse
import csv
import ctypes
import datetime
import json
import os
import pathlib
import select
import statistics
import struct
import sys
import tempfile
import threading
import time

BENCH_DIR = pathlib.Path(__file__).resolve().parent
ROOT = BENCH_DIR.parent
WEEK = ROOT / "examples" / "air" / "week_home.csv"
START = "2024-01-15T00:00:00Z"
START_SECONDS = int(datetime.datetime(2024, 1, 15, tzinfo=datetime.timezone.utc).timestamp())
DAY_S = 24 * 3600
IN_MOVED_TO = 0x00000080
IN_NONBLOCK = 0o4000
RUN_TIMEOUT_S = 1800


def cpu(readings, updates):
    import tarvel

    sensor = tarvel.Sensor()
    sensor.read()
    taken = []
    started = time.process_time_ns()
    for _ in range(readings):
        taken.append(sensor.read())
    reading_us = (time.process_time_ns() - started) / readings / 1e3
    # The same readings, three seconds apart in time, as a program reading every 3 s feeds them, for long
    # enough that the syncs (every minute) and the writes (every 10 minutes) come in their share.
    zone = taken[0].time.tzinfo
    first = taken[0].time.timestamp()
    fed = [tarvel.Reading((datetime.datetime.fromtimestamp(first + 3 * i, zone), *taken[i % len(taken)][1:]))
           for i in range(updates)]
    with tempfile.TemporaryDirectory() as folder:
        air = tarvel.AirQuality(state=folder)
        started = time.process_time_ns()
        for reading in fed:
            air.update(reading, sensor)
        update_us = (time.process_time_ns() - started) / len(fed) / 1e3
        air.close()
    print(json.dumps({"reading_cpu_us": reading_us, "update_cpu_us": update_us, "updates": len(fed),
                      "reading_time_s": 3 * len(fed)}))


def inotify(folder):
    libc = ctypes.CDLL(None, use_errno=True)
    fd = libc.inotify_init1(IN_NONBLOCK)
    if fd < 0 or libc.inotify_add_watch(fd, os.fsencode(folder), IN_MOVED_TO) < 0:
        sys.exit("air_quality.py: inotify: %s" % os.strerror(ctypes.get_errno()))
    return fd


def count_renames(fd, names, done):
    """Counts the renames onto each name ending in .state until done is set, reading inotify's events as they
    come: events left unread would be merged with the next alike."""
    while True:
        ready = select.select([fd], [], [], 0.05)[0]
        if not ready:
            if done.is_set():
                return
            continue
        data = os.read(fd, 65536)
        at = 0
        while at < len(data):
            _, _, _, length = struct.unpack_from("iIII", data, at)
            name = data[at + 16:at + 16 + length].rstrip(b"\0").decode()
            at += 16 + length
            if name.endswith(".state"):
                names[name] = names.get(name, 0) + 1


def writes(build_dir, env):
    sys.path.insert(0, str(ROOT / "tests" / "python"))
    from air_run import run_plan, statuses

    with tempfile.TemporaryDirectory() as folder:
        folder = pathlib.Path(folder)
        state = folder / "state"
        state.mkdir()
        fd = inotify(state)

        def logger(name, interval):
            return ["start", name, [sys.executable, "-m", "tarvel_programs.log_csv", str(folder / (name + ".csv")),
                                    "--air-quality", "--air-state", str(state), "--interval", str(interval),
                                    "--count", str(DAY_S // interval), "--timezone", "UTC"]]

        names = {}
        done = threading.Event()
        counter = threading.Thread(target=count_renames, args=(fd, names, done))
        counter.start()
        try:
            real_s = run_plan(build_dir, folder, [logger("minute", 60), logger("quarter", 15)],
                              ["--virtual-clock", START, "--scenario", str(WEEK)], env, RUN_TIMEOUT_S)
        finally:
            done.set()
            counter.join()
        os.close(fd)
        print(json.dumps({"writes": sum(names.values()), "files": len(names), "real_s": real_s,
                          "ended": statuses(folder)}))


def days(build_dir, env):
    sys.path.insert(0, str(ROOT / "tests" / "python"))
    from air_run import run_plan

    with tempfile.TemporaryDirectory() as folder:
        folder = pathlib.Path(folder)
        log = folder / "week.csv"
        run_plan(build_dir, folder, [["start", "log", [
            sys.executable, "-m", "tarvel_programs.log_csv", str(log), "--air-quality", "--air-state",
            str(folder / "state"), "--interval", "60", "--count", str(7 * DAY_S // 60), "--timezone", "UTC"]]],
            ["--virtual-clock", START, "--scenario", str(WEEK), "--noise", "7"], env, RUN_TIMEOUT_S)
        with open(log, newline="") as f:
            rows = [(datetime.datetime.fromisoformat(row["time"]).replace(tzinfo=datetime.timezone.utc).timestamp()
                     - START_SECONDS, float(row["air_quality_index"]), int(row["air_quality_accuracy"]))
                    for row in csv.DictReader(f)]
    table = []
    for day in range(7):
        base = day * DAY_S
        night = [index for second, index, _ in rows if base + 2 * 3600 <= second < base + 6 * 3600]
        dinner = [index for second, index, _ in rows if base + 18 * 3600 <= second < base + 21 * 3600]
        last = [accuracy for second, _, accuracy in rows if base <= second < base + DAY_S][-1]
        table.append({"day": day + 1, "night_median": statistics.median(night), "dinner_highest": max(dinner),
                      "accuracy_at_end": last})
    print(json.dumps({"days": table}))


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("what", choices=["cpu", "writes", "days"])
    parser.add_argument("--readings", type=int, default=30, help="readings of the sensor for cpu (default 30)")
    parser.add_argument("--updates", type=int, default=20000,
                        help="readings fed to the estimate for cpu, 3 s apart (default 20000, 17 hours)")
    parser.add_argument("--build-dir", type=pathlib.Path, default=ROOT / "build")
    args = parser.parse_args(argv)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(args.build_dir), str(ROOT)]))
    if args.what == "cpu":
        cpu(args.readings, args.updates)
    elif args.what == "writes":
        writes(args.build_dir, env)
    else:
        days(args.build_dir, env)


if __name__ == "__main__":
    main(sys.argv[1:])
