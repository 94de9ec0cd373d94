/* An air-quality estimate from the gas sensor's resistance, relative to the clean air of the place: the
 * resistance compensated for the water vapour in the air, smoothed, and compared with a baseline learned
 * from the highest resistances of the last four days, hour by hour.
 *
 * A record is updated by one program's readings; the learned part can be merged with another program's
 * (or a file's) without counting anything twice. Nothing here allocates, prints or does I/O. */
#ifndef TARVEL_AIR_AIR_ESTIMATE_H_
#define TARVEL_AIR_AIR_ESTIMATE_H_

#include <stdint.h>

/* Four days of hours: the look-back over which the clean air of a place is learned. */
constexpr int tarvel_air_hours = 96;

/* What the baseline depends on: the heater's profile, which sets what the resistance means, and the
 * compensation's slope. */
struct tarvel_air_settings {
    int heater_temperature_c;
    int heater_duration_ms;
    double humidity_slope; /* ln(ohm) per g/m3 of absolute humidity, 0 to 1 */
};

constexpr double tarvel_air_default_humidity_slope = 0.05;

/* One hour of learning, at hours[hour mod tarvel_air_hours]. high and low are the extremes of the
 * smoothed ln(ohm), seconds the reading time it covers (at most 3600). seconds == 0: empty, and then
 * every field is 0. */
struct tarvel_air_hour {
    int64_t hour; /* floor(Unix seconds / 3600) */
    double high, low, seconds;
};

/* What is kept between runs and shared between programs. */
struct tarvel_air_learned {
    double seen_s; /* reading time learned from, warm-ups left out */
    tarvel_air_hour hours[tarvel_air_hours];
};

struct tarvel_air {
    tarvel_air_settings settings;
    tarvel_air_learned learned;
    /* This record's own, never shared: */
    double warm_s;   /* reading time since the first usable reading: the hot plate's warm-up */
    double last_s;   /* time of the last usable reading; NaN before the first */
    double smoothed; /* the smoothed ln(ohm) at last_s */
    double highest;  /* the highest smoothed ln(ohm) since the record was made; -inf before */
};

/* One reading as the sensor gave it. time_s is Unix seconds of the reading, from whatever clock the
 * program reads by. */
struct tarvel_air_input {
    double time_s, temperature_c, humidity_percent, gas_ohm;
    bool gas_valid, heater_stable;
};

struct tarvel_air_estimate {
    double index;             /* 0 to 500: about 25 for the place's clean air, 250 for half its resistance */
    int accuracy;             /* 0 to 3 */
    double baseline_ohm;      /* the clean air's compensated resistance */
    double gas_ohm;           /* the smoothed compensated resistance */
    double absolute_humidity; /* g/m3, the compensation's input */
};

/* A fresh record: nothing learned. */
void tarvel_air_init(tarvel_air *air, const tarvel_air_settings *settings);

/* Takes one reading. True with *out filled for a usable reading (gas valid, heater stable, a finite
 * resistance above 0, and finite time, temperature and humidity); any other leaves *air and *out as they
 * were and gives false. */
bool tarvel_air_update(tarvel_air *air, const tarvel_air_input *in, tarvel_air_estimate *out);

/* The usual name of the index's band: "excellent" up to 50, then "good", "lightly polluted",
 * "moderately polluted", "heavily polluted" (up to 250), "severely polluted" (up to 350) and "extremely
 * polluted". A convention of the field, not a measure of any gas. */
const char *tarvel_air_band(double index);

/* Adds from's learning to into's: per hour the wider extremes and the longer time, the later hour where
 * they differ. Merging again, or in the other order, gives the same. */
void tarvel_air_merge(tarvel_air_learned *into, const tarvel_air_learned *from);

#endif
