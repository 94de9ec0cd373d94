"""Real seconds that a day of the virtual clock takes under tarvel-sim: the logger alone at --interval 60, and
the whole set of tests/python/day_run.py (the logger, the exporter with a curl scraper every 15 s, the MQTT
publisher against a real Mosquitto on loopback, and a user's script reading once a minute) in one run.

Prints one JSON object a run: what ran ("log" or "set"), its real seconds, the rows the logger wrote, and
the programs that did not end as they should (failed: each one's exit status), whose day was shorter than
it should have been. A run that did not end at all within half an hour is an error.
"""
import argparse
import json
import os
import pathlib
import sys
import tempfile

BENCH_DIR = pathlib.Path(__file__).resolve().parent
ROOT = BENCH_DIR.parent
sys.path.insert(0, str(ROOT / "tests" / "python"))

from day_run import PROGRAMS, READINGS, run_day, statuses  # noqa: E402
from mosquitto import Broker  # noqa: E402

SETS = {"log": ("log",), "set": PROGRAMS}
# Ctrl-C ends the exporter, which takes it for a normal end.
ENDS = {"log": 0, "mqtt": 0, "user": 0, "scraper": 0, "exporter": 130}
RUN_TIMEOUT_S = 1800


def parse_args(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build-dir", type=pathlib.Path, default=ROOT / "build",
                        help="the build folder with the module and the simulator (default: build)")
    parser.add_argument("--runs", type=int, default=1, help="runs of each (default: 1)")
    parser.add_argument("--only", choices=sorted(SETS),
                        help="only the logger alone (log) or only the whole set (set) (default: both)")
    args = parser.parse_args(argv)
    args.what = [args.only] if args.only else sorted(SETS)
    if args.runs < 1:
        parser.error("--runs takes a number from 1 on")
    return args


def one_day(build_dir, what, env):
    with tempfile.TemporaryDirectory() as folder:
        folder = pathlib.Path(folder)
        day = folder / "day"
        day.mkdir()
        broker = None
        if "mqtt" in SETS[what]:
            (folder / "broker").mkdir()
            broker = Broker(folder / "broker").start()
        try:
            # The simulated sensor has the name of a real one: its air-quality state goes to the day's own
            # folder.
            real_s, done = run_day(build_dir, day, {**env, "XDG_STATE_HOME": str(folder / "state")}, SETS[what],
                                   broker and broker.port, RUN_TIMEOUT_S)
        finally:
            if broker:
                broker.stop()
        if not done:
            sys.exit("virtual_day: %s did not end within %d s" % (what, RUN_TIMEOUT_S))
        wanted = {name: ENDS[name] for name in SETS[what] + (("scraper",) if "exporter" in SETS[what] else ())}
        ended = statuses(day)
        log = day / "log.csv"
        rows = len(log.read_text().splitlines()) - 1 if log.exists() else 0
        return {"what": what, "real_s": real_s, "rows": rows, "rows_wanted": READINGS,
                "failed": {name: ended.get(name) for name in wanted if ended.get(name) != wanted[name]}}


def main(argv):
    args = parse_args(argv)
    build_dir = args.build_dir.resolve()
    # The built module and the programs of the source tree importable, no simulator setting of the caller's.
    env = {k: v for k, v in os.environ.items() if not k.startswith("TARVEL_SIM_")}
    env["PYTHONPATH"] = os.pathsep.join([str(build_dir), str(ROOT)])
    for what in args.what:
        for _ in range(args.runs):
            print(json.dumps(one_day(build_dir, what, env)), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
