/* The pure functions at their edges: shared calibration bytes, divisions a calibration could zero, the
 * humidity limits, the extreme gas ranges, the heater set-point range, and hostile calibration images. */
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "bme68x_compensation.h"
#include "fake_chip.h"

namespace {

std::vector<uint8_t> image_b()
{
    std::vector<uint8_t> image(calib_b_8a);
    image.insert(image.end(), calib_b_e1.begin(), calib_b_e1.end());
    image.insert(image.end(), calib_b_00.begin(), calib_b_00.end());
    return image;
}

bme68x_calib_data decode(const std::vector<uint8_t> &image)
{
    bme68x_calib_data calib{};
    bme68x_decode_calib(image.data(), &calib);
    return calib;
}

struct range_sw_err_case {
    uint8_t reg_0x04;
    int8_t value;
};

TEST(bme68x_decode, range_sw_err_is_the_signed_upper_nibble_of_0x04)
{
    const std::vector<range_sw_err_case> cases = {
        {0xe5, -2}, {0x1a, 1}, {0xf0, -1}, {0x00, 0}, {0x0f, 0}, {0x70, 7}, {0x80, -8},
    };
    for (const range_sw_err_case &c : cases) {
        std::vector<uint8_t> image = image_b();
        image[41] = c.reg_0x04;
        EXPECT_EQ(decode(image).range_sw_err, c.value) << "0x04 = " << int(c.reg_0x04);
    }
}

TEST(bme68x_decode, shared_and_partial_bytes)
{
    std::vector<uint8_t> image = image_b();
    /* 0xE1 = 0xAB, 0xE2 = 0xCD, 0xE3 = 0xEF: par_h2 takes 0xE2's upper nibble, par_h1 its lower one. */
    image[23] = 0xab;
    image[24] = 0xcd;
    image[25] = 0xef;
    /* res_heat_range is 0x02 bits 5:4; the other bits belong to something else. */
    image[39] = 0xff;
    image[29] = 0xff;
    const bme68x_calib_data calib = decode(image);
    EXPECT_EQ(calib.par_h2, 0xabc);
    EXPECT_EQ(calib.par_h1, 0xefd);
    EXPECT_EQ(calib.res_heat_range, 3);
    EXPECT_EQ(calib.par_h6, 255); /* unsigned, unlike the neighbouring coefficients */
}

TEST(bme68x_pressure, calibration_that_would_divide_by_zero_gives_zero)
{
    bme68x_calib_data calib = decode(image_b());
    float t_fine = 0;
    bme68x_calc_temperature(493274, &calib, &t_fine);
    EXPECT_NE(bme68x_calc_pressure(356239, t_fine, &calib), 0.0f);
    /* par_p1 = 0 makes the divisor 0; par_p1 = 1 with par_p2 of the other sign makes it 0.997, which the
     * vendor's integer test also takes as zero. */
    const std::vector<std::pair<uint16_t, int16_t>> p1_p2 = {{0, -10322}, {1, 10322}};
    for (const auto &[p1, p2] : p1_p2) {
        calib.par_p1 = p1;
        calib.par_p2 = p2;
        for (const uint32_t adc : {0u, 356239u, 0xfffffu}) {
            const float p = bme68x_calc_pressure(adc, t_fine, &calib);
            EXPECT_EQ(p, 0.0f) << "par_p1 " << p1 << ", adc " << adc;
            EXPECT_FALSE(std::signbit(p));
        }
    }
}

struct humidity_case {
    uint16_t adc;
    float expected;
};

/* The limits are exact, not merely close: a reading of 100 % must compare equal to 100. */
TEST(bme68x_humidity, limited_to_exactly_0_and_100)
{
    const bme68x_calib_data calib = decode(image_b());
    float t_fine = 0;
    bme68x_calc_temperature(493274, &calib, &t_fine);
    const std::vector<humidity_case> cases = {{0, 0.0f}, {1000, 0.0f}, {65535, 100.0f}, {60000, 100.0f}};
    for (const humidity_case &c : cases) {
        const float h = bme68x_calc_humidity(c.adc, t_fine, &calib);
        EXPECT_EQ(h, c.expected) << "adc " << c.adc;
        EXPECT_FALSE(std::signbit(h));
    }
    const float h = bme68x_calc_humidity(20074, t_fine, &calib);
    EXPECT_GT(h, 0.0f);
    EXPECT_LT(h, 100.0f);
}

struct gas_case {
    std::string name;
    bool high;
    uint16_t adc;
    uint8_t range;
    int8_t range_sw_err;
    float expected;
    bool exact;
};

TEST(bme68x_gas, extreme_ranges_of_both_variants)
{
    const std::vector<gas_case> cases = {
        /* Vector bme680_humidity_clamp_0_gas_range0_A: 12976914 ohm, bits 0x4b460312. */
        {"low_range0_adc0", false, 0, 0, -1, 12976914.0f, true},
        /* 1 / (1.25e-7 * 2^15): the float of 1.25e-7 is not exact, hence no exact 244.140625. */
        {"low_range15_adc512", false, 512, 15, 0, 244.140625f, false},
        {"high_range0_adc0", true, 0, 0, 0, 102400000.0f, true},
        {"high_range15_adc0", true, 0, 15, 0, 3125.0f, true},
        /* One rounding of an exact quotient. */
        {"high_range0_adc1023", true, 1023, 0, 0, static_cast<float>(262144e6 / 5629.0), true},
        /* Vector bme688_humidity_clamp_100_D: 1421.21155 ohm. */
        {"high_range15_adc1023", true, 1023, 15, 0, static_cast<float>(8e6 / 5629.0), true},
    };
    for (const gas_case &c : cases) {
        SCOPED_TRACE(c.name);
        bme68x_calib_data calib = decode(image_b());
        calib.range_sw_err = c.range_sw_err;
        const float r = c.high ? bme68x_calc_gas_resistance_high(c.adc, c.range)
                               : bme68x_calc_gas_resistance_low(c.adc, c.range, &calib);
        if (c.exact) {
            EXPECT_EQ(r, c.expected);
        } else {
            EXPECT_NEAR(r, c.expected, c.expected * 1e-6f);
        }
    }
}

/* gas_range_r is four bits; a larger range cannot come from the chip and must not index past the tables. */
TEST(bme68x_gas, range_above_15_gives_zero)
{
    const bme68x_calib_data calib = decode(image_b());
    for (const uint8_t range : {16, 31, 255}) {
        EXPECT_EQ(bme68x_calc_gas_resistance_low(600, range, &calib), 0.0f);
        EXPECT_EQ(bme68x_calc_gas_resistance_high(600, range), 0.0f);
    }
}

struct res_heat_case {
    std::string name;
    int8_t gh1;
    int16_t gh2;
    int8_t gh3;
    uint8_t res_heat_range;
    int8_t res_heat_val;
    uint16_t temp;
    int8_t amb;
    uint8_t expected;
};

/* The vendor converts the set-point to a byte unchecked, undefined outside 0..255; here it is limited. */
TEST(bme68x_res_heat, set_point_limited_to_a_byte)
{
    const std::vector<res_heat_case> cases = {
        /* calibration B, the vectors' 0x70 */
        {"typical", -28, -11838, 18, 1, 40, 300, 22, 0x70},
        /* x = 3.4 * (... - 25) is about 544 */
        {"above_255", 127, 32767, 127, 0, -128, 400, 127, 255},
        /* x is about 267: just past the byte, where an unchecked conversion wraps on x86 */
        {"just_above_255", -128, -11838, 18, 0, -128, 400, 22, 255},
        /* x is about -46 */
        {"below_0", -128, -32768, -128, 3, 127, 0, 127, 0},
    };
    for (const res_heat_case &c : cases) {
        SCOPED_TRACE(c.name);
        bme68x_calib_data calib{};
        calib.par_gh1 = c.gh1;
        calib.par_gh2 = c.gh2;
        calib.par_gh3 = c.gh3;
        calib.res_heat_range = c.res_heat_range;
        calib.res_heat_val = c.res_heat_val;
        EXPECT_EQ(bme68x_calc_res_heat(c.temp, c.amb, &calib), c.expected);
    }
}

/* Any calibration image and any raw field: no trap, no NaN or infinity, humidity within 0..100. Bytes are
 * drawn mostly from the values that sit at the edges of the signed and unsigned coefficients. */
TEST(bme68x_hostile_calibration, results_stay_finite)
{
    std::mt19937 rng(68);
    const uint8_t edges[] = {0x00, 0x01, 0x7f, 0x80, 0x81, 0xfe, 0xff};
    auto byte = [&]() -> uint8_t {
        const uint32_t pick = rng() % 10;
        return pick < 7 ? edges[pick] : static_cast<uint8_t>(rng());
    };
    auto adc = [&](uint32_t max) -> uint32_t {
        const uint32_t pick = rng() % 4;
        return pick == 0 ? 0 : pick == 1 ? max : rng() % (max + 1);
    };
    std::vector<uint8_t> image(BME68X_LEN_COEFF_ALL);
    for (int round = 0; round < 200000; round++) {
        for (uint8_t &b : image) {
            b = byte();
        }
        const bme68x_calib_data calib = decode(image);
        float t_fine = 0;
        const float t = bme68x_calc_temperature(adc(0xfffff), &calib, &t_fine);
        const float p = bme68x_calc_pressure(adc(0xfffff), t_fine, &calib);
        const float h = bme68x_calc_humidity(static_cast<uint16_t>(adc(0xffff)), t_fine, &calib);
        const uint16_t gas_adc = static_cast<uint16_t>(adc(0x3ff));
        const uint8_t range = static_cast<uint8_t>(rng() % 16);
        const float g_low = bme68x_calc_gas_resistance_low(gas_adc, range, &calib);
        const float g_high = bme68x_calc_gas_resistance_high(gas_adc, range);
        bme68x_calc_res_heat(static_cast<uint16_t>(rng()), static_cast<int8_t>(rng()), &calib);
        if (!std::isfinite(t) || !std::isfinite(t_fine) || !std::isfinite(p) || !(h >= 0.0f && h <= 100.0f) ||
            !std::isfinite(g_low) || !(g_low > 0.0f) || !std::isfinite(g_high) || !(g_high > 0.0f)) {
            ADD_FAILURE() << "round " << round << ": t " << t << " p " << p << " h " << h << " gas " << g_low << "/"
                          << g_high;
            break;
        }
    }
}

}  // namespace
