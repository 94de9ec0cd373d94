#include "air_estimate.h"

#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include "derived.h"

namespace {

const tarvel_air_settings profile = {300, 100, tarvel_air_default_humidity_slope};
/* 2024-01-01 00:00 UTC, the start of an hour. */
constexpr double t0 = 1704067200;
constexpr int64_t hour0 = 473352;
constexpr double r0 = 50000;

tarvel_air_input reading(double time_s, double ohm, double t_c = 22, double rh = 50)
{
    return tarvel_air_input{time_s, t_c, rh, ohm, true, true};
}

/* Readings step seconds apart from from up to before to, all of one resistance; the last estimate. */
tarvel_air_estimate feed(tarvel_air *air, double from, double to, double ohm, double step = 3, double t_c = 22,
                         double rh = 50)
{
    tarvel_air_estimate out = {};
    for (double t = from; t < to; t += step) {
        tarvel_air_input in = reading(t, ohm, t_c, rh);
        EXPECT_TRUE(tarvel_air_update(air, &in, &out)) << t;
    }
    return out;
}

tarvel_air fresh(const tarvel_air_settings *settings = &profile)
{
    tarvel_air air;
    tarvel_air_init(&air, settings);
    return air;
}

bool same_bytes(const void *a, const void *b, size_t size)
{
    return memcmp(a, b, size) == 0;
}

int slot(int64_t hour)
{
    return static_cast<int>(((hour % tarvel_air_hours) + tarvel_air_hours) % tarvel_air_hours);
}

TEST(AirEstimate, CleanAirGivesAbout25)
{
    tarvel_air air = fresh();
    tarvel_air_estimate out = feed(&air, t0, t0 + 6 * 3600, r0);
    EXPECT_NEAR(out.index, 25, 1e-9);
    /* Compensated to 10 g/m3 from the 9.68 g/m3 of 22 degC and 50 %: a little lower. */
    EXPECT_NEAR(out.absolute_humidity, 9.68, 0.005);
    EXPECT_NEAR(out.gas_ohm, r0 * exp(0.05 * (9.68 - 10)), r0 * 3e-4);
    EXPECT_DOUBLE_EQ(out.baseline_ohm, out.gas_ohm);
}

TEST(AirEstimate, IndexFollowsTheResistanceAgainstTheBaseline)
{
    /* After half a day of clean air, a new hour of air with this fraction of its resistance. */
    struct {
        double ratio, index;
    } const cases[] = {
        {1, 25}, {0.5, 250}, {0.25, 475}, {pow(2, -1.0 / 3), 100}, {0.125, 500}, /* 700, held at the top */
        {2, 0},       /* -200, held at the bottom; one cleaner hour in 13 does not lift the baseline */
    };
    for (const auto &c : cases) {
        tarvel_air air = fresh();
        feed(&air, t0, t0 + 12 * 3600, r0);
        tarvel_air_estimate out = feed(&air, t0 + 12 * 3600, t0 + 12 * 3600 + 1200, r0 * c.ratio);
        EXPECT_NEAR(out.index, c.index, 1e-3) << c.ratio;
    }
}

TEST(AirEstimate, HumidityCompensationKeepsTheIndex)
{
    /* A sensor whose resistance falls with the water vapour as ln R = c - 0.05 AH, in unchanged air. */
    const double c = log(r0) + 0.5;
    auto ohm = [&](double t_c, double rh) { return exp(c - 0.05 * tarvel_absolute_humidity(t_c, rh)); };

    tarvel_air air = fresh();
    feed(&air, t0, t0 + 12 * 3600, ohm(22, 50), 3, 22, 50);
    tarvel_air_estimate out = feed(&air, t0 + 12 * 3600, t0 + 13 * 3600, ohm(25, 60), 3, 25, 60);
    EXPECT_NEAR(out.index, 25, 1e-6);
    EXPECT_NEAR(out.absolute_humidity, 13.78, 0.005);

    /* Without the compensation the same air looks polluted. */
    tarvel_air_settings uncompensated = profile;
    uncompensated.humidity_slope = 0;
    tarvel_air plain = fresh(&uncompensated);
    feed(&plain, t0, t0 + 12 * 3600, ohm(22, 50), 3, 22, 50);
    out = feed(&plain, t0 + 12 * 3600, t0 + 13 * 3600, ohm(25, 60), 3, 25, 60);
    EXPECT_GT(out.index, 80);
}

TEST(AirEstimate, UnusableReadingsChangeNothing)
{
    struct {
        const char *what;
        tarvel_air_input in;
    } const cases[] = {
        {"gas not valid", {t0 + 7300, 22, 50, r0, false, true}},
        {"heater not stable", {t0 + 7300, 22, 50, r0, true, false}},
        {"neither", {t0 + 7300, 22, 50, r0, false, false}},
        {"no resistance", {t0 + 7300, 22, 50, 0, true, true}},
        {"negative resistance", {t0 + 7300, 22, 50, -r0, true, true}},
        {"resistance NaN", {t0 + 7300, 22, 50, NAN, true, true}},
        {"resistance infinite", {t0 + 7300, 22, 50, INFINITY, true, true}},
        {"time NaN", {NAN, 22, 50, r0, true, true}},
        {"time infinite", {INFINITY, 22, 50, r0, true, true}},
        {"time beyond 2^53 s", {1e16, 22, 50, r0, true, true}},
        {"temperature NaN", {t0 + 7300, NAN, 50, r0, true, true}},
        {"humidity NaN", {t0 + 7300, 22, NAN, r0, true, true}},
        {"humidity infinite", {t0 + 7300, 22, INFINITY, r0, true, true}},
        {"temperature at absolute zero", {t0 + 7300, -273.15, 50, r0, true, true}},
    };
    tarvel_air learned = fresh();
    feed(&learned, t0, t0 + 7200, r0);
    for (const auto &c : cases) {
        tarvel_air air = learned;
        tarvel_air_estimate out;
        memset(&out, 0xab, sizeof out);
        tarvel_air_estimate untouched = out;
        EXPECT_FALSE(tarvel_air_update(&air, &c.in, &out)) << c.what;
        EXPECT_TRUE(same_bytes(&air, &learned, sizeof air)) << c.what;
        EXPECT_TRUE(same_bytes(&out, &untouched, sizeof out)) << c.what;
    }
}

TEST(AirEstimate, WarmUpGivesEstimatesButLearnsNothing)
{
    tarvel_air air = fresh();
    const tarvel_air empty = fresh();
    for (double t = t0; t < t0 + 300; t += 3) {
        tarvel_air_input in = reading(t, r0);
        tarvel_air_estimate out;
        ASSERT_TRUE(tarvel_air_update(&air, &in, &out)) << t - t0;
        EXPECT_NEAR(out.index, 25, 1e-9);
        EXPECT_TRUE(same_bytes(&air.learned, &empty.learned, sizeof air.learned)) << t - t0;
    }
    /* 300 s after the first reading it learns the 3 s this reading covers. */
    tarvel_air_input in = reading(t0 + 300, r0);
    tarvel_air_estimate out;
    ASSERT_TRUE(tarvel_air_update(&air, &in, &out));
    EXPECT_EQ(air.learned.seen_s, 3);
    EXPECT_EQ(air.learned.hours[slot(hour0)].hour, hour0);
    EXPECT_EQ(air.learned.hours[slot(hour0)].seconds, 3);
}

TEST(AirEstimate, SmoothingFollowsTheTimeBetweenReadings)
{
    /* From 50 kOhm to 25 kOhm after dt: the share of the way in ln(ohm) that the smoothed value goes. */
    struct {
        double dt, share;
    } const cases[] = {
        {3, 1 - exp(-0.05)},
        {60, 1 - exp(-1.0)},
        {600, 1 - exp(-10.0)},
        {601, 1}, /* a gap: the old value says nothing */
        {-5, 1},  /* the clock went back */
        {0, 0},
    };
    for (const auto &c : cases) {
        tarvel_air air = fresh();
        tarvel_air_estimate before, after;
        tarvel_air_input first = reading(t0, r0), second = reading(t0 + c.dt, r0 / 2);
        ASSERT_TRUE(tarvel_air_update(&air, &first, &before));
        ASSERT_TRUE(tarvel_air_update(&air, &second, &after));
        EXPECT_NEAR(log(after.gas_ohm / before.gas_ohm) / log(0.5), c.share, 1e-12) << c.dt;
    }
}

TEST(AirEstimate, HoursCountTheirReadingTime)
{
    /* A whole hour after a day of readings this far apart: the seconds the hour's record holds. */
    struct {
        double step, seconds;
    } const cases[] = {
        {3, 3600},
        {300, 3600},
        {900, 2400}, /* no reading is credited with more than 600 s */
        {1800, 1200},
    };
    for (const auto &c : cases) {
        tarvel_air air = fresh();
        feed(&air, t0, t0 + 25 * 3600, r0, c.step);
        const tarvel_air_hour &hour = air.learned.hours[slot(hour0 + 24)];
        EXPECT_EQ(hour.hour, hour0 + 24) << c.step;
        EXPECT_EQ(hour.seconds, c.seconds) << c.step;
    }
}

TEST(AirEstimate, AccuracyRisesWithWhatWasSeen)
{
    tarvel_air air = fresh();
    double first_at[4] = {NAN, NAN, NAN, NAN};
    int last = 0;
    auto run = [&](double from, double to, double ohm) {
        for (double t = from; t < to; t += 3) {
            tarvel_air_input in = reading(t, ohm);
            tarvel_air_estimate out;
            ASSERT_TRUE(tarvel_air_update(&air, &in, &out));
            ASSERT_GE(out.accuracy, last) << t - t0;
            ASSERT_LE(out.accuracy, 3);
            if (out.accuracy > last) {
                first_at[out.accuracy] = t - t0;
                last = out.accuracy;
            }
        }
    };
    run(t0, t0 + 3 * 3600, r0);
    /* A quarter hour of air with 0.7 of the resistance, at the start of the fourth hour. */
    run(t0 + 3 * 3600, t0 + 3 * 3600 + 900, 0.7 * r0);
    run(t0 + 3 * 3600 + 900, t0 + 30 * 3600, r0);

    /* 1800 s learned after the 300 s of warm-up; the first learned reading covers the 3 s before it. */
    EXPECT_EQ(first_at[1], 2097);
    /* The polluted hour counts once its record holds 600 s. */
    EXPECT_EQ(first_at[2], 3 * 3600 + 597);
    /* The 24th hour with 1800 s: the first hour, less its warm-up, has them too. */
    EXPECT_EQ(first_at[3], 23 * 3600 + 1797);
}

TEST(AirEstimate, AChangeOfAirIsAQuarterLessResistance)
{
    struct {
        double ratio;
        int accuracy;
    } const cases[] = {
        {0.76, 1},
        {0.74, 2},
        {0.5, 2},
    };
    for (const auto &c : cases) {
        tarvel_air air = fresh();
        feed(&air, t0, t0 + 3 * 3600, r0);
        feed(&air, t0 + 3 * 3600, t0 + 3 * 3600 + 900, c.ratio * r0);
        tarvel_air_estimate out = feed(&air, t0 + 3 * 3600 + 900, t0 + 5 * 3600, r0);
        EXPECT_EQ(out.accuracy, c.accuracy) << c.ratio;
    }
}

/* A reading at the start of an hour, the first of a record that holds the given hours: its baseline. */
double baseline_over(const tarvel_air_hour *hours, int count, double ohm = r0)
{
    tarvel_air_settings uncompensated = profile;
    uncompensated.humidity_slope = 0;
    tarvel_air air = fresh(&uncompensated);
    for (int i = 0; i < count; i++) {
        air.learned.hours[slot(hours[i].hour)] = hours[i];
    }
    tarvel_air_input in = reading(t0 + 100 * 3600, ohm);
    tarvel_air_estimate out;
    EXPECT_TRUE(tarvel_air_update(&air, &in, &out));
    return out.baseline_ohm;
}

tarvel_air_hour hour_of(int64_t hours_before, double ohm, double seconds = 3600)
{
    return tarvel_air_hour{hour0 + 100 - hours_before, log(ohm), log(ohm) - 0.1, seconds};
}

TEST(AirEstimate, BaselineIgnoresAFewOddHighHours)
{
    /* Hours of clean air and odd hours of four times its resistance, the odd ones spread among them. */
    struct {
        int clean, odd;
        double baseline;
    } const cases[] = {
        {30, 2, r0},     {30, 3, r0},     /* the 4th highest of 32 or 33 */
        {30, 4, 4 * r0},                  /* the 4th of 34 is an odd one */
        {10, 1, r0},                      /* the 2nd of 11 */
        {9, 1, 4 * r0},                   /* the highest of 10 */
        {80, 8, r0},     {80, 9, 4 * r0}, /* the 9th of 88, 89 */
    };
    for (const auto &c : cases) {
        tarvel_air_hour hours[tarvel_air_hours];
        int n = c.clean + c.odd;
        for (int i = 0; i < n; i++) {
            bool odd = i % (n / c.odd) == 0 && i / (n / c.odd) < c.odd;
            hours[i] = hour_of(i + 1, odd ? 4 * r0 : r0);
        }
        EXPECT_NEAR(baseline_over(hours, n), c.baseline, c.baseline * 1e-12) << c.clean << " + " << c.odd;
    }
}

TEST(AirEstimate, BaselineWithoutWholeHours)
{
    struct {
        const char *what;
        tarvel_air_hour hours[2];
        int count;
        double baseline;
    } const cases[] = {
        {"short hours only: the highest", {hour_of(1, 4 * r0, 599), hour_of(2, r0, 599)}, 2, 4 * r0},
        {"a short hour beside a counted one", {hour_of(1, 4 * r0, 599), hour_of(2, r0, 600)}, 2, r0},
        {"an hour 96 back is out of the window", {hour_of(96, 4 * r0), hour_of(1, r0)}, 2, r0},
        {"an hour 95 back is in it", {hour_of(95, 4 * r0), hour_of(1, r0)}, 2, 4 * r0},
        {"an hour not reached yet is forgotten", {hour_of(-1, 4 * r0), hour_of(1, r0)}, 2, r0},
        {"no hour: the highest reading", {}, 0, 2 * r0},
    };
    for (const auto &c : cases) {
        EXPECT_NEAR(baseline_over(c.hours, c.count, 2 * r0), c.baseline, c.baseline * 1e-12) << c.what;
    }
}

TEST(AirEstimate, TimeGoingBackForgetsTheHoursAhead)
{
    tarvel_air air = fresh();
    feed(&air, t0, t0 + 5 * 3600, r0);
    const tarvel_air before = air;

    tarvel_air_input back = reading(t0 + 2.5 * 3600, 0.6 * r0);
    tarvel_air_estimate out, alone;
    ASSERT_TRUE(tarvel_air_update(&air, &back, &out));
    for (int64_t h = hour0; h < hour0 + 5; h++) {
        const tarvel_air_hour &now = air.learned.hours[slot(h)];
        if (h <= hour0 + 2) {
            EXPECT_TRUE(same_bytes(&now, &before.learned.hours[slot(h)], sizeof now)) << h - hour0;
        } else {
            EXPECT_EQ(now.seconds, 0) << h - hour0;
            EXPECT_EQ(now.hour, 0) << h - hour0;
        }
    }
    EXPECT_EQ(air.learned.seen_s, before.learned.seen_s);
    /* The smoothing begins again from this reading, as a first reading's would. */
    tarvel_air first = fresh();
    ASSERT_TRUE(tarvel_air_update(&first, &back, &alone));
    EXPECT_EQ(out.gas_ohm, alone.gas_ohm);
}

tarvel_air_learned learned_from(double from, double to, double ohm)
{
    tarvel_air air = fresh();
    feed(&air, from, to, ohm);
    return air.learned;
}

TEST(AirEstimateMerge, TakesTheWiderHourAndTheLaterOne)
{
    struct {
        const char *what;
        tarvel_air_hour into, from, merged;
    } const cases[] = {
        {"same hour", {hour0, 10.5, 9.5, 1200}, {hour0, 10.7, 9.8, 900}, {hour0, 10.7, 9.5, 1200}},
        {"same hour, the other way", {hour0, 10.7, 9.8, 900}, {hour0, 10.5, 9.5, 1200}, {hour0, 10.7, 9.5, 1200}},
        {"a later hour", {hour0, 10.5, 9.5, 1200}, {hour0 + 96, 10.1, 10.0, 60}, {hour0 + 96, 10.1, 10.0, 60}},
        {"an earlier hour", {hour0 + 96, 10.1, 10.0, 60}, {hour0, 10.5, 9.5, 1200}, {hour0 + 96, 10.1, 10.0, 60}},
        {"into empty", {}, {hour0, 10.5, 9.5, 1200}, {hour0, 10.5, 9.5, 1200}},
        {"from empty", {hour0, 10.5, 9.5, 1200}, {}, {hour0, 10.5, 9.5, 1200}},
    };
    for (const auto &c : cases) {
        tarvel_air_learned into = {}, from = {};
        into.hours[slot(hour0)] = c.into;
        from.hours[slot(hour0)] = c.from;
        into.seen_s = 5000;
        from.seen_s = 7000;
        tarvel_air_merge(&into, &from);
        const tarvel_air_hour &got = into.hours[slot(hour0)];
        EXPECT_EQ(got.hour, c.merged.hour) << c.what;
        EXPECT_EQ(got.high, c.merged.high) << c.what;
        EXPECT_EQ(got.low, c.merged.low) << c.what;
        EXPECT_EQ(got.seconds, c.merged.seconds) << c.what;
        EXPECT_EQ(into.seen_s, 7000) << c.what;
    }
}

TEST(AirEstimateMerge, IsIdempotentAndCommutative)
{
    /* Two programs on one sensor, one started later and reading other air, and one four days on. */
    const tarvel_air_learned a = learned_from(t0, t0 + 10 * 3600, r0);
    const tarvel_air_learned b = learned_from(t0 + 5.5 * 3600, t0 + 20 * 3600, 0.8 * r0);
    const tarvel_air_learned c = learned_from(t0 + 98 * 3600, t0 + 101 * 3600, 1.2 * r0);
    const tarvel_air_learned *all[] = {&a, &b, &c};
    for (int i = 0; i < 3; i++) {
        for (int j = 0; j < 3; j++) {
            tarvel_air_learned once = *all[j], twice = *all[j], other_way = *all[i];
            tarvel_air_merge(&once, all[i]);
            tarvel_air_merge(&twice, all[i]);
            tarvel_air_merge(&twice, all[i]);
            tarvel_air_merge(&other_way, all[j]);
            EXPECT_TRUE(same_bytes(&once, &twice, sizeof once)) << i << " into " << j;
            EXPECT_TRUE(same_bytes(&once, &other_way, sizeof once)) << i << " and " << j;
        }
    }
    /* The hours both saw are in the union once, with the longer time. */
    tarvel_air_learned ab = a;
    tarvel_air_merge(&ab, &b);
    const tarvel_air_hour &shared = ab.hours[slot(hour0 + 7)];
    EXPECT_EQ(shared.seconds, 3600);
    EXPECT_DOUBLE_EQ(shared.high, a.hours[slot(hour0 + 7)].high);
    EXPECT_DOUBLE_EQ(shared.low, b.hours[slot(hour0 + 7)].low);
    EXPECT_EQ(ab.seen_s, fmax(a.seen_s, b.seen_s));
}

TEST(AirEstimate, Bands)
{
    struct {
        double index;
        const char *band;
    } const cases[] = {
        {0, "excellent"},
        {50, "excellent"},
        {50.5, "good"},
        {100, "good"},
        {101, "lightly polluted"},
        {150, "lightly polluted"},
        {151, "moderately polluted"},
        {200, "moderately polluted"},
        {201, "heavily polluted"},
        {250, "heavily polluted"},
        {251, "severely polluted"},
        {350, "severely polluted"},
        {351, "extremely polluted"},
        {500, "extremely polluted"},
    };
    for (const auto &c : cases) {
        EXPECT_STREQ(tarvel_air_band(c.index), c.band) << c.index;
    }
}

}  // namespace
