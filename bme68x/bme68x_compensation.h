/* Pure compensation and encoding functions of the sensor library: no I/O, no hidden state.
 * Shared with the simulated chip, which inverts them to produce raw values. */
#ifndef BME68X_COMPENSATION_H_
#define BME68X_COMPENSATION_H_

#include "bme68x_defs.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Length of the calibration image: 0x8A..0xA0, then 0xE1..0xEE, then 0x00..0x04. */
#define BME68X_LEN_COEFF_ALL 42

void bme68x_decode_calib(const uint8_t coeff[BME68X_LEN_COEFF_ALL], struct bme68x_calib_data *calib);

/* Degrees Celsius; *t_fine receives the value that pressure and humidity take. */
float bme68x_calc_temperature(uint32_t temp_adc, const struct bme68x_calib_data *calib, float *t_fine);
/* Pa */
float bme68x_calc_pressure(uint32_t pres_adc, float t_fine, const struct bme68x_calib_data *calib);
/* % relative humidity, limited to 0..100 */
float bme68x_calc_humidity(uint16_t hum_adc, float t_fine, const struct bme68x_calib_data *calib);
/* Ohm, gas-low variant (BME680) */
float bme68x_calc_gas_resistance_low(uint16_t gas_res_adc, uint8_t gas_range, const struct bme68x_calib_data *calib);
/* Ohm, gas-high variant (BME688) */
float bme68x_calc_gas_resistance_high(uint16_t gas_res_adc, uint8_t gas_range);

/* res_heat_x byte for a heater target in degrees Celsius at ambient amb_temp. */
uint8_t bme68x_calc_res_heat(uint16_t temp, int8_t amb_temp, const struct bme68x_calib_data *calib);
/* gas_wait_x byte for a heating time in milliseconds. */
uint8_t bme68x_calc_gas_wait(uint16_t dur);

#ifdef __cplusplus
}
#endif

#endif
