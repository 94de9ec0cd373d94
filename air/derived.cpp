#include "derived.h"

#include <math.h>

namespace {

/* Sonntag's constants over water, as WMO-No. 8 gives them. */
constexpr double magnus_c_hpa = 6.112;
constexpr double magnus_a = 17.62;
constexpr double magnus_b_c = 243.12;

constexpr double celsius_to_kelvin = 273.15;
/* g/m3 per hPa/K: 100 Pa/hPa * 1000 g/kg over water vapour's gas constant, 461.5 J/(kg K). */
constexpr double vapour_density_factor = 216.7;

/* The standard atmosphere of 1976: the lapse rate, the sea-level temperature, and g M / (R* L). */
constexpr double lapse_k_per_m = 0.0065;
constexpr double isa_t0_k = 288.15;
constexpr double isa_exponent = 5.25588;
/* The exponent of the measured-temperature form as the meteorological handbooks round it. */
constexpr double measured_t_exponent = 5.257;

bool altitude_in_range(double altitude_m)
{
    return altitude_m >= tarvel_altitude_min_m && altitude_m <= tarvel_altitude_max_m;
}

bool pressure_in_range(double p_pa)
{
    return isfinite(p_pa) && p_pa > 0;
}

}  // namespace

double tarvel_saturation_vapour_pressure(double t_c)
{
    return magnus_c_hpa * exp(magnus_a * t_c / (magnus_b_c + t_c));
}

bool tarvel_dew_point(double t_c, double rh, double *td_c)
{
    if (!(rh > 0 && rh <= 100) || !isfinite(t_c) || !(t_c > tarvel_magnus_pole_c)) {
        return false;
    }
    /* Above the pole a*T/(b+T) stays below a, and ln(rh/100) <= 0, so the denominator never reaches 0. */
    double gamma = log(rh / 100) + magnus_a * t_c / (magnus_b_c + t_c);
    *td_c = magnus_b_c * gamma / (magnus_a - gamma);
    return true;
}

double tarvel_absolute_humidity(double t_c, double rh)
{
    if (!isfinite(t_c) || !isfinite(rh)) {
        return NAN;
    }
    return vapour_density_factor * (rh / 100) * tarvel_saturation_vapour_pressure(t_c) / (celsius_to_kelvin + t_c);
}

bool tarvel_sea_level_pressure(double p_pa, double altitude_m, double *p0_pa)
{
    if (!pressure_in_range(p_pa) || !altitude_in_range(altitude_m)) {
        return false;
    }
    *p0_pa = p_pa * pow(1 - lapse_k_per_m * altitude_m / isa_t0_k, -isa_exponent);
    return true;
}

bool tarvel_sea_level_pressure_at(double p_pa, double altitude_m, double t_c, double *p0_pa)
{
    if (!pressure_in_range(p_pa) || !altitude_in_range(altitude_m) || !isfinite(t_c) ||
        !(t_c > tarvel_absolute_zero_c)) {
        return false;
    }
    /* The station's temperature carried down to sea level with the standard lapse rate: below the sea and
     * barely above absolute zero it would fall below zero, where the form means nothing. */
    double sea_level_k = t_c + lapse_k_per_m * altitude_m + celsius_to_kelvin;
    if (!(sea_level_k > 0)) {
        return false;
    }
    *p0_pa = p_pa * pow(1 - lapse_k_per_m * altitude_m / sea_level_k, -measured_t_exponent);
    return true;
}
