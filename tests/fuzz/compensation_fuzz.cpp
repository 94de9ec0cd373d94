/* Any calibration image and any raw field through the sensor library, for both variants: the library
 * reads them from a register file as it would from the chip, decodes and compensates them. Every value
 * must be finite and the humidity within 0..100 %; anything else aborts, and so does any sanitizer
 * finding. Input: 42 calibration bytes (0x8A..0xA0, 0xE1..0xEE, 0x00..0x04), then the 17-byte field
 * from 0x1D. */
#include <math.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "bme68x.h"
#include "bme68x_compensation.h"

namespace {

constexpr size_t field_len = 17;
constexpr size_t input_len = BME68X_LEN_COEFF_ALL + field_len;

uint8_t regs[256];

int8_t read_regs(uint8_t reg, uint8_t *data, uint32_t len, void *)
{
    for (uint32_t i = 0; i < len; ++i)
        data[i] = regs[(reg + i) & 0xff];
    return 0;
}

/* Writes (soft reset, mode changes) leave the register file as the input laid it out. */
int8_t write_regs(uint8_t, const uint8_t *, uint32_t, void *)
{
    return 0;
}

void no_wait(uint32_t, void *) {}

[[noreturn]] void fail(const char *what, float value, uint8_t variant)
{
    fprintf(stderr, "compensation_fuzz: %s is %g (variant %u)\n", what, static_cast<double>(value), variant);
    abort();
}

void check_finite(const char *what, float value, uint8_t variant)
{
    if (!isfinite(value))
        fail(what, value, variant);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *input, size_t size)
{
    if (size < input_len)
        return 0;
    const uint8_t variants[] = {BME68X_VARIANT_GAS_LOW, BME68X_VARIANT_GAS_HIGH};
    for (uint8_t variant : variants) {
        memset(regs, 0, sizeof regs);
        memcpy(&regs[0x8a], input, 23);
        memcpy(&regs[0xe1], input + 23, 14);
        memcpy(&regs[0x00], input + 37, 5);
        memcpy(&regs[0x1d], input + BME68X_LEN_COEFF_ALL, field_len);
        regs[0xd0] = BME68X_CHIP_ID;
        regs[0xf0] = variant;
        regs[0x1d] |= 0x80; /* new data, so that the field is compensated */

        struct bme68x_dev dev = {};
        dev.intf = BME68X_I2C_INTF;
        dev.amb_temp = 22;
        dev.read = read_regs;
        dev.write = write_regs;
        dev.delay_us = no_wait;
        if (bme68x_init(&dev) != BME68X_OK)
            abort();
        struct bme68x_data data = {};
        uint8_t n_fields = 0;
        if (bme68x_get_data(BME68X_FORCED_MODE, &data, &n_fields, &dev) != BME68X_OK || n_fields != 1)
            abort();
        check_finite("temperature", data.temperature, variant);
        check_finite("pressure", data.pressure, variant);
        check_finite("humidity", data.humidity, variant);
        check_finite("gas resistance", data.gas_resistance, variant);
        if (!(data.humidity >= 0.0f && data.humidity <= 100.0f))
            fail("humidity", data.humidity, variant);
    }
    return 0;
}
