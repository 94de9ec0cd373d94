// The project's compensation on a calibration image, in a unit of its own: its headers are the project
// library's, which must not meet the declarations of whichever library the procedures are built against.
#ifndef TARVEL_TESTS_COMPENSATION_REFERENCE_H_
#define TARVEL_TESTS_COMPENSATION_REFERENCE_H_

#include <stdint.h>

// 0x8A..0xA0, 0xE1..0xEE, 0x00..0x04, as the datasheet lays the calibration out.
constexpr int reference_calibration_len = 42;

float reference_temperature(const uint8_t *calibration, uint32_t temp_adc, float *t_fine);
float reference_pressure(const uint8_t *calibration, uint32_t pres_adc, float t_fine);
float reference_humidity(const uint8_t *calibration, uint16_t hum_adc, float t_fine);

#endif
