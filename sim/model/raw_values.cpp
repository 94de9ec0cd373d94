/* Inverts the sensor library's compensation by search: each compensated quantity is monotonic in its raw
 * value for real calibrations, so bisection finds the boundary and a look at its neighbours the nearest. */
#include "model/raw_values.h"

#include <cmath>

#include "bme68x_compensation.h"
#include "config/variant.h"

namespace {

constexpr uint32_t adc_20bit_max = 0xfffff;
constexpr uint32_t adc_16bit_max = 0xffff;
constexpr uint32_t gas_adc_max = 1023;
constexpr uint8_t gas_range_max = 15;
/* Single-precision rounding can make a monotonic formula step back by an ulp; the neighbours cover it. */
constexpr uint32_t neighbourhood = 2;

/* The smallest x in lo..hi with f(x) >= target for an increasing f; hi when there is none. */
template <typename F>
uint32_t first_at_least(F f, uint32_t lo, uint32_t hi, double target)
{
    while (lo < hi) {
        const uint32_t mid = lo + (hi - lo) / 2;
        if (f(mid) >= target) {
            hi = mid;
        } else {
            lo = mid + 1;
        }
    }
    return lo;
}

/* The x in lo..hi whose f(x) lies nearest target, for an increasing f; the lower one on a tie. */
template <typename F>
uint32_t nearest(F f, uint32_t lo, uint32_t hi, double target)
{
    const uint32_t edge = first_at_least(f, lo, hi, target);
    const uint32_t from = edge - lo > neighbourhood ? edge - neighbourhood : lo;
    const uint32_t to = hi - edge > neighbourhood ? edge + neighbourhood : hi;
    uint32_t best = from;
    double best_distance = std::fabs(f(from) - target);
    for (uint32_t x = from + 1; x <= to; ++x) {
        const double distance = std::fabs(f(x) - target);
        if (distance < best_distance) {
            best = x;
            best_distance = distance;
        }
    }
    return best;
}

uint32_t temperature_adc(double celsius, const bme68x_calib_data *calib)
{
    auto t = [calib](uint32_t adc) {
        float t_fine;
        return static_cast<double>(bme68x_calc_temperature(adc, calib, &t_fine));
    };
    return nearest(t, 0, adc_20bit_max, celsius);
}

/* Pressure falls as its raw value rises. */
uint32_t pressure_adc(double pa, float t_fine, const bme68x_calib_data *calib)
{
    auto minus_p = [calib, t_fine](uint32_t adc) {
        return -static_cast<double>(bme68x_calc_pressure(adc, t_fine, calib));
    };
    return nearest(minus_p, 0, adc_20bit_max, -pa);
}

uint16_t humidity_adc(double percent, float t_fine, const bme68x_calib_data *calib)
{
    auto h = [calib, t_fine](uint32_t adc) {
        return static_cast<double>(bme68x_calc_humidity(static_cast<uint16_t>(adc), t_fine, calib));
    };
    uint32_t adc;
    if (percent <= 0.0) {
        /* The last raw value that still reads 0: the one before the first that reads above it. */
        const uint32_t first_above = first_at_least(h, 0, adc_16bit_max, std::nextafter(0.0, 1.0));
        adc = first_above > 0 ? first_above - 1 : 0;
    } else if (percent >= 100.0) {
        adc = first_at_least(h, 0, adc_16bit_max, 100.0);
    } else {
        adc = nearest(h, 0, adc_16bit_max, percent);
    }
    return static_cast<uint16_t>(adc);
}

double gas_ohm(uint32_t adc, uint8_t range, uint8_t variant_id, const bme68x_calib_data *calib)
{
    const uint16_t adc16 = static_cast<uint16_t>(adc);
    if (sim_variant_is_gas_high(variant_id)) {
        return static_cast<double>(bme68x_calc_gas_resistance_high(adc16, range));
    }
    return static_cast<double>(bme68x_calc_gas_resistance_low(adc16, range, calib));
}

/* Resistance falls as the raw value rises, and each range halves the span of the one below it. */
void gas_adc(double ohm, uint8_t variant_id, const bme68x_calib_data *calib, sim_raw_values *raw)
{
    uint8_t range = 0;
    while (range < gas_range_max && gas_ohm(gas_adc_max, range, variant_id, calib) > ohm) {
        ++range;
    }
    auto minus_r = [range, variant_id, calib](uint32_t adc) { return -gas_ohm(adc, range, variant_id, calib); };
    raw->gas_range = range;
    raw->gas_adc = static_cast<uint16_t>(nearest(minus_r, 0, gas_adc_max, -ohm));
}

}  // namespace

void sim_raw_values_for(const sim_environment *env, const bme68x_calib_data *calib, uint8_t variant_id,
                        sim_raw_values *raw)
{
    raw->temp_adc = temperature_adc(env->temperature, calib);
    float t_fine;
    bme68x_calc_temperature(raw->temp_adc, calib, &t_fine);
    raw->pres_adc = pressure_adc(env->pressure, t_fine, calib);
    raw->hum_adc = humidity_adc(env->humidity, t_fine, calib);
    gas_adc(env->gas_resistance, variant_id, calib, raw);
}
