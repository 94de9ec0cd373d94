"""The air-quality estimate of each sensor that a program reads, and the values derived from a reading:
its dew point and, with --altitude, its pressure reduced to sea level.

The estimate learns the gas resistance of the place's clean air over days (docs/air-quality.md). What it
has learned is kept in a file per sensor and heater profile in the --air-state folder, which tarvel-log,
tarvel-mqtt and tarvel-exporter share by default, so that programs reading one sensor learn one baseline
together and a restart goes on where the last run ended. A problem with that file (a folder that cannot
be made, a damaged file, a failed write) is shown in one line and the program goes on, keeping the state
in memory; the same line is not shown again until another has come.
"""
import argparse
import collections
import math
import os

import tarvel

# The International Standard Atmosphere's reduction holds through the troposphere; below -500 m no land is.
MIN_ALTITUDE_M = -500.0
MAX_ALTITUDE_M = 9000.0

# What a reading gives beyond its own values; None where it gives nothing: index, accuracy and baseline
# (ohms) for a reading whose gas measurement is not usable, dew point at 0 % humidity, sea-level pressure
# (pascals) without --altitude.
Derived = collections.namedtuple("Derived", "index accuracy baseline dew_point sea_level_pressure")


def altitude(text):
    value = float(text)
    if not (math.isfinite(value) and MIN_ALTITUDE_M <= value <= MAX_ALTITUDE_M):
        raise argparse.ArgumentTypeError("must be %g to %g metres above sea level: %s"
                                         % (MIN_ALTITUDE_M, MAX_ALTITUDE_M, text))
    return value


def default_air_state():
    base = os.environ.get("XDG_STATE_HOME") or os.path.join(os.path.expanduser("~"), ".local", "state")
    return os.path.join(base, "tarvel")


def add_air_arguments(parser, columns=False):
    """--air-state and --altitude, as every program takes them, in a group of their own; with columns,
    tarvel-log's --air-quality too."""
    group = parser.add_argument_group("air quality and derived values")
    if columns:
        group.add_argument("--air-quality", action="store_true",
                           help="end each row with the columns air_quality_index, air_quality_accuracy and "
                           "dew_point_degC, and with --altitude sea_level_pressure_Pa, empty where the reading "
                           "gives none; a file is continued only with the columns it started with, so give it a "
                           "new file (default: off, and the estimate does not run)")
    group.add_argument("--altitude", type=altitude, metavar="METRES",
                       help="the sensor's height above sea level, %g to %g m: %s the pressure reduced to sea level, "
                       "as weather reports give it (International Standard Atmosphere) (default: none)"
                       % (MIN_ALTITUDE_M, MAX_ALTITUDE_M, "with --air-quality, a column of" if columns else "adds"))
    group.add_argument("--air-state", metavar="FOLDER", default=default_air_state(),
                       help="where the air-quality estimate keeps what it has learned of each sensor's clean air, "
                       "one file per sensor and heater profile, shared by tarvel-log, tarvel-mqtt and "
                       "tarvel-exporter; made when missing (default: $XDG_STATE_HOME/tarvel or "
                       "~/.local/state/tarvel; here %(default)s)")


class SensorAir:
    """The estimate of one sensor. Its tarvel.AirQuality, and with it the state file, is made at the sensor's
    first reading: a sensor that never gave one starts no burn-in and leaves no file."""

    def __init__(self, named, args, report):
        self.named = named
        self.folder = args.air_state
        self.altitude = args.altitude
        self.report = report
        self.air = None
        self.shown = None
        self.closed = False

    def update(self, reading, sensor):
        """The derived values of a reading of sensor (a tarvel.Sensor); once per reading, in order."""
        if self.air is None:
            self.air = tarvel.AirQuality(self.named.device, self.named.address, state=self.folder)
        estimate = self.air.update(reading, sensor=sensor)
        self.show()
        derived = dew_point(reading), sea_level_pressure(reading, self.altitude)
        if estimate is None:
            return Derived(None, None, None, *derived)
        return Derived(estimate.index, estimate.accuracy, estimate.baseline, *derived)

    def show(self):
        # Taken as shown before it is: a Ctrl-C or SIGTERM that comes while it is printed must not have
        # close() print it again.
        message = self.air.state_message
        shown, self.shown = self.shown, message
        if message is not None and message != shown:
            self.report(message)

    def close(self):
        """Writes what was learned since the last write; a second close does nothing."""
        if self.air is not None and not self.closed:
            self.closed = True
            self.air.close()
            self.show()


def dew_point(reading):
    try:
        return tarvel.dew_point(reading.temperature, reading.humidity)
    except ValueError:
        # 0 %: no water vapour, no dew point.
        return None


def sea_level_pressure(reading, altitude_m):
    if altitude_m is None:
        return None
    try:
        return tarvel.sea_level_pressure(reading.pressure, altitude_m)
    except ValueError:
        # A pressure of 0, which no working sensor measures.
        return None


def sensor_airs(args, report):
    return [SensorAir(named, args, report) for named in args.sensors]
