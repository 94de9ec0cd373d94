// The figures that the temperature offset must give, from the project's compensation.
#include "compensation_reference.h"

#include "bme68x_compensation.h"

// Each function decodes the raw calibration image afresh and passes the result to the matching
// formula, so nothing is kept between calls. The temperature comes first, because it yields
// through t_fine the value that pressure and humidity take. The assertion stops the build if the
// two image lengths differ.
static_assert(reference_calibration_len == BME68X_LEN_COEFF_ALL, "the image is the library's");

namespace {

bme68x_calib_data decoded(const uint8_t *calibration)
{
    bme68x_calib_data calib;
    bme68x_decode_calib(calibration, &calib);
    return calib;
}

}  // namespace

float reference_temperature(const uint8_t *calibration, uint32_t temp_adc, float *t_fine)
{
    const bme68x_calib_data calib = decoded(calibration);
    return bme68x_calc_temperature(temp_adc, &calib, t_fine);
}

float reference_pressure(const uint8_t *calibration, uint32_t pres_adc, float t_fine)
{
    const bme68x_calib_data calib = decoded(calibration);
    return bme68x_calc_pressure(pres_adc, t_fine, &calib);
}

float reference_humidity(const uint8_t *calibration, uint16_t hum_adc, float t_fine)
{
    const bme68x_calib_data calib = decoded(calibration);
    return bme68x_calc_humidity(hum_adc, t_fine, &calib);
}
