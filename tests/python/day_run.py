"""A day of a Pi on one simulated chip, in one run of tarvel-sim under the virtual clock: the logger, the
exporter with a scraper, the MQTT publisher and a user's own script (minute_reader.py), all at once, with a
scenario whose temperature tells each reading's instant. test_sim_day.py checks what they put out, and
bench/virtual_day.py times the run.

Run as a program (under tarvel-sim, by run_day), this file is the run's driver: it starts the programs that
its plan names in the background, waits for them, ends the exporter with Ctrl-C once the others are done,
and writes each one's exit status as it ends."""
import datetime
import json
import os
import pathlib
import re
import signal
import subprocess
import sys
import time

HERE = pathlib.Path(__file__).resolve().parent
START = "2024-03-04T00:00:00Z"
START_SECONDS = int(datetime.datetime(2024, 3, 4, tzinfo=datetime.timezone.utc).timestamp())
DAY_S = 24 * 3600
# A reading a minute for the logger, the publisher and the user's script; a scrape and an exporter's
# reading every 15 s, as Prometheus scrapes by default.
INTERVAL_S = 60
READINGS = DAY_S // INTERVAL_S
SCRAPE_INTERVAL_S = 15
SCRAPES = DAY_S // SCRAPE_INTERVAL_S
DEVICE_ID = "day-pi"
STATE_TOPIC = "tarvel/%s/state" % DEVICE_ID
PROGRAMS = ("log", "exporter", "mqtt", "user")
# Up from 0 to 60 °C in an hour and down again in the next: a second moves the temperature by 1/60 °C,
# which the compensation resolves, so a stamp a second away from its measurement shows. Without a step,
# no reading can straddle one. Four days, so that a clock that ran too far still meets a slope.
TEMPERATURE_SPAN_C = 60
HALF_PERIOD_S = 3600
SCENARIO_HOURS = 4 * 24

# One curl for the day, as a scraper is one process: it fetches the URL once per interval (--rate), each
# answer into a file of its own, and notes each one's number and status.
SCRAPER = r"""
sleep "$2"
exec curl -sS --rate "$5" -o "$3/#1.prom" -w "%{url_effective} %{http_code}\n" "$4?scrape=[1-$1]" >> "$3/codes"
"""


def write_scenario(path):
    rows = ["%d,%d" % (hour * HALF_PERIOD_S, TEMPERATURE_SPAN_C * (hour % 2)) for hour in range(SCENARIO_HOURS + 1)]
    path.write_text("time,temperature\n" + "\n".join(rows) + "\n")
    return path


def scenario_temperature(seconds):
    """The scenario's temperature that many seconds after the run's start, interpolated as the simulator does;
    its first and last rows hold before and after it."""
    hour, into = divmod(min(max(seconds, 0), SCENARIO_HOURS * HALF_PERIOD_S), HALF_PERIOD_S)
    rising = into / HALF_PERIOD_S
    return TEMPERATURE_SPAN_C * (rising if int(hour) % 2 == 0 else 1 - rising)


def scrapes_folder(folder):
    return pathlib.Path(folder) / "scrapes"


def run_day(build_dir, folder, env, programs=PROGRAMS, broker_port=None, timeout=None):
    """Runs the day of the given programs under one tarvel-sim; returns its real seconds and whether it
    ended within the timeout (a run that did not is killed, with everything it started)."""
    folder = pathlib.Path(folder)
    scenario = write_scenario(folder / "scenario.csv")
    plan = folder / "plan.json"
    plan.write_text(json.dumps({"folder": str(folder), "programs": list(programs), "broker_port": broker_port}))
    argv = [str(pathlib.Path(build_dir) / "tarvel-sim"), "--virtual-clock", START, "--scenario", str(scenario),
            "--", sys.executable, str(HERE / "day_run.py"), str(plan)]
    started = time.monotonic()
    with open(folder / "driver.out", "wb") as out, open(folder / "driver.err", "wb") as err:
        run = subprocess.Popen(argv, stdout=out, stderr=err, env=env, start_new_session=True)
        try:
            run.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            os.killpg(run.pid, signal.SIGKILL)
            run.wait()
            return time.monotonic() - started, False
    if run.returncode != 0:
        raise AssertionError("the day's driver ended with %d:\n%s" % (run.returncode, (folder / "driver.err").read_text()))
    return time.monotonic() - started, True


def statuses(folder):
    """The exit status of each program that ended, by name."""
    path = pathlib.Path(folder) / "statuses"
    if not path.exists():
        return {}
    return {name: int(status) for name, status in (line.split() for line in path.read_text().splitlines())}


def start(folder, name, command, **kwargs):
    return subprocess.Popen(command, stdout=open(folder / (name + ".out"), "wb"),
                            stderr=open(folder / (name + ".err"), "wb"), **kwargs)


def drive(plan):
    # Started from the background of a shell (as a whole check may be), this process has Ctrl-C ignored,
    # and so would the programs it starts: the exporter, whose normal end is Ctrl-C, would never end.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    folder = pathlib.Path(plan["folder"])
    python = sys.executable
    utc = dict(os.environ, TZ="UTC")

    def program(name):
        return [python, "-m", "tarvel_programs." + name]

    every_minute = ["--interval", str(INTERVAL_S), "--count", str(READINGS), "--timezone", "UTC"]
    running = {}
    exporter = None
    if "exporter" in plan["programs"]:
        exporter = subprocess.Popen([*program("prometheus_exporter"), "--port", "0", "--interval",
                                     str(SCRAPE_INTERVAL_S), "--timezone", "UTC"], stdout=subprocess.PIPE,
                                    stderr=open(folder / "exporter.err", "wb"))
        line = exporter.stdout.readline().decode()
        (folder / "exporter.out").write_text(line)
        served = re.fullmatch(r"tarvel-exporter: serving (http://\S+)\n", line)
        if served:
            scrapes = scrapes_folder(folder)
            scrapes.mkdir()
            running[start(folder, "scraper", ["sh", "-c", SCRAPER, "scraper", str(SCRAPES), str(SCRAPE_INTERVAL_S),
                                              str(scrapes), served.group(1),
                                              "%d/m" % (60 // SCRAPE_INTERVAL_S)]).pid] = "scraper"
    if "log" in plan["programs"]:
        running[start(folder, "log", [*program("log_csv"), str(folder / "log.csv"), *every_minute]).pid] = "log"
    if "mqtt" in plan["programs"]:
        state = dict(os.environ, XDG_STATE_HOME=str(folder / "state"))
        state.pop("STATE_DIRECTORY", None)
        running[start(folder, "mqtt", [*program("mqtt_publish"), "--host", "127.0.0.1", "--port",
                                       str(plan["broker_port"]), "--id", DEVICE_ID, *every_minute],
                      env=state).pid] = "mqtt"
    if "user" in plan["programs"]:
        running[start(folder, "user", [python, str(HERE / "minute_reader.py"), str(READINGS)], env=utc).pid] = "user"
    if exporter is not None:
        running[exporter.pid] = "exporter"
    with open(folder / "statuses", "w") as ended:
        while running:
            if exporter is not None and set(running.values()) == {"exporter"}:
                # The others are done: Ctrl-C, which the exporter takes for a normal end.
                exporter.send_signal(signal.SIGINT)
            pid, status = os.wait()
            ended.write("%s %d\n" % (running.pop(pid), os.waitstatus_to_exitcode(status)))
            ended.flush()


if __name__ == "__main__":
    drive(json.loads(pathlib.Path(sys.argv[1]).read_text()))
