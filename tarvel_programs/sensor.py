"""The sensors that a program reads, as its command line names them, and the steady schedule of their
readings. A failed reading raises tarvel.SensorError and the program goes on: each program reports it in
one line, counts it and tries again on its schedule."""
import os
import time

import tarvel

from tarvel_programs.args import next_slot

# The zone of the time stamps where --timezone names none, as the programs have always stamped them.
DEFAULT_TIMEZONE = "Europe/Berlin"
# The shortest pause after a failed reading, so that a sensor that has gone is not hammered with
# start-ups when the interval is shorter.
FAILURE_PAUSE_S = 1.0


def set_timezone(zone):
    """The zone of the readings' time stamps, and of Python's local time, for the whole process."""
    os.environ["TZ"] = zone or DEFAULT_TIMEZONE
    time.tzset()


class Source:
    """One sensor of the command line. Its tarvel.Sensor is made at the first reading, and made again
    while making it fails; once made, it opens the bus again by itself after a failure."""

    def __init__(self, named, offset):
        self.named = named
        self.offset = offset
        self.sensor = None

    def read(self):
        if self.sensor is None:
            self.sensor = tarvel.Sensor(self.named.device, self.named.address, temperature_offset=self.offset)
        return self.sensor.read()

    def close(self):
        if self.sensor is not None:
            self.sensor.close()


def sources(args):
    return [Source(named, args.temperature_offset) for named in args.sensors]


class FailureLog:
    """Shows a failure once, however often it comes again in a row: a sensor that has gone fails the same
    way at every try, and a line per try would bury everything else in the journal. With several sensors
    each line names its sensor."""

    def __init__(self, report, label=None):
        self.report = report
        self.prefix = "" if label is None else "sensor %s: " % label
        self.message = None
        self.repeats = 0
        self.failures = 0

    def failed(self, error):
        self.failures += 1
        message = str(error)
        if message == self.message:
            self.repeats += 1
            if is_power_of_ten(self.repeats):
                self.report(self.prefix + "the same failure again, %d times in a row" % self.repeats)
            return
        self.end_of_run()
        self.message, self.repeats = message, 1
        self.report(self.prefix + message)

    def succeeded(self):
        if self.message is not None:
            self.end_of_run()
            self.report(self.prefix + "readings again")
        self.message = None

    def end_of_run(self):
        if self.repeats > 1:
            self.report(self.prefix + "that failure came %d times in a row" % self.repeats)
        self.repeats = 0


def failure_logs(args, report):
    several = len(args.sensors) > 1
    return [FailureLog(report, named.label if several else None) for named in args.sensors]


def is_power_of_ten(number):
    while number % 10 == 0:
        number //= 10
    return number == 1


class Schedule:
    """The starts of the rounds of readings, on the grid of interval seconds; a round after a failed one
    comes FAILURE_PAUSE_S later at the least."""

    def __init__(self, interval):
        self.interval = interval
        self.slot = None

    def advance(self, failed=False):
        """The start of the next round, on the monotonic clock: now for the first."""
        if self.slot is None:
            self.slot = time.monotonic()
        else:
            self.slot = next_slot(self.slot, max(self.interval, FAILURE_PAUSE_S) if failed else self.interval)
        return self.slot

    def wait(self, failed=False):
        time.sleep(max(0.0, self.advance(failed) - time.monotonic()))
