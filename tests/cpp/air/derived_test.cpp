#include "derived.h"

#include <gtest/gtest.h>
#include <math.h>

namespace {

/* The worked values of the sources, to the two decimals they give. */
struct dew_point_case {
    double t_c, rh, td_c;
};

TEST(DewPoint, GivesTheWorkedValues)
{
    const dew_point_case cases[] = {
        {25, 10, -8.77},  /* Sensirion's dew-point note */
        {50, 90, 47.90},  /* the same */
        {20, 100, 20.00}, /* saturated air is at its dew point */
        {-10, 100, -10.00},
    };
    for (const dew_point_case &c : cases) {
        double td = NAN;
        ASSERT_TRUE(tarvel_dew_point(c.t_c, c.rh, &td)) << c.t_c << " degC, " << c.rh << " %";
        EXPECT_NEAR(td, c.td_c, 0.005) << c.t_c << " degC, " << c.rh << " %";
    }
}

TEST(DewPoint, RefusesWhatIsOutsideItsDomain)
{
    const dew_point_case cases[] = {
        {25, 0, 0},        {25, -1, 0},        {25, 100.001, 0}, {25, NAN, 0},  {NAN, 50, 0},
        {INFINITY, 50, 0}, {-INFINITY, 50, 0}, {-243.12, 50, 0}, {-300, 50, 0},
    };
    for (const dew_point_case &c : cases) {
        double td = 1234.5;
        EXPECT_FALSE(tarvel_dew_point(c.t_c, c.rh, &td)) << c.t_c << " degC, " << c.rh << " %";
        EXPECT_EQ(td, 1234.5) << c.t_c << " degC, " << c.rh << " %";
    }
}

TEST(DewPoint, TakesTheEdgesOfItsDomain)
{
    double td = NAN;
    EXPECT_TRUE(tarvel_dew_point(25, 100, &td));
    EXPECT_TRUE(tarvel_dew_point(25, 1e-300, &td));
    EXPECT_TRUE(isfinite(td));
    EXPECT_TRUE(tarvel_dew_point(-243.11, 50, &td));
    EXPECT_TRUE(isfinite(td));
}

TEST(AbsoluteHumidity, GivesTheWorkedValues)
{
    struct {
        double t_c, rh, g_m3;
    } const cases[] = {
        {22, 50, 9.68},
        {25, 60, 13.78},
        {25, 0, 0},
    };
    for (const auto &c : cases) {
        EXPECT_NEAR(tarvel_absolute_humidity(c.t_c, c.rh), c.g_m3, 0.005) << c.t_c << " degC, " << c.rh << " %";
    }
    EXPECT_TRUE(isnan(tarvel_absolute_humidity(NAN, 50)));
    EXPECT_TRUE(isnan(tarvel_absolute_humidity(25, INFINITY)));
}

TEST(SaturationVapourPressure, IsSonntagsOverWater)
{
    /* 6.112 hPa at the freezing point by its constant, and the tables' 23.39 hPa at 20 degrees within the
     * fit's error. */
    EXPECT_DOUBLE_EQ(tarvel_saturation_vapour_pressure(0), 6.112);
    EXPECT_NEAR(tarvel_saturation_vapour_pressure(20), 23.39, 0.1);
}

TEST(SeaLevelPressure, UndoesTheStandardAtmosphere)
{
    /* The pressures of the U.S. Standard Atmosphere 1976 at these geopotential altitudes. */
    struct {
        double altitude_m, p_pa;
    } const cases[] = {
        {0, 101325.0}, {-500, 107477.7}, {1000, 89874.6}, {2000, 79495.2}, {5000, 54019.9}, {9000, 30742.5},
    };
    for (const auto &c : cases) {
        double p0 = NAN;
        ASSERT_TRUE(tarvel_sea_level_pressure(c.p_pa, c.altitude_m, &p0)) << c.altitude_m << " m";
        EXPECT_NEAR(p0, 101325.0, 1.0) << c.altitude_m << " m";
    }
}

TEST(SeaLevelPressure, WithTheMeasuredTemperatureGivesTheWorkedValue)
{
    double p0 = NAN;
    ASSERT_TRUE(tarvel_sea_level_pressure_at(100300, 150, 15, &p0));
    EXPECT_NEAR(p0, 102097, 0.5);
    /* At sea level there is nothing to reduce. */
    ASSERT_TRUE(tarvel_sea_level_pressure_at(100300, 0, -40, &p0));
    EXPECT_EQ(p0, 100300);
}

TEST(SeaLevelPressure, RefusesWhatIsOutsideItsDomain)
{
    /* isa: whether the standard atmosphere's form, which takes no temperature, takes the case. */
    struct {
        double p_pa, altitude_m, t_c;
        bool isa;
    } const cases[] = {
        {0, 100, 15, false},          {-1, 100, 15, false},
        {NAN, 100, 15, false},        {INFINITY, 100, 15, false},
        {100000, -500.01, 15, false}, {100000, 9000.01, 15, false},
        {100000, NAN, 15, false},     {100000, 100, NAN, true},
        {100000, 100, -273.15, true}, {100000, 100, -INFINITY, true},
        {100000, -500, -271, true}, /* carried down to sea level it is below 0 K */
    };
    for (const auto &c : cases) {
        double p0 = 1234.5;
        EXPECT_FALSE(tarvel_sea_level_pressure_at(c.p_pa, c.altitude_m, c.t_c, &p0))
            << c.p_pa << " Pa, " << c.altitude_m << " m, " << c.t_c << " degC";
        EXPECT_EQ(p0, 1234.5);
        EXPECT_EQ(tarvel_sea_level_pressure(c.p_pa, c.altitude_m, &p0), c.isa)
            << c.p_pa << " Pa, " << c.altitude_m << " m";
        EXPECT_EQ(p0 != 1234.5, c.isa);
    }
}

}  // namespace
