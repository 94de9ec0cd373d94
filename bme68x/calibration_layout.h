/* Where each coefficient sits in the 42-byte calibration image: bytes 0..22 are registers 0x8A..0xA0,
 * 23..36 are 0xE1..0xEE, 37..41 are 0x00..0x04. Internal to the library. */
#ifndef BME68X_CALIBRATION_LAYOUT_H_
#define BME68X_CALIBRATION_LAYOUT_H_

#include <stdint.h>

namespace bme68x_coeff {

/* The three blocks, read in this order into one image. */
constexpr uint8_t block1_addr = 0x8a;
constexpr uint8_t block1_len = 23;
constexpr uint8_t block2_addr = 0xe1;
constexpr uint8_t block2_len = 14;
constexpr uint8_t block3_addr = 0x00;
constexpr uint8_t block3_len = 5;

enum offset : int {
    /* block 1, 0x8A.. */
    t2_lsb = 0,
    t3 = 2,
    p1_lsb = 4,
    p2_lsb = 6,
    p3 = 8,
    p4_lsb = 10,
    p5_lsb = 12,
    p7 = 14,
    p6 = 15,
    p8_lsb = 18,
    p9_lsb = 20,
    p10 = 22,
    /* block 2, 0xE1.. */
    h2_msb = 23,
    h1_h2_lsb = 24,
    h1_msb = 25,
    h3 = 26,
    h4 = 27,
    h5 = 28,
    h6 = 29,
    h7 = 30,
    t1_lsb = 31,
    gh2_lsb = 33,
    gh1 = 35,
    gh3 = 36,
    /* block 3, 0x00.. */
    res_heat_val = 37,
    res_heat_range = 39,
    range_sw_err = 41,
};

constexpr uint8_t h1_lsb_mask = 0x0f;
constexpr uint8_t h2_lsb_mask = 0xf0;
constexpr uint8_t res_heat_range_mask = 0x30;
constexpr uint8_t range_sw_err_mask = 0xf0;

}  // namespace bme68x_coeff

#endif
