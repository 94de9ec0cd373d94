#!/usr/bin/env python3
"""Write the scenario files of this folder, for tarvel-sim --scenario: the air of a small flat in winter,
day after day, which the virtual clock plays in seconds, so that an air-quality estimate can be watched
over a week.

    python3 examples/air/make_scenarios.py               # the files next to this script
    python3 examples/air/make_scenarios.py --output DIR  # the same files into DIR

The model of the air, which every file's header states again with its own figures:

- The room's temperature is the heating's: a set-back temperature at night, the day's when the heating
  is on. The air keeps its water content (g/m3) as it warms or cools, so its relative humidity falls
  when the heating warms it, as in a heated home in winter.
- Events (people at home, a shower, cooking, a spray, an open window) each have a start, a rise, a time
  at full size and a fall, all in whole minutes. Their size goes from 0 to 1 over the rise and back
  over the fall along a smoothstep, 3x^2 - 2x^3, which starts and ends without a jump in slope. At a
  size s an event takes the temperature and the humidity the fraction s of the way to its own, and
  multiplies the gas resistance by its ratio to the power s.
- The gas resistance is R = R_air * (AH / 10 g/m3)^-0.6 * (each event's ratio)^s, with R_air the clean
  air's resistance at 10 g/m3 (a slow drift over days in the week) and AH the absolute humidity of the
  temperature and relative humidity at that instant (Magnus form, Sonntag's constants). Water vapour
  lowers a metal-oxide layer's resistance as other reducing gases do, and a power of the concentration
  is how such a layer answers a gas; the exponent 0.6 is a choice, not a fit. The response is neither
  linear in AH nor in relative humidity on purpose: a compensation of the humidity that is linear in
  ln R (for example ln R + 0.05 * (AH - 10)) meets a slope it does not share (0.06 per g/m3 at 10 g/m3,
  0.086 at 7, 0.03 at 20), so a test of it measures how well it compensates instead of restating it.

Everything is arithmetic on whole seconds and fixed figures, so the files come out the same on every run.
A row is written every two minutes and at each turn of an event (its start, full size, fall, end), and
tarvel-sim interpolates linearly between rows: at the instants that the headers name, the file holds the
model's value itself.
"""
import argparse
import math
import pathlib
import sys
from dataclasses import dataclass
from typing import Callable, List, Optional

HERE = pathlib.Path(__file__).resolve().parent
MINUTE_S = 60
HOUR_S = 3600
DAY_S = 86400
STEP_S = 120
# The humidity response: R falls as the absolute humidity's power, relative to 10 g/m3 (typical indoor air).
HUMIDITY_EXPONENT = 0.6
REFERENCE_AH = 10.0


def saturation_vapour_pressure(t_c):
    """hPa over water, Magnus form with Sonntag's constants (WMO-No. 8)."""
    return 6.112 * math.exp(17.62 * t_c / (243.12 + t_c))


def absolute_humidity(t_c, rh):
    """g/m3 of water in air at t_c degrees Celsius and rh % relative humidity."""
    return 216.7 * (rh / 100) * saturation_vapour_pressure(t_c) / (273.15 + t_c)


def relative_humidity(t_c, ah):
    """% relative humidity of air at t_c that holds ah g/m3 of water."""
    return ah / absolute_humidity(t_c, 100.0) * 100


def smoothstep(x):
    return x * x * (3 - 2 * x)


@dataclass(frozen=True)
class Event:
    name: str
    start: int            # minutes from the start of the file
    rise: int             # minutes from nothing to full size
    full: int             # minutes at full size
    fall: int             # minutes from full size back to nothing
    gas: float = 1.0      # the gas resistance at full size, as a fraction of the same air's without it
    humidity: Optional[float] = None     # % at full size; None leaves it as it is
    temperature: Optional[float] = None  # degrees Celsius at full size

    def turns(self):
        """The minutes where its size stops or starts changing: start, full from, full to, end."""
        return (self.start, self.start + self.rise, self.start + self.rise + self.full,
                self.start + self.rise + self.full + self.fall)

    def size(self, t_s):
        start, full_from, full_to, end = (m * MINUTE_S for m in self.turns())
        if t_s <= start or t_s >= end:
            return 0.0
        if t_s < full_from:
            return smoothstep((t_s - start) / (full_from - start))
        if t_s <= full_to:
            return 1.0
        return smoothstep((end - t_s) / (end - full_to))


@dataclass(frozen=True)
class Scene:
    name: str
    story: List[str]                  # the header's lines about what happens
    hours: int                        # length of the file
    temperature: float                # degrees Celsius with no heating period on
    humidity: float                   # % at that temperature: the water content follows from it
    clean_ohm: float                  # R_air at the start
    drift_per_day: float              # of ln R_air
    heating: List[Event]              # take the temperature to their own at the air's water content
    events: List[Event]
    pressure: Optional[Callable[[float], float]] = None  # Pa at t seconds; None: no pressure column


def at(day, clock):
    """Minutes from the start of the file of day (0 first) at clock ("HH:MM")."""
    hours, minutes = clock.split(":")
    return day * 24 * 60 + int(hours) * 60 + int(minutes)


def air(scene, t_s):
    """Temperature, relative humidity and gas resistance at t_s seconds from the start."""
    water = absolute_humidity(scene.temperature, scene.humidity)
    temperature = scene.temperature
    for period in scene.heating:
        temperature += (period.temperature - temperature) * period.size(t_s)
    humidity = relative_humidity(temperature, water)
    ln_gas = math.log(scene.clean_ohm) - scene.drift_per_day * t_s / DAY_S
    for event in scene.events:
        s = event.size(t_s)
        if event.temperature is not None:
            temperature += (event.temperature - temperature) * s
        if event.humidity is not None:
            humidity += (event.humidity - humidity) * s
        ln_gas += math.log(event.gas) * s
    ln_gas -= HUMIDITY_EXPONENT * math.log(absolute_humidity(temperature, humidity) / REFERENCE_AH)
    return temperature, humidity, math.exp(ln_gas)


def clock_of(minutes):
    return "%d:%02d" % divmod(minutes, 60)


def figure(value, form):
    return "-" if value is None else form % value


def header(scene):
    water = absolute_humidity(scene.temperature, scene.humidity)
    drift = " * exp(%g * days)" % -scene.drift_per_day if scene.drift_per_day else ""
    lines = [scene.story[0] + ".",
             "For tarvel-sim --scenario (docs/simulator.md, \"The air of a home\"). Written by make_scenarios.py",
             "in this folder from its model of the air: change that and run it again, not this file.",
             *scene.story[1:],
             "Time: seconds from the start of the run; a row every %d minutes and at each turn of an event."
             % (STEP_S // MINUTE_S),
             "Columns: degrees Celsius,%s %% relative humidity, ohm." % (" Pa," if scene.pressure else ""),
             "Air: %.1f degrees Celsius and %.1f %% outside the events below, %.2f g/m3 of water."
             % (scene.temperature, scene.humidity, water)]
    if scene.heating:
        lines.append("The heating keeps the water, so the relative humidity follows the temperature.")
    lines += ["Gas: R = %.0f ohm%s * (AH / %g g/m3)^-%g * ratio^s of each event,"
              % (scene.clean_ohm, drift, REFERENCE_AH, HUMIDITY_EXPONENT),
              "where AH is the absolute humidity (Magnus, Sonntag's constants) and s the event's size, from",
              "0 to 1 and back along a smoothstep over its rise and its fall; at size s an event takes the",
              "temperature and the humidity the fraction s of the way to its own.",
              "Events, in hours:minutes from the start (30:55 is 06:55 on the second day); gas: the ratio at",
              "full size to the same air's without the event; humidity and temperature at full size",
              "(-: unchanged):",
              "%7s %9s %7s %7s  %-10s %5s %9s %12s" % ("start", "full from", "to", "end", "event", "gas",
                                                       "humidity", "temperature")]
    for event in sorted(scene.heating + scene.events, key=lambda e: (e.start, e.name)):
        start, full_from, full_to, end = (clock_of(m) for m in event.turns())
        lines.append("%7s %9s %7s %7s  %-10s %5s %9s %12s"
                     % (start, full_from, full_to, end, event.name,
                        "-" if event.gas == 1.0 else "%.2f" % event.gas,
                        figure(event.humidity, "%.0f"), figure(event.temperature, "%.1f")))
    return "".join(("# " + line).rstrip() + "\n" for line in lines)


def row_times(scene):
    end_s = scene.hours * HOUR_S
    times = set(range(0, end_s + 1, STEP_S))
    for event in scene.heating + scene.events:
        times.update(m * MINUTE_S for m in event.turns() if m * MINUTE_S <= end_s)
    return sorted(times)


def scenario_text(scene):
    columns = ["time", "temperature"] + (["pressure"] if scene.pressure else []) + ["humidity", "gas"]
    rows = [",".join(columns)]
    for t_s in row_times(scene):
        temperature, humidity, gas = air(scene, t_s)
        cells = ["%d" % t_s, "%.2f" % temperature]
        if scene.pressure:
            cells.append("%.1f" % scene.pressure(t_s))
        cells += ["%.2f" % humidity, "%.0f" % gas]
        rows.append(",".join(cells))
    return header(scene) + "\n".join(rows) + "\n"


def week_home():
    heating, events = [], []
    for day in range(7):
        weekend = day >= 5
        # The heating comes on at six and is set back at eleven; the flat cools slowly through the night.
        heating.append(Event("heating", at(day, "06:00"), 60, 16 * 60, 180, temperature=21.0))
        if weekend:
            events.append(Event("people", at(day, "08:00"), 30, 14 * 60 + 30, 180, gas=0.85))
            shower, breakfast, window = "08:45", "09:30", "12:30" if day == 5 else "11:00"
        else:
            events.append(Event("people", at(day, "06:30"), 30, 165, 60, gas=0.85))
            events.append(Event("people", at(day, "17:30"), 30, 300, 180, gas=0.85))
            shower, breakfast, window = "07:00", "07:45", "08:55"
        events.append(Event("shower", at(day, shower), 10, 5, 25, humidity=85, temperature=22.5))
        events.append(Event("breakfast", at(day, breakfast), 10, 15 if weekend else 10, 45, gas=0.40,
                            humidity=45))
        events.append(Event("window", at(day, window), 2, 13, 30, gas=1.15, humidity=32, temperature=15.0))
        events.append(Event("dinner", at(day, "18:30"), 10, 20, 45, gas=0.30, humidity=55, temperature=22.0))
        if day == 5:
            events += [Event("spray", at(day, clock), 1, 3, 10, gas=0.20)
                       for clock in ("11:00", "11:30", "12:00")]
    story = ["A week of a small flat in winter, the sensor in the hall between kitchen and bathroom",
             "The run starts on a Monday at 00:00. Monday to Friday: up at 06:30, a shower at 07:00 (the",
             "bathroom door open, the steam in the hall), breakfast at 07:45, a window wide open at 08:55,",
             "out from 09:45 to 17:30, dinner at 18:30, in bed at 23:00. Saturday, the cleaning day, and",
             "Sunday: up at 08:00, a shower at 08:45, breakfast at 09:30; three cleaning sprays at 11:00,",
             "11:30 and 12:00 on Saturday, then the window at 12:30; the window at 11:00 on Sunday; dinner",
             "at 18:30. People at home lower the resistance a little (breath, cosmetics); the air clears in",
             "the hours after they leave or go to bed, so nights and empty days are the clean air.",
             "Pressure: 101300 Pa + 900 Pa * sin(2 pi * days / 5), weather passing."]
    return Scene("week_home", story, 7 * 24, temperature=17.5, humidity=47.0, clean_ohm=90000.0,
                 drift_per_day=0.01, heating=heating, events=events,
                 pressure=lambda t_s: 101300 + 900 * math.sin(2 * math.pi * t_s / (5 * DAY_S)))


def humidity_only():
    story = ["Two days of humidity with no gas event: the resistance moves by the humidity alone",
             "A day of steady air to learn it by, then on the second day a shower, the heating turned up",
             "(warmer air with the same water, so a lower relative humidity) and laundry drying indoors."]
    heating = [Event("heating", at(1, "10:00"), 30, 120, 60, temperature=25.0)]
    events = [Event("shower", at(1, "07:00"), 10, 5, 25, humidity=85, temperature=23.0),
              Event("laundry", at(1, "16:00"), 60, 120, 120, humidity=65)]
    return Scene("humidity_only", story, 48, temperature=21.0, humidity=40.0, clean_ohm=100000.0,
                 drift_per_day=0.0, heating=heating, events=events)


def gas_event():
    story = ["A day of steady clean air, then one gas event and its recovery",
             "At 24:00 a reducing gas (a solvent, say) takes the resistance to half of the clean air's over",
             "10 minutes; it stays there for 30 minutes and is gone an hour later. Temperature and humidity",
             "stay as they are, so the resistance moves by the gas alone."]
    events = [Event("gas", at(1, "00:00"), 10, 30, 60, gas=0.50)]
    return Scene("gas_event", story, 36, temperature=21.0, humidity=40.0, clean_ohm=100000.0,
                 drift_per_day=0.0, heating=[], events=events)


SCENES = [week_home, humidity_only, gas_event]


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--output", type=pathlib.Path, default=HERE, metavar="DIR",
                        help="the folder to write the files into (default: this script's)")
    args = parser.parse_args(argv)
    for make in SCENES:
        scene = make()
        (args.output / (scene.name + ".csv")).write_text(scenario_text(scene), encoding="ascii", newline="\n")


if __name__ == "__main__":
    main(sys.argv[1:])
