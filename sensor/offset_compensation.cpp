/* The temperature offset inside the compensation: t_fine moves by the offset, and pressure and humidity
 * are compensated at the moved t_fine, as they would be had the chip measured that temperature. */
#include "offset_compensation.h"

#include <string.h>

#include "bme68x_compensation.h"
#include "bme68x_regs.h"

namespace {

/* The calibration image's blocks: first register, length, place in the image. */
struct calibration_block {
    unsigned reg;
    unsigned len;
    unsigned at;
};
constexpr calibration_block blocks[] = {{0x8a, 23, 0}, {0xe1, 14, 23}, {0x00, 5, 37}};
constexpr uint64_t calibration_complete = (uint64_t{1} << BME68X_LEN_COEFF_ALL) - 1;

/* t_fine is 5120 times the temperature in degrees Celsius. */
constexpr float t_fine_per_degree = 5120.0f;

uint32_t adc20(const uint8_t *msb)
{
    using bme68x_reg::field_get;
    return static_cast<uint32_t>(msb[0]) * 4096u + static_cast<uint32_t>(msb[1]) * 16u +
           field_get(bme68x_reg::xlsb_bits, msb[2]);
}

}  // namespace

void tarvel_raw_tap(void *context, uint8_t reg, const uint8_t *bytes, uint32_t len)
{
    auto *images = static_cast<tarvel_raw_images *>(context);
    if (reg == bme68x_reg::meas_status_0 && len >= bme68x_reg::field0_len) {
        memcpy(images->field, bytes, sizeof images->field);
        images->field_seen = true;
        return;
    }
    for (const calibration_block &block : blocks) {
        for (uint32_t i = 0; i < len; ++i) {
            const unsigned r = reg + i;
            if (r >= block.reg && r < block.reg + block.len) {
                const unsigned at = block.at + (r - block.reg);
                images->calibration[at] = bytes[i];
                images->calibration_seen |= uint64_t{1} << at;
            }
        }
    }
}

bool tarvel_compensate_with_offset(const tarvel_raw_images *images, float offset_c, float *temperature, float *pressure,
                                   float *humidity)
{
    if (!images->field_seen || images->calibration_seen != calibration_complete) {
        return false;
    }
    using namespace bme68x_reg;
    struct bme68x_calib_data calib;
    bme68x_decode_calib(images->calibration, &calib);
    const uint8_t *field = images->field;
    float t_fine;
    bme68x_calc_temperature(adc20(&field[temp_msb_off]), &calib, &t_fine);
    t_fine += offset_c * t_fine_per_degree;
    *temperature = t_fine / t_fine_per_degree;
    *pressure = bme68x_calc_pressure(adc20(&field[press_msb_off]), t_fine, &calib);
    *humidity =
        bme68x_calc_humidity(static_cast<uint16_t>(field[hum_msb_off] * 256 + field[hum_lsb_off]), t_fine, &calib);
    return true;
}
