/* The factory calibration the simulated chip carries, and where its coefficients sit in the register file. */
#ifndef TARVEL_SIM_CALIBRATION_IMAGE_H_
#define TARVEL_SIM_CALIBRATION_IMAGE_H_

#include <stdint.h>

#include "bme68x_compensation.h"

/* The three calibration blocks, in the order a driver joins them into one image. */
constexpr uint8_t sim_calibration_block1_addr = 0x8a;
constexpr uint8_t sim_calibration_block1_len = 23;
constexpr uint8_t sim_calibration_block2_addr = 0xe1;
constexpr uint8_t sim_calibration_block2_len = 14;
constexpr uint8_t sim_calibration_block3_addr = 0x00;
constexpr uint8_t sim_calibration_block3_len = 5;
static_assert(sim_calibration_block1_len + sim_calibration_block2_len + sim_calibration_block3_len ==
                  BME68X_LEN_COEFF_ALL,
              "the blocks make up the whole image");

/* A made-up but realistic set of coefficients for the variant: the gas-high one for 0x01, the gas-low one
 * for any other value, as the sensor library tells them apart. */
const bme68x_calib_data *sim_calibration_for_variant(uint8_t variant_id);

/* Writes the coefficients into calibration blocks 0x8A..0xA0, 0xE1..0xEE and 0x00..0x04 of regs. */
void sim_calibration_write_registers(const bme68x_calib_data *calib, uint8_t regs[256]);

/* The 42-byte image a driver reads from the blocks, for the sensor library's decoder. */
void sim_calibration_image_from_registers(const uint8_t regs[256], uint8_t image[BME68X_LEN_COEFF_ALL]);

#endif
