"""A whole day of a Pi under the virtual clock, in one run on one simulated chip (day_run.py): tarvel-log and
tarvel-mqtt a reading a minute, tarvel-exporter scraped with curl every 15 s, and a user's own script
reading once a minute, against a real broker outside the run. Each program ends as it should, every
reading arrives once and in order, the day takes a day of the virtual clock and no more, and every value
is the one a program alone reads at that time stamp."""
import datetime
import os
import re
import time

import pytest

from prometheus_client.parser import text_string_to_metric_families

from conftest import BUILD_DIR, program, run_sim, sanitizer_env, sim_env
from day_run import (DAY_S, INTERVAL_S, READINGS, SCRAPE_INTERVAL_S, SCRAPES, START, START_SECONDS, STATE_TOPIC,
                     run_day, scenario_temperature, scrapes_folder, statuses, write_scenario)
from mosquitto import Broker, Subscriber

# Real seconds the day may take before the run is taken for stuck and killed.
RUN_TIMEOUT_S = 900
WAIT_S = 60
# The lone logger's readings, at an interval with a fraction of a second that moves each one's start to
# another point of its second: the whole-second stamps then lie as far from the measurements as they can.
LONE_READINGS = 40
LONE_INTERVAL_S = 7.123
# Beyond the farthest value of the lone run: what 40 points of the second may have missed of it, 1/40 s
# at 1/60 °C a second, and the compensation's rounding, both well under this.
MARGIN_C = 0.002
# A reading starts on its minute, later by as many readings of other programs as it waits for (four at
# the most, 0.6 s), and its stamp has whole seconds.
GRID_SLACK_S = 2
# The scraper's transfers run late by their own time on the clock, their clock reads: well under a
# millisecond each, under a few seconds for the day's. A reading's interval more is plenty.
LAST_SCRAPE_SLACK_S = 15
ENDS = {"log": 0, "mqtt": 0, "user": 0, "scraper": 0, "exporter": 130}
FAULTS = ("keep alive timeout", "lost the broker", "no turn on the sensor")


def seconds_of(stamp):
    """Seconds from the day's start of an ISO time stamp, in UTC where it names no zone (the log's rows)."""
    moment = datetime.datetime.fromisoformat(stamp)
    if moment.tzinfo is None:
        moment = moment.replace(tzinfo=datetime.timezone.utc)
    return moment.timestamp() - START_SECONDS


def farthest_from_scenario(readings):
    """The reading (seconds, temperature) farthest from the scenario at its stamp, and how far."""
    return max(((abs(value - scenario_temperature(second)), (second, value)) for second, value in readings),
               default=(0.0, None))


def lone_deviation(folder):
    folder.mkdir()
    scenario = write_scenario(folder / "scenario.csv")
    log = folder / "lone.csv"
    result = run_sim(["--virtual-clock", START, "--scenario", str(scenario)],
                     [*program("log_csv"), str(log), "--interval", str(LONE_INTERVAL_S), "--count",
                      str(LONE_READINGS), "--timezone", "UTC"])
    assert (result.returncode, result.stderr) == (0, b"")
    farthest, _ = farthest_from_scenario(log_readings(log))
    return farthest


def log_readings(path):
    rows = [row.split(",") for row in path.read_text().splitlines()[1:]]
    return [(seconds_of(row[0]), float(row[1])) for row in rows]


def state_readings(states):
    return [(seconds_of(state["time"]), state["temperature_degC"]) for state in states]


def user_readings(path):
    lines = [line.split() for line in path.read_text().splitlines()]
    return [(seconds_of(fields[0]), float(fields[1])) for fields in lines]


def scrape_samples(folder):
    """The samples of each scrape that showed a reading, by name, in the order of the scrapes; problems with
    the answers."""
    codes = (folder / "codes").read_text().splitlines() if (folder / "codes").exists() else []
    codes = [re.sub(r"^\S*[?]scrape=(\d+) ", r"\1 ", line) for line in codes]
    problems = []
    if codes != ["%d 200" % i for i in range(1, SCRAPES + 1)]:
        wrong = [line for line in codes if not line.endswith(" 200")]
        problems.append("scrapes: %d answers of %d, %d not 200 OK (first %s)"
                        % (len(codes) - len(wrong), SCRAPES, len(wrong), wrong[:3]))
    samples = []
    lacking = []
    for i in range(1, SCRAPES + 1):
        path = folder / ("%d.prom" % i)
        text = path.read_text() if path.exists() else ""
        scrape = {sample.name: sample.value for family in text_string_to_metric_families(text)
                  for sample in family.samples}
        if scrape.get("bme68x_reading_ok") == 1 and "bme68x_temperature_celsius" in scrape:
            samples.append(scrape)
        else:
            lacking.append(i)
    if lacking:
        problems.append("scrapes: %d without a reading's metrics (first %s)" % (len(lacking), lacking[:3]))
    return samples, problems


def off_grid(name, seconds, interval, slack):
    """The readings whose stamps are not k intervals after the start, k counting the readings."""
    wrong = [(k, second) for k, second in enumerate(seconds) if not 0 <= second - k * interval <= slack]
    if wrong:
        return ["%s: %d of %d stamps off their %g-s grid, first reading %d at %+g s, the last at %+g s (of a day "
                "of %d s)" % (name, len(wrong), len(seconds), interval, wrong[0][0] + 1, wrong[0][1], seconds[-1],
                              DAY_S)]
    return []


# With the sanitizer's runtime preloaded into every program of the run, curl made none of its scrapes in a
# quarter of an hour; the sanitized build checks the module through the other tests.
@pytest.mark.skipif(os.environ.get("TARVEL_SANITIZE") == "1", reason="a day's curl does not run under the sanitizer")
def test_a_day_of_the_programs_on_one_chip(tmp_path):
    tolerance = lone_deviation(tmp_path / "lone") + MARGIN_C
    day = tmp_path / "day"
    day.mkdir()
    (tmp_path / "broker").mkdir()
    broker = Broker(tmp_path / "broker").start()
    subscriber = Subscriber(broker, topics=(STATE_TOPIC,))
    try:
        real_s, ended = run_day(BUILD_DIR, day, sanitizer_env(program("log_csv"), sim_env()),
                                broker_port=broker.port, timeout=RUN_TIMEOUT_S)
        deadline = time.monotonic() + WAIT_S
        while ended and len(subscriber.payloads(STATE_TOPIC)) < READINGS and time.monotonic() < deadline:
            time.sleep(0.1)
        # A repeated delivery would come right behind the first.
        time.sleep(0.5)
    finally:
        subscriber.close()
        broker.stop()

    problems = [] if ended else ["the day did not end within %d real seconds" % RUN_TIMEOUT_S]
    if statuses(day) != ENDS:
        problems.append("exit statuses %s, not %s" % (statuses(day), ENDS))
    outputs = {path.name: path.read_text(errors="replace") for path in [*day.glob("*.out"), *day.glob("*.err")]}
    outputs["broker's log"] = broker.log.read_text()
    for fault in FAULTS:
        seen = [name for name, text in outputs.items() if fault in text.lower()]
        if seen:
            problems.append("%r in %s" % (fault, ", ".join(sorted(seen))))

    log = log_readings(day / "log.csv") if (day / "log.csv").exists() else []
    if len(log) != READINGS:
        problems.append("log: %d rows, not %d" % (len(log), READINGS))
    problems += off_grid("log", [second for second, _ in log], INTERVAL_S, GRID_SLACK_S)

    states = subscriber.json(STATE_TOPIC)
    numbers = [state["reading"] for state in states]
    if numbers != list(range(1, READINGS + 1)):
        problems.append("mqtt: %d state messages, not readings 1 to %d once each in order (first out of place: %s)"
                        % (len(numbers), READINGS, next(((i, n) for i, n in enumerate(numbers, 1) if i != n), None)))
    mqtt = state_readings(states)
    problems += off_grid("mqtt", [second for second, _ in mqtt], INTERVAL_S, GRID_SLACK_S)

    user = user_readings(day / "user.out")
    if len(user) != READINGS:
        problems.append("user's script: %d readings, not %d" % (len(user), READINGS))
    # It sleeps a minute after each reading, as a plain script does: it runs late by its readings' time.
    gaps = [later - earlier for (earlier, _), (later, _) in zip(user, user[1:])]
    if gaps and not (user[0][0] <= GRID_SLACK_S and INTERVAL_S - 1 <= min(gaps) <= max(gaps) <= INTERVAL_S + 2):
        problems.append("user's script: the first stamp at %+g s, from one to the next %g to %g s, not a minute "
                        "and its reading" % (user[0][0], min(gaps), max(gaps)))

    scrapes, scrape_problems = scrape_samples(scrapes_folder(day))
    problems += scrape_problems
    exporter = [(scrape["bme68x_last_reading_timestamp_seconds"] - START_SECONDS, scrape["bme68x_temperature_celsius"])
                for scrape in scrapes]
    # The exporter's k-th reading is taken 15 (k - 1) s into the day, and the last scrape comes after the
    # day's last.
    off = [(scrape["bme68x_readings_total"], second) for scrape, (second, _) in zip(scrapes, exporter)
           if not 0 <= second - (scrape["bme68x_readings_total"] - 1) * SCRAPE_INTERVAL_S <= GRID_SLACK_S]
    if off:
        problems.append("scrapes: %d of %d show a reading stamped off the exporter's 15-s grid, the first its "
                        "reading %d at %+g s" % (len(off), len(exporter), *off[0]))
    if exporter and not DAY_S - 2 * SCRAPE_INTERVAL_S <= exporter[-1][0] <= DAY_S + LAST_SCRAPE_SLACK_S:
        problems.append("scrapes: the last shows a reading at %+g s, not at the end of a day of %d s"
                        % (exporter[-1][0], DAY_S))
    if [second for second, _ in exporter] != sorted(second for second, _ in exporter):
        problems.append("scrapes: the readings they show go back in time")

    for name, readings in (("log", log), ("mqtt", mqtt), ("user's script", user), ("scrapes", exporter)):
        far = [(second, value) for second, value in readings if abs(value - scenario_temperature(second)) > tolerance]
        if far:
            farthest, (second, value) = farthest_from_scenario(far)
            problems.append("%s: %d of %d values farther than %.4f °C from the scenario at their stamps, the farthest "
                            "%.3f °C at %+g s (%.3f °C)" % (name, len(far), len(readings), tolerance, farthest, second,
                                                            value))
    assert not problems, "in %.0f real seconds:\n" % real_s + "\n".join(problems)
