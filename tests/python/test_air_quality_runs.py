"""The air-quality estimate over days of a home's air (examples/air/), played under the virtual clock through
the installed programs: a week through tarvel-mqtt and what Home Assistant is told of it, humidity alone, one
gas event, a kill -9 and a restart, and two programs on one sensor. The figures asserted here are the ones
docs/air-quality.md states."""
import csv
import datetime
import json
import sys
import time

from air_run import run_plan, statuses
from conftest import BUILD_DIR, ROOT, program, sanitizer_env, sim_env
from mosquitto import Broker, Subscriber

sys.path.insert(0, str(BUILD_DIR))
import tarvel  # noqa: E402

AIR = ROOT / "examples" / "air"
# Every scenario starts at midnight, on a Monday for the week.
START = "2024-01-15T00:00:00Z"
START_SECONDS = int(datetime.datetime(2024, 1, 15, tzinfo=datetime.timezone.utc).timestamp())
HOUR = 3600
DAY = 24 * HOUR
INTERVAL_S = 60
NOISE = ["--noise", "7"]
RUN_TIMEOUT_S = 900
WAIT_S = 60
DEVICE_ID = "hall"
STATE_TOPIC = "tarvel/%s/state" % DEVICE_ID
# What the docs promise. Humidity alone moves the index by less than HUMIDITY_BOUND once the estimate has
# learned the place; a restart moves it by less than RESTART_BOUND; two programs report indices within
# TWO_PROGRAMS_BOUND of each other at the same minute, where the sensor has no noise: with its noise, each
# program's readings differ by some 1.5 %, and their indices by 3 in the median, 13 at the most in two days.
HUMIDITY_BOUND = 40
RESTART_BOUND = 5
TWO_PROGRAMS_BOUND = 1
# From the start of a gas event to the heavily polluted band, at most.
GAS_EVENT_RESPONSE_S = 10 * 60


def at(hours, minutes=0):
    return hours * HOUR + minutes * 60


def logger(path, state, count, *extra):
    return [*program("log_csv"), str(path), "--air-quality", "--air-state", str(state), "--interval",
            str(INTERVAL_S), "--count", str(count), "--timezone", "UTC", *extra]


def log_rows(path):
    """The rows of a log as (seconds from the start, row by column name)."""
    with open(path, newline="") as f:
        rows = list(csv.DictReader(f))
    return [(datetime.datetime.fromisoformat(row["time"]).replace(tzinfo=datetime.timezone.utc).timestamp()
             - START_SECONDS, row) for row in rows]


def indices(rows):
    return [(second, float(row["air_quality_index"]), int(row["air_quality_accuracy"])) for second, row in rows]


def within(series, begin, end):
    return [value for second, value, *_ in series if begin <= second < end]


def run(folder, scenario, steps, env=None, noise=True):
    folder.mkdir(exist_ok=True)
    sim_args = ["--virtual-clock", START, "--scenario", str(AIR / scenario), *(NOISE if noise else [])]
    return run_plan(BUILD_DIR, folder, steps, sim_args, sanitizer_env(program("log_csv"), sim_env(env)), RUN_TIMEOUT_S)


def test_humidity_alone_and_one_gas_event(tmp_path):
    """Humidity swings with no gas barely move the index; a gas that halves the resistance takes it to the
    heavily polluted band within minutes and back to excellent air within the hour after it is gone."""
    humid = tmp_path / "humidity"
    run(humid, "humidity_only.csv", [["start", "log", logger(humid / "log.csv", humid / "state", 2 * DAY // INTERVAL_S)]])
    gas = tmp_path / "gas"
    run(gas, "gas_event.csv", [["start", "log", logger(gas / "log.csv", gas / "state", 36 * HOUR // INTERVAL_S)]])
    assert statuses(humid) == [("log", 0)] and statuses(gas) == [("log", 0)]

    humidity = indices(log_rows(humid / "log.csv"))
    learned = within(humidity, at(24), at(48))
    settled = sorted(within(humidity, at(24), at(31)))[len(within(humidity, at(24), at(31))) // 2]
    assert max(abs(value - settled) for value in learned) < HUMIDITY_BOUND, (settled, min(learned), max(learned))

    event = indices(log_rows(gas / "log.csv"))
    before = within(event, at(12), at(24))
    assert max(before) <= 50
    heavy = [second for second, value, _ in event if second >= at(24) and value > 200]
    assert heavy and heavy[0] - at(24) <= GAS_EVENT_RESPONSE_S
    assert min(within(event, at(24, 10), at(24, 40))) > 200
    assert max(within(event, at(26, 40), at(36))) <= 50


def test_a_week_of_a_home_through_the_publisher(tmp_path):
    """A week of week_home.csv through tarvel-mqtt, a reading a minute: Home Assistant is told of the index, its
    accuracy and the dew point; the accuracy climbs from 0 to 3 over the first day with its cooking and never
    before; cooking takes the index to the polluted bands and the nights back to excellent air."""
    (tmp_path / "broker").mkdir()
    broker = Broker(tmp_path / "broker").start()
    subscriber = Subscriber(broker, topics=(STATE_TOPIC, "homeassistant/#"))
    week = tmp_path / "week"
    readings = 7 * DAY // INTERVAL_S
    env = {"XDG_STATE_HOME": str(tmp_path / "xdg")}
    try:
        real_s = run(week, "week_home.csv", [["start", "mqtt", [
            *program("mqtt_publish"), "--host", "127.0.0.1", "--port", str(broker.port), "--id", DEVICE_ID,
            "--interval", str(INTERVAL_S), "--count", str(readings), "--timezone", "UTC",
            "--air-state", str(tmp_path / "air")]]], env)
        deadline = time.monotonic() + WAIT_S
        while len(subscriber.payloads(STATE_TOPIC)) < readings and time.monotonic() < deadline:
            time.sleep(0.1)
    finally:
        subscriber.close()
        broker.stop()
    assert statuses(week) == [("mqtt", 0)], (week / "mqtt.err").read_text()

    configs = {topic.split("/")[-2]: json.loads(payload) for topic, payload, _ in subscriber.messages
               if topic.startswith("homeassistant/sensor/%s/" % DEVICE_ID) and payload}
    index, accuracy, dew_point = (configs.get(key, {}) for key in ("air_quality_index", "air_quality_accuracy",
                                                                   "dew_point_degC"))
    assert (index.get("device_class"), index.get("unit_of_measurement")) == ("aqi", None)
    assert accuracy.get("device_class") is None and accuracy.get("entity_category") == "diagnostic"
    assert (dew_point.get("device_class"), dew_point.get("unit_of_measurement")) == ("temperature", "°C")
    assert all(config["state_topic"] == STATE_TOPIC for config in (index, accuracy, dew_point))

    states = subscriber.json(STATE_TOPIC)
    assert [state["reading"] for state in states] == list(range(1, readings + 1)), "in %.0f real s" % real_s
    series = [(datetime.datetime.fromisoformat(state["time"]).timestamp() - START_SECONDS,
               state["air_quality_index"], state["air_quality_accuracy"]) for state in states]
    for state in states:
        assert state["dew_point_degC"] == tarvel.dew_point(state["temperature_degC"], state["humidity_percent"])

    # Accuracy: 0 until half an hour of readings went into the baseline (after the 5 minutes of warm-up,
    # which go into none), 3 only once a day's hours and a change of air are in, and never going back in a
    # week whose every day has its cooking.
    climbs = [value for _, _, value in series]
    assert climbs == sorted(climbs) and climbs[-1] == 3
    assert all(value == 0 for second, _, value in series if second < 34 * 60)
    assert all(value > 0 for second, _, value in series if second >= 36 * 60)
    first_three = next(second for second, _, value in series if value == 3)
    assert at(23) <= first_three <= DAY
    assert all(value < 2 for second, _, value in series if second < at(7, 45))

    # From the second day on: each dinner (18:40 to 19:00 at its full) polluted heavily or worse; each night
    # (02:00 to 06:00) excellent air, half of it at least, and none of it worse than good; each weekday
    # afternoon of the empty flat (14:00 to 17:00) good or better.
    for day in range(1, 7):
        dinner = within(series, day * DAY + at(18, 40), day * DAY + at(19))
        night = sorted(within(series, day * DAY + at(2), day * DAY + at(6)))
        afternoon = within(series, day * DAY + at(14), day * DAY + at(17))
        assert min(dinner) > 200, (day, min(dinner))
        assert night[len(night) // 2] <= 50 and night[-1] <= 100, (day, night[len(night) // 2], night[-1])
        if day < 5:
            assert max(afternoon) <= 100, (day, max(afternoon))


def test_a_restart_after_kill_9_resumes_from_the_state_file(tmp_path):
    """tarvel-log killed with SIGKILL in the second night and started again at once goes on from its state
    file: the same accuracy, and the index within RESTART_BOUND of a run that was never stopped."""
    hours = 40
    whole = tmp_path / "whole"
    run(whole, "week_home.csv", [["start", "log", logger(whole / "log.csv", whole / "state", hours * HOUR // INTERVAL_S)]])
    killed = tmp_path / "killed"
    killed.mkdir()
    kill_at = at(27, 30)
    run(killed, "week_home.csv", [
        ["start", "log", logger(killed / "log.csv", killed / "state", hours * HOUR // INTERVAL_S)],
        ["sleep", kill_at], ["kill", "log"],
        ["start", "again", logger(killed / "log.csv", killed / "state", (hours * HOUR - kill_at) // INTERVAL_S)]])
    assert statuses(whole) == [("log", 0)]
    assert statuses(killed) == [("log", -9), ("again", 0)]
    state_files = sorted(path.name for path in (killed / "state").iterdir())
    assert state_files == ["air-quality_dev_i2c-1_0x77_300C_100ms.state"]
    # The first start found no state, the second one the state the first had written.
    assert "no state yet" in (killed / "log.err").read_text()
    assert (killed / "again.err").read_text() == ""

    reference = {round(second / INTERVAL_S): (value, accuracy) for second, value, accuracy in
                 indices(log_rows(whole / "log.csv"))}
    after = [(second, value, accuracy) for second, value, accuracy in indices(log_rows(killed / "log.csv"))
             if second > kill_at]
    assert after and after[0][0] - kill_at < 2 * INTERVAL_S
    worst = max(abs(value - reference[round(second / INTERVAL_S)][0]) for second, value, _ in after)
    assert worst < RESTART_BOUND
    assert all(accuracy == reference[round(second / INTERVAL_S)][1] for second, _, accuracy in after)


def test_two_programs_on_one_sensor_report_one_index(tmp_path):
    """A logger that starts a day and a half after another on the same sensor and state folder takes up its
    baseline at once: the same accuracy, and the same index to within TWO_PROGRAMS_BOUND, minute by minute,
    where alone it would begin a burn-in at 0."""
    folder = tmp_path / "two"
    folder.mkdir()
    late = at(36)
    hours = 48
    run(folder, "week_home.csv", [
        ["start", "first", logger(folder / "first.csv", folder / "state", hours * HOUR // INTERVAL_S)],
        ["sleep", late],
        ["start", "second", logger(folder / "second.csv", folder / "state", (hours * HOUR - late) // INTERVAL_S)]],
        noise=False)
    assert sorted(statuses(folder)) == [("first", 0), ("second", 0)]
    first = {round(second / INTERVAL_S): (value, accuracy) for second, value, accuracy in
             indices(log_rows(folder / "first.csv"))}
    second = indices(log_rows(folder / "second.csv"))
    assert second[0][2] == 3
    pairs = [(value, first[round(when / INTERVAL_S)]) for when, value, _ in second if round(when / INTERVAL_S) in first]
    assert len(pairs) > 0.9 * len(second)
    # Where an hour's readings reach the 10 minutes that count it towards the baseline, one program may count
    # it a reading before the other learns of it, and their indices differ for that reading.
    apart = [(value, theirs) for value, (theirs, _) in pairs if abs(value - theirs) >= TWO_PROGRAMS_BOUND]
    assert len(apart) <= 0.01 * len(pairs), apart[:5]
    assert all(accuracy == 3 for _, (_, accuracy) in pairs)
