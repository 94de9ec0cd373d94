/* Compensation of one reading's raw values (temperature, pressure, humidity, gas resistance) from an
 * already decoded calibration: the arithmetic the sensor library does per reading after the bus read. */
#include <benchmark/benchmark.h>

#include "bme68x_compensation.h"
#include "model/calibration_image.h"
#include "model/raw_values.h"

namespace {

/* A room: 23.4567 degrees Celsius, 100852.31 Pa, 41.2719 % relative humidity, 12350 ohm. */
const sim_environment room = {23.4567, 100852.31, 41.2719, 12350.0};

/* variant_id 0x01 is the gas-high chip (BME688), 0x00 the gas-low one (BME680). */
void compensate_reading(benchmark::State &state, uint8_t variant_id)
{
    const bme68x_calib_data *calib = sim_calibration_for_variant(variant_id);
    sim_raw_values raw;
    sim_raw_values_for(&room, calib, variant_id, &raw);
    const bool gas_high = variant_id == 0x01;

    for (auto _ : state) {
        benchmark::DoNotOptimize(raw);
        float t_fine = 0.0f;
        float temperature = bme68x_calc_temperature(raw.temp_adc, calib, &t_fine);
        float pressure = bme68x_calc_pressure(raw.pres_adc, t_fine, calib);
        float humidity = bme68x_calc_humidity(raw.hum_adc, t_fine, calib);
        float gas = gas_high ? bme68x_calc_gas_resistance_high(raw.gas_adc, raw.gas_range)
                             : bme68x_calc_gas_resistance_low(raw.gas_adc, raw.gas_range, calib);
        benchmark::DoNotOptimize(temperature);
        benchmark::DoNotOptimize(pressure);
        benchmark::DoNotOptimize(humidity);
        benchmark::DoNotOptimize(gas);
    }
}

}  // namespace

BENCHMARK_CAPTURE(compensate_reading, gas_low, uint8_t{0x00});
BENCHMARK_CAPTURE(compensate_reading, gas_high, uint8_t{0x01});

BENCHMARK_MAIN();
