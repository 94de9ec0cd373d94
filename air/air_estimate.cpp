#include "air_estimate.h"

#include <math.h>

#include "derived.h"

namespace {

/* The hot plate sees the amount of water vapour, so the resistance is brought to what it would be at a
 * typical indoor 10 g/m3. */
constexpr double reference_humidity_g_m3 = 10;
/* Long enough to calm the reading's noise, short enough to follow a window opened. */
constexpr double smoothing_s = 60;
/* Longer without a usable reading, the last smoothed value says nothing of the air now. */
constexpr double gap_s = 600;
/* A hot plate that was idle reads low for the first minutes. */
constexpr double warm_up_s = 300;
constexpr double hour_s = 3600;
/* An hour with this much reading time has seen enough of its air to stand for it in the baseline. */
constexpr double counted_hour_s = 600;
/* The resistance settles in 10 to 30 minutes after the first start. */
constexpr double settled_s = 1800;
/* An hour this well covered counts towards a day's air, nights included... */
constexpr double covered_hour_s = 1800;
constexpr int day_hours = 24;
/* ...and a quarter less than the clean air's resistance is a change of air. */
constexpr double change_ratio = 4.0 / 3.0;
/* Times beyond 2^53 seconds have no whole second in a double, and their hours no int64_t. */
constexpr double max_time_s = 9007199254740992.0;
constexpr double max_index = 500;
constexpr double clean_index = 25;
/* Half the clean air's resistance gives 250. */
constexpr double index_per_halving = 225;

int64_t hour_of(double time_s)
{
    return static_cast<int64_t>(floor(time_s / hour_s));
}

int slot_of(int64_t hour)
{
    int64_t slot = hour % tarvel_air_hours;
    return static_cast<int>(slot < 0 ? slot + tarvel_air_hours : slot);
}

bool in_window(const tarvel_air_hour *record, int64_t hour)
{
    return record->seconds > 0 && record->hour <= hour && record->hour > hour - tarvel_air_hours;
}

/* What was learned in hours the clock has not reached belongs to another time line. */
void forget_after(tarvel_air_learned *learned, int64_t hour)
{
    for (tarvel_air_hour &record : learned->hours) {
        if (record.seconds > 0 && record.hour > hour) {
            record = tarvel_air_hour{};
        }
    }
}

void learn(tarvel_air_learned *learned, int64_t hour, double smoothed, double seconds)
{
    tarvel_air_hour *record = &learned->hours[slot_of(hour)];
    if (record->seconds == 0 || record->hour != hour) {
        *record = tarvel_air_hour{hour, smoothed, smoothed, fmin(seconds, hour_s)};
    } else {
        record->high = fmax(record->high, smoothed);
        record->low = fmin(record->low, smoothed);
        record->seconds = fmin(record->seconds + seconds, hour_s);
    }
    learned->seen_s += seconds;
}

/* A high percentile of the hourly highs, so that a few odd hours (a heater test, a draught of outdoor
 * air) do not lift the baseline. */
double baseline(const tarvel_air *air, int64_t hour)
{
    double highs[tarvel_air_hours];
    int counted = 0;
    double highest_in_window = -INFINITY;
    for (const tarvel_air_hour &record : air->learned.hours) {
        if (!in_window(&record, hour)) {
            continue;
        }
        highest_in_window = fmax(highest_in_window, record.high);
        if (record.seconds >= counted_hour_s) {
            highs[counted++] = record.high;
        }
    }
    if (counted == 0) {
        return highest_in_window > -INFINITY ? highest_in_window : air->highest;
    }
    /* Largest first; at most 96 values, so a plain insertion sort. */
    for (int i = 1; i < counted; i++) {
        double value = highs[i];
        int j = i;
        for (; j > 0 && highs[j - 1] < value; j--) {
            highs[j] = highs[j - 1];
        }
        highs[j] = value;
    }
    int k = (counted + 9) / 10;
    return highs[k - 1];
}

int accuracy(const tarvel_air_learned *learned, int64_t hour, double base)
{
    if (learned->seen_s < settled_s) {
        return 0;
    }
    double change = log(change_ratio);
    bool changed = false;
    int covered = 0;
    for (const tarvel_air_hour &record : learned->hours) {
        if (!in_window(&record, hour)) {
            continue;
        }
        if (record.seconds >= counted_hour_s && base - record.low >= change) {
            changed = true;
        }
        if (record.seconds >= covered_hour_s) {
            covered++;
        }
    }
    if (!changed) {
        return 1;
    }
    return covered < day_hours ? 2 : 3;
}

}  // namespace

void tarvel_air_init(tarvel_air *air, const tarvel_air_settings *settings)
{
    *air = tarvel_air{};
    air->settings = *settings;
    air->warm_s = 0;
    air->last_s = NAN;
    air->smoothed = 0;
    air->highest = -INFINITY;
}

bool tarvel_air_update(tarvel_air *air, const tarvel_air_input *in, tarvel_air_estimate *out)
{
    if (!in->gas_valid || !in->heater_stable || !isfinite(in->gas_ohm) || !(in->gas_ohm > 0) || !isfinite(in->time_s) ||
        fabs(in->time_s) > max_time_s) {
        return false;
    }
    double humidity = tarvel_absolute_humidity(in->temperature_c, in->humidity_percent);
    double g = log(in->gas_ohm) + air->settings.humidity_slope * (humidity - reference_humidity_g_m3);
    if (!isfinite(g)) {
        return false;
    }

    double dt = in->time_s - air->last_s; /* NaN at the first */
    bool first = isnan(dt);
    bool back = dt < 0;
    /* No reading is credited with more than a gap's worth of time, however long since the last. */
    double seconds = first || back ? 0 : fmin(dt, gap_s);
    if (first || back || dt > gap_s) {
        air->smoothed = g;
    } else {
        air->smoothed += (1 - exp(-dt / smoothing_s)) * (g - air->smoothed);
    }
    air->warm_s += seconds;
    air->last_s = in->time_s;
    air->highest = fmax(air->highest, air->smoothed);

    int64_t hour = hour_of(in->time_s);
    forget_after(&air->learned, hour);
    if (air->warm_s >= warm_up_s && seconds > 0) {
        learn(&air->learned, hour, air->smoothed, seconds);
    }

    double base = baseline(air, hour);
    double index = clean_index + index_per_halving / log(2.0) * (base - air->smoothed);
    out->index = fmin(fmax(index, 0), max_index);
    out->accuracy = accuracy(&air->learned, hour, base);
    out->baseline_ohm = exp(base);
    out->gas_ohm = exp(air->smoothed);
    out->absolute_humidity = humidity;
    return true;
}

void tarvel_air_merge(tarvel_air_learned *into, const tarvel_air_learned *from)
{
    for (int i = 0; i < tarvel_air_hours; i++) {
        tarvel_air_hour *mine = &into->hours[i];
        const tarvel_air_hour *theirs = &from->hours[i];
        if (theirs->seconds == 0) {
            continue;
        }
        if (mine->seconds == 0 || theirs->hour > mine->hour) {
            *mine = *theirs;
        } else if (theirs->hour == mine->hour) {
            mine->high = fmax(mine->high, theirs->high);
            mine->low = fmin(mine->low, theirs->low);
            mine->seconds = fmax(mine->seconds, theirs->seconds);
        }
    }
    into->seen_s = fmax(into->seen_s, from->seen_s);
}

const char *tarvel_air_band(double index)
{
    struct band {
        double up_to;
        const char *name;
    };
    static const band bands[] = {
        {50, "excellent"},         {100, "good"},
        {150, "lightly polluted"}, {200, "moderately polluted"},
        {250, "heavily polluted"}, {350, "severely polluted"},
    };
    for (const band &b : bands) {
        if (index <= b.up_to) {
            return b.name;
        }
    }
    return "extremely polluted";
}
