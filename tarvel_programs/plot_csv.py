"""Draw a CSV file written by tarvel-log as a PNG: one panel per quantity, over the file's own time.

A file of tarvel-log --air-quality also has the dew point, drawn beside the temperature, and the
air-quality index, drawn in a panel of its own over its bands (excellent up to 50, good up to 100, ...);
an empty field there is a reading that gave no such value, and leaves a gap in its line.

The time axis is the local time written in the file (the zone the logger ran in). A file whose times carry
a UTC offset (2023-05-17T14:03:09+02:00) is drawn in UTC instead, as its axis says; in either kind, rows
with times of the other kind cannot be placed. Where the record has a gap (no reading for more than three
times the usual spacing, e.g. while the logger was stopped), the lines break instead of bridging it; so
they do where the file's clock goes back, in the hour that repeats when summer time ends. Rows that
cannot be read, and rows with a value that no sensor reports (not a finite number, or outside the
sensor's range), are skipped and counted.

    tarvel-plot readings.csv -o readings.png
    tarvel-plot readings.csv -o today.png --since 2023-05-17 --until "2023-05-17 18:00"
"""
import argparse
import csv
import datetime
import math
import statistics
import sys

TIME = "time"
PANELS = [
    # column, label, factor from the file's unit, colour, the range a BME68x reports in the file's unit
    ("temperature_degC", "temperature (°C)", 1, "#d62728", (-40, 85)),
    ("pressure_Pa", "pressure (hPa)", 1 / 100, "#1f77b4", (30000, 110000)),
    ("humidity_percent", "relative humidity (%)", 1, "#2ca02c", (0, 100)),
    # Up to the largest resistance the gas-high variant (BME688) reports.
    ("gas_resistance_ohm", "gas resistance (kΩ)", 1 / 1000, "#9467bd", (0, 102400000)),
]
# The columns of tarvel-log --air-quality, drawn where the file has them: column, the range of its values.
DEW_POINT = "dew_point_degC"
INDEX = "air_quality_index"
EXTRAS = [
    # No dew point lies above the highest temperature a BME68x reports, nor below absolute zero.
    (DEW_POINT, (-273.15, 85)),
    (INDEX, (0, 500)),
]
DEW_POINT_COLOUR = "#17becf"
INDEX_COLOUR = "#8c564b"
# The index's bands, as docs/air-quality.md gives them: the lower and upper end, name, shade.
BANDS = [
    (0, 50, "excellent", "#dcefd8"),
    (50, 100, "good", "#eef5d2"),
    (100, 150, "lightly polluted", "#fcf3cc"),
    (150, 200, "moderately polluted", "#fde3c6"),
    (200, 250, "heavily polluted", "#fbd1c8"),
    (250, 350, "severely polluted", "#efd0e2"),
    (350, 500, "extremely polluted", "#dfd3ec"),
]
# The index panel shows at least the first two bands, so that clean air is seen as such.
MIN_INDEX_TOP = 100
GAP_FACTOR = 3
DPI = 100


def local_time(text):
    """A date, or a date and time, as written in the file: 2023-05-17, 2023-05-17T14:03 or 2023-05-17 14:03,
    with a UTC offset or without."""
    try:
        return datetime.datetime.fromisoformat(text.strip())
    except ValueError:
        raise argparse.ArgumentTypeError("not a date or a date and time like 2023-05-17T14:03: %r" % text)


def as_utc(when):
    """An instant with an offset as the plain UTC time the axis shows."""
    return when.astimezone(datetime.timezone.utc).replace(tzinfo=None)


def is_plausible(number, limits):
    low, high = limits
    return math.isfinite(number) and low <= number <= high


def size(text):
    try:
        width, height = (int(part) for part in text.lower().split("x"))
    except ValueError:
        raise argparse.ArgumentTypeError("not a size like 1200x900: %r" % text)
    if not (200 <= width <= 10000 and 200 <= height <= 10000):
        raise argparse.ArgumentTypeError("width and height from 200 to 10000 pixels, please: %s" % text)
    return width, height


def parse_args(argv):
    parser = argparse.ArgumentParser(prog="tarvel-plot", description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("file", help="CSV file written by tarvel-log")
    parser.add_argument("-o", "--output", metavar="PNG", help="the picture to write (default: FILE with .png)")
    parser.add_argument("--since", type=local_time, metavar="TIME", help="draw readings from TIME on")
    parser.add_argument("--until", type=local_time, metavar="TIME", help="draw readings up to TIME")
    parser.add_argument("--size", type=size, default=(1200, 900), metavar="WxH",
                        help="picture size in pixels (default: 1200x900)")
    parser.add_argument("--title", help="title above the panels (default: the file's name)")
    args = parser.parse_args(argv)
    if args.output is None:
        args.output = (args.file[:-4] if args.file.lower().endswith(".csv") else args.file) + ".png"
    return args


class Unreadable(Exception):
    pass


class WrongArgument(Exception):
    """An argument that does not fit the file."""


def optional_number(field):
    """An optional column's value: NaN where the field is empty, as for a reading that gave none."""
    return float(field) if field else math.nan


def read_log(path, since, until):
    """The rows between since and until as (times, {column: values}, in UTC), and the number of rows
    skipped. The values are those of PANELS' columns, and of EXTRAS' where the file has them (NaN where a
    row's field is empty). in UTC tells whether the file's times have offsets, then read as instants and
    given in UTC; it is None for a file without readable rows."""
    times, skipped, in_utc = [], 0, None
    try:
        with open(path, newline="", encoding="ascii", errors="replace") as file:
            rows = csv.reader(file)
            header = next(rows, None)
            wanted = [TIME] + [column for column, *_ in PANELS]
            if header is None or not set(wanted) <= set(header):
                raise Unreadable("%s: not a file of tarvel-log: its first line should name the columns %s"
                                 % (path, ", ".join(wanted)))
            where = [header.index(column) for column in wanted]
            extras = [(column, limits, header.index(column)) for column, limits in EXTRAS if column in header]
            values = {column: [] for column in wanted[1:] + [column for column, _, _ in extras]}
            for row in rows:
                try:
                    fields = [row[i] for i in where]
                    when = datetime.datetime.fromisoformat(fields[0])
                    numbers = [float(field) for field in fields[1:]]
                    extra_numbers = [optional_number(row[i]) for _, _, i in extras]
                except (IndexError, ValueError):
                    skipped += 1
                    continue
                if in_utc is None:
                    in_utc = when.tzinfo is not None
                    since, until = (window_end(path, option, value, in_utc)
                                    for option, value in (("--since", since), ("--until", until)))
                if (when.tzinfo is not None) != in_utc or not all(
                        is_plausible(number, limits) for (*_, limits), number in zip(PANELS, numbers)) or not all(
                        math.isnan(number) or is_plausible(number, limits)
                        for (_, limits, _), number in zip(extras, extra_numbers)):
                    skipped += 1
                    continue
                if in_utc:
                    when = as_utc(when)
                if (since and when < since) or (until and when > until):
                    continue
                times.append(when)
                for (column, *_), number in zip(PANELS, numbers):
                    values[column].append(number)
                for (column, _, _), number in zip(extras, extra_numbers):
                    values[column].append(number)
    except OSError as error:
        raise Unreadable("cannot read %s: %s" % (path, error.strerror))
    except UnicodeDecodeError as error:
        raise Unreadable("cannot read %s: %s" % (path, error))
    return times, values, skipped, in_utc


def window_end(path, option, when, in_utc):
    """--since or --until in the axis' time: UTC for a file with offsets, where a time without one is
    taken as UTC as well; a file's own local time otherwise, which an offset cannot be turned into."""
    if when is None or when.tzinfo is None:
        return when
    if not in_utc:
        raise WrongArgument("%s %s has a UTC offset, but the times in %s have none: give it in the file's "
                            "local time" % (option, when.isoformat(), path))
    return as_utc(when)


def break_at_gaps(times, values):
    """The series with a NaN wherever the record has a gap, or its clock goes back (in the hour that
    repeats when summer time ends), so that the lines stop there instead of bridging it."""
    steps = [(b - a).total_seconds() for a, b in zip(times, times[1:])]
    positive = [step for step in steps if step > 0]
    if not positive:
        return times, values
    limit = GAP_FACTOR * statistics.median(positive)
    broken_times, broken = [times[0]], {column: [series[0]] for column, series in values.items()}
    for i, step in enumerate(steps, start=1):
        if step > limit or step < 0:
            broken_times.append(times[i - 1] + (times[i] - times[i - 1]) / 2)
            for series in broken.values():
                series.append(math.nan)
        broken_times.append(times[i])
        for column, series in broken.items():
            series.append(values[column][i])
    return broken_times, broken


def draw(times, values, in_utc, args):
    # Imported here, where a Ctrl-C during the import is handled like any other.
    import matplotlib

    # No display needed: the picture goes straight to a file.
    matplotlib.use("Agg")
    import matplotlib.dates as mdates
    import matplotlib.pyplot as plt

    width, height = args.size
    panels = len(PANELS) + (INDEX in values)
    figure, axes = plt.subplots(panels, 1, sharex=True, figsize=(width / DPI, height / DPI), dpi=DPI)
    marker = "." if len(times) < 50 else None
    for axis, (column, label, factor, colour, _) in zip(axes, PANELS):
        axis.plot(times, [value * factor for value in values[column]], color=colour, linewidth=1.5, marker=marker)
        axis.set_ylabel(label)
        axis.grid(True, color="#dddddd", linewidth=0.8)
        # Plain figures: an offset such as "+1.0091e3" above the axis is hard to read for a pressure.
        axis.ticklabel_format(axis="y", useOffset=False, style="plain")
    if DEW_POINT in values:
        temperature, = axes[0].lines
        dew_point, = axes[0].plot(times, values[DEW_POINT], color=DEW_POINT_COLOUR, linewidth=1.5, marker=marker)
        axes[0].set_ylabel("temperature, dew point (°C)")
        axes[0].legend([temperature, dew_point], ["temperature", "dew point"], loc="upper left", fontsize="small")
    if INDEX in values:
        draw_index(axes[-1], times, values[INDEX], marker)
    locator = mdates.AutoDateLocator()
    axes[-1].xaxis.set_major_locator(locator)
    axes[-1].xaxis.set_major_formatter(mdates.ConciseDateFormatter(locator))
    axes[-1].set_xlabel("UTC, from the file's times and their offsets" if in_utc else "local time, as in the file")
    figure.suptitle(args.title if args.title is not None else args.file)
    figure.align_ylabels(axes)
    figure.tight_layout()
    figure.savefig(args.output, dpi=DPI, format="png")
    plt.close(figure)


def draw_index(axis, times, index, marker):
    """The air-quality index over the shades of its bands, up to the band above its highest value, so that
    a line at a band's top is not drawn on the panel's edge."""
    import matplotlib.transforms as transforms

    highest = max((value for value in index if not math.isnan(value)), default=0)
    top = next((high for _, high, _, _ in BANDS if high > highest and high >= MIN_INDEX_TOP), BANDS[-1][1])
    # The band's name at the panel's right edge, at the band's middle.
    edge = transforms.blended_transform_factory(axis.transAxes, axis.transData)
    for low, high, name, shade in BANDS:
        if low < top:
            axis.axhspan(low, high, color=shade, linewidth=0, zorder=0)
            axis.text(0.995, (low + high) / 2, name, transform=edge, ha="right", va="center", fontsize="x-small",
                      color="#777777")
    axis.plot(times, index, color=INDEX_COLOUR, linewidth=1.5, marker=marker)
    axis.set_ylim(0, top)
    axis.set_ylabel("air-quality index")
    axis.grid(True, color="#dddddd", linewidth=0.8)


def main(argv=None):
    args = parse_args(argv)
    try:
        times, values, skipped, in_utc = read_log(args.file, args.since, args.until)
        if skipped:
            print("tarvel-plot: %s: skipped %d rows that could not be read" % (args.file, skipped), file=sys.stderr)
        if not times:
            print("tarvel-plot: %s: no readings%s" % (args.file, " in the chosen time" if args.since or args.until
                                                    else ""), file=sys.stderr)
            return 1
        times, values = break_at_gaps(times, values)
        try:
            draw(times, values, in_utc, args)
        except ImportError:
            print("tarvel-plot: needs matplotlib: pip install 'tarvel[plot]'", file=sys.stderr)
            return 1
        except OSError as error:
            print("tarvel-plot: cannot write %s: %s" % (args.output, error.strerror or error), file=sys.stderr)
            return 1
    except Unreadable as error:
        print("tarvel-plot: %s" % error, file=sys.stderr)
        return 1
    except WrongArgument as error:
        print("tarvel-plot: %s" % error, file=sys.stderr)
        return 2
    except KeyboardInterrupt:
        return 130
    return 0


if __name__ == "__main__":
    sys.exit(main())
