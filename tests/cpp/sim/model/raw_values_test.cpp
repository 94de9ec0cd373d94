/* The raw values the chip model reports: nearest to the environment, clamp edges, gas ranges, saturation. */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "bme68x_compensation.h"
#include "model/calibration_image.h"
#include "model/raw_values.h"
#include "config/sim_options.h"

namespace {

using adc_function = std::function<double(uint32_t)>;

/* No neighbour's compensated value lies nearer the target. */
void expect_nearest(const adc_function &f, uint32_t adc, uint32_t adc_max, double target)
{
    // Comparing with the two neighbours is enough when f only rises or only falls over the raw
    // range, since the distance then has a single lowest stretch. Equal distances pass, which
    // allows for neighbours that compensate to the same value.
    const double distance = std::fabs(f(adc) - target);
    // At 0 the unsigned subtraction would wrap to a huge raw value, so there is no lower neighbour
    // to compare.
    if (adc > 0) {
        EXPECT_LE(distance, std::fabs(f(adc - 1) - target)) << "adc " << adc << " target " << target;
    }
    if (adc < adc_max) {
        EXPECT_LE(distance, std::fabs(f(adc + 1) - target)) << "adc " << adc << " target " << target;
    }
}

// Turns raw values back into physical ones with the sensor library's own formulas for one variant.
// Call raw_for first: it sets the t_fine that pressure and humidity depend on, and an object
// reused for another environment needs it called again.
struct compensation {
    // Borrowed from the model's calibration; this struct does not free it.
    const bme68x_calib_data *calib;
    uint8_t variant_id;
    float t_fine = 0.0f;

    explicit compensation(uint8_t variant) : calib(sim_calibration_for_variant(variant)), variant_id(variant) {}

    sim_raw_values raw_for(const sim_environment &env)
    {
        sim_raw_values raw{};
        sim_raw_values_for(&env, calib, variant_id, &raw);
        // t_fine comes from the rounded raw temperature and not from the environment's exact one,
        // because a driver has only the raw value to compensate the other channels with.
        bme68x_calc_temperature(raw.temp_adc, calib, &t_fine);
        return raw;
    }
    double temperature(uint32_t adc) const
    {
        float unused;
        // The library also hands back t_fine here. It is dropped, so that probing neighbouring
        // values does not disturb the one raw_for stored.
        return bme68x_calc_temperature(adc, calib, &unused);
    }
    double pressure(uint32_t adc) const { return bme68x_calc_pressure(adc, t_fine, calib); }
    // Raw humidity is 16 bits wide, so an argument above 0xffff would wrap: 0x10000 would be read
    // as 0.
    double humidity(uint32_t adc) const { return bme68x_calc_humidity(static_cast<uint16_t>(adc), t_fine, calib); }
    double gas(uint32_t adc, uint8_t range) const
    {
        // The high variant's formula needs only the raw value and the range; the low variant's
        // also takes the calibration.
        return variant_id == 0x01 ? bme68x_calc_gas_resistance_high(static_cast<uint16_t>(adc), range)
                                  : bme68x_calc_gas_resistance_low(static_cast<uint16_t>(adc), range, calib);
    }
};

const sim_environment environments[] = {
    {23.4567, 100852.31, 41.2719, 12350.0}, {-12.5, 101800.0, 70.0, 4194.6}, {-40.0, 30000.0, 5.0, 1.0e6},
    {85.0, 110000.0, 95.0, 250000.0},       {0.0, 95500.0, 50.0, 1421.2},
};

TEST(RawValues, EachRawValueIsTheNearest)
{
    for (const uint8_t variant : {0x00, 0x01}) {
        for (const sim_environment &env : environments) {
            SCOPED_TRACE(env.temperature);
            compensation c(variant);
            const sim_raw_values raw = c.raw_for(env);
            // The limits are the widths of the raw values: 20 bits for temperature and pressure,
            // 16 for humidity, 10 for gas.
            expect_nearest([&](uint32_t a) { return c.temperature(a); }, raw.temp_adc, 0xfffff, env.temperature);
            expect_nearest([&](uint32_t a) { return c.pressure(a); }, raw.pres_adc, 0xfffff, env.pressure);
            expect_nearest([&](uint32_t a) { return c.humidity(a); }, raw.hum_adc, 0xffff, env.humidity);
            // Neighbours are compared within the chosen gas range only; whether that range is the
            // right one is tested separately.
            expect_nearest([&](uint32_t a) { return c.gas(a, raw.gas_range); }, raw.gas_adc, 1023, env.gas_resistance);
        }
    }
}

TEST(RawValues, HumidityAtOrBelowZeroIsTheLastRawValueReadingZero)
{
    for (const uint8_t variant : {0x00, 0x01}) {
        for (const double temperature : {-20.0, 22.0, 60.0}) {
            for (const double humidity : {0.0, -3.0}) {
                compensation c(variant);
                const sim_raw_values raw = c.raw_for({temperature, 100000.0, humidity, 10000.0});
                // The library clamps humidity to 0..100, so a whole stretch of raw values reads
                // exactly 0 and the exact comparison holds. The next raw value must already read
                // above 0, which pins the result to the end of that stretch.
                EXPECT_EQ(c.humidity(raw.hum_adc), 0.0) << temperature;
                EXPECT_GT(c.humidity(raw.hum_adc + 1u), 0.0) << temperature;
            }
        }
    }
}

TEST(RawValues, HumidityAtOrAboveHundredIsTheFirstRawValueReadingHundred)
{
    for (const uint8_t variant : {0x00, 0x01}) {
        for (const double temperature : {-20.0, 22.0, 60.0}) {
            for (const double humidity : {100.0, 130.0}) {
                compensation c(variant);
                const sim_raw_values raw = c.raw_for({temperature, 100000.0, humidity, 10000.0});
                // The mirror image of the zero case: many raw values clamp to 100, and the one
                // below the result must still read less.
                EXPECT_EQ(c.humidity(raw.hum_adc), 100.0) << temperature;
                EXPECT_LT(c.humidity(raw.hum_adc - 1u), 100.0) << temperature;
            }
        }
    }
}

/* Auto-ranging settles on the lowest range whose ADC value stays within 0..1023. */
TEST(RawValues, GasRangeIsTheLowestThatHoldsTheResistance)
{
    const double resistances[] = {2.0e3, 3.0e3, 1.2e4, 5.0e4, 2.3e5, 1.0e6, 7.0e6, 6.0e7};
    for (const uint8_t variant : {0x00, 0x01}) {
        for (const double ohm : resistances) {
            compensation c(variant);
            const sim_raw_values raw = c.raw_for({22.0, 100000.0, 40.0, ohm});
            // Resistance falls as the raw value rises, so raw 0 in range 0 is the most the variant
            // can report. A larger resistance fits no range and is left to the saturation test.
            if (c.gas(0, 0) < ohm) {
                continue;
            }
            SCOPED_TRACE(ohm);
            // The two ends of a range: raw 1023 gives its smallest resistance and raw 0 its
            // largest.
            EXPECT_LE(c.gas(1023, raw.gas_range), ohm);
            EXPECT_GE(c.gas(0, raw.gas_range), ohm);
            // Range 0 has no range below it. For the others, even full scale one range lower must
            // read more than the resistance, so that range would have needed a raw value above
            // 1023.
            if (raw.gas_range > 0) {
                EXPECT_GT(c.gas(1023, raw.gas_range - 1), ohm);
            }
        }
    }
}

TEST(RawValues, GasRangeEdges)
{
    const struct {
        uint8_t variant_id;
        double ohm;
        uint8_t range;
    } cases[] = {
        {0x01, 6.0e7, 0},
        {0x01, 2.0e3, 15},
        {0x00, 8.0e6, 0},
        {0x00, 250.0, 15},
    };
    for (const auto &e : cases) {
        compensation c(e.variant_id);
        const sim_raw_values raw = c.raw_for({22.0, 100000.0, 40.0, e.ohm});
        EXPECT_EQ(raw.gas_range, e.range) << e.ohm;
        // A raw value strictly inside 0..1023 shows that the range was really reached and is not
        // the result of saturation at an end.
        EXPECT_GT(raw.gas_adc, 0) << e.ohm;
        EXPECT_LT(raw.gas_adc, 1023) << e.ohm;
    }
}

TEST(RawValues, ValuesBeyondTheAdcSaturateAtItsEnds)
{
    // Temperature rises with its raw value while pressure and gas resistance fall, so a very high
    // temperature and a very low pressure both end at 0xfffff, and a huge resistance ends at raw 0
    // in range 0. Zero ohms must end where 1 ohm does, at raw 1023 in range 15.
    const struct {
        const char *name;
        sim_environment env;
        uint32_t temp_adc, pres_adc;
        uint16_t gas_adc;
        uint8_t gas_range;
    } cases[] = {
        {"hot, below vacuum, open circuit", {400.0, -1.0e6, 50.0, 1.0e12}, 0xfffff, 0xfffff, 0, 0},
        {"cold, crushing, short circuit", {-300.0, 1.0e7, 50.0, 1.0}, 0, 0, 1023, 15},
        {"no resistance at all", {-300.0, 1.0e7, 50.0, 0.0}, 0, 0, 1023, 15},
    };
    for (const uint8_t variant : {0x00, 0x01}) {
        for (const auto &e : cases) {
            SCOPED_TRACE(e.name);
            compensation c(variant);
            const sim_raw_values raw = c.raw_for(e.env);
            EXPECT_EQ(raw.temp_adc, e.temp_adc);
            EXPECT_EQ(raw.pres_adc, e.pres_adc);
            EXPECT_EQ(raw.gas_adc, e.gas_adc);
            EXPECT_EQ(raw.gas_range, e.gas_range);
        }
    }
}

/* The span --gas allows is the variant's ADC, rounded inwards: its ends come back as they went in, and the
 * ADC reaches no further than the rounding beyond them. */
TEST(RawValues, TheGasSpanOfTheOptionsIsWhatTheAdcReports)
{
    for (const uint8_t variant : {0x00, 0x01}) {
        SCOPED_TRACE(static_cast<int>(variant));
        compensation c(variant);
        const sim_gas_span span = sim_gas_span_of(variant);
        const sim_raw_values low = c.raw_for({22.0, 100000.0, 40.0, span.min_ohm});
        // The tolerances are the rounding of the span's ends: 0.01 ohm at the bottom and 1 ohm at
        // the top.
        EXPECT_NEAR(c.gas(low.gas_adc, low.gas_range), span.min_ohm, 0.01);
        const sim_raw_values high = c.raw_for({22.0, 100000.0, 40.0, span.max_ohm});
        EXPECT_NEAR(c.gas(high.gas_adc, high.gas_range), span.max_ohm, 1.0);
        // Raw 1023 in range 15 is the smallest resistance the variant reports and raw 0 in range 0
        // the largest.
        EXPECT_GT(c.gas(1023, 15), span.min_ohm - 0.01);
        EXPECT_LT(c.gas(0, 0), span.max_ohm + 1.0);
    }
}

}  // namespace
