/* A BME68x as a 256-byte register array behind the library's three callbacks, the way the vendor figures
 * were recorded: writes are a first value then address/value pairs, 0xB6 to 0xE0 resets, mode 01 in 0x74
 * "measures" at once. Every callback is recorded, and any one of them can be made to fail. */
#ifndef TESTS_BME68X_FAKE_CHIP_H_
#define TESTS_BME68X_FAKE_CHIP_H_

#include <array>
#include <cstdint>
#include <vector>

#include "bme68x.h"
#include "bus_call.h"

struct fake_chip {
    std::array<uint8_t, 256> regs{};
    /* What a forced cycle leaves in 0x1D..0x2D and idac_heat_0. */
    std::array<uint8_t, 17> field{};
    uint8_t idac = 0;

    /* Reads of ctrl_meas that still show forced mode (a cycle in progress). */
    uint32_t busy_mode_reads = 0;
    /* Reads of the field block that still show no new data after a trigger. */
    uint32_t stale_field_reads = 0;

    /* Index into calls of the callback that fails, and the result it gives. */
    long fail_at = -1;
    int8_t fail_result = 1;

    std::vector<bus_call> calls;

    /* A BME680 or BME688 after power-on with the given calibration blocks. */
    fake_chip(uint8_t variant, const std::vector<uint8_t> &coeff_8a, const std::vector<uint8_t> &coeff_e1,
              const std::vector<uint8_t> &coeff_00);
    fake_chip();

    /* A device record for I2C whose callbacks drive this chip. */
    bme68x_dev device(int8_t amb_temp = 22);

    void soft_reset();
};

/* Calibration B of the vectors: a typical BME680. */
extern const std::vector<uint8_t> calib_b_8a;
extern const std::vector<uint8_t> calib_b_e1;
extern const std::vector<uint8_t> calib_b_00;
/* Field data of vector bme680_room_B. */
extern const std::array<uint8_t, 17> field_b;

#endif
