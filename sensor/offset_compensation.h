/* A temperature offset applied inside the compensation, so that pressure and humidity are those of the
 * corrected temperature. Computed from the chip's own bytes as the library read them, with the
 * project's compensation, whichever sensor library drives the chip. */
#ifndef TARVEL_SENSOR_OFFSET_COMPENSATION_H_
#define TARVEL_SENSOR_OFFSET_COMPENSATION_H_

#include <stdint.h>

/* The calibration image (0x8A..0xA0, 0xE1..0xEE, 0x00..0x04) and the last field-data block (0x1D..),
 * each complete only once every byte of it has been read. */
struct tarvel_raw_images {
    uint8_t calibration[42];
    uint64_t calibration_seen; /* a bit per byte of calibration */
    uint8_t field[17];
    bool field_seen;
};

/* The bus's read tap: keeps the bytes of the registers above as they go by. */
void tarvel_raw_tap(void *images, uint8_t reg, const uint8_t *bytes, uint32_t len);

/* Temperature (degrees Celsius), pressure (Pa) and humidity (%) of the last field block with offset_c
 * added to the temperature inside the compensation; false when an image is incomplete. */
bool tarvel_compensate_with_offset(const tarvel_raw_images *images, float offset_c, float *temperature, float *pressure,
                                   float *humidity);

#endif
