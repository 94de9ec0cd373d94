/*
 * The callbacks turn intf_ptr back into the fake_chip, append the call to its list and only then
 * ask outcome whether it fails, so failed calls are on record too. A successful write passes
 * through store, which acts out reset and measurement on regs; a read copies regs out and then
 * lets the busy and stale counters alter the copy. The record from device points at the chip,
 * which must therefore outlive it and stay where it is.
 */
#include "fake_chip.h"

#include <algorithm>

const std::vector<uint8_t> calib_b_8a = {0x1c, 0x67, 0x03, 0x00, 0x60, 0x8b, 0xae, 0xd7, 0x58, 0x9d, 0xfc, 0x1c,
                                         0xad, 0xff, 0x16, 0x1e, 0x00, 0x00, 0x2a, 0xff, 0xf7, 0xf1, 0x1e};
const std::vector<uint8_t> calib_b_e1 = {0x3f, 0xf4, 0x2c, 0x00, 0x2d, 0x14, 0x78,
                                         0x9c, 0x82, 0x66, 0xc2, 0xd1, 0xe4, 0x12};
const std::vector<uint8_t> calib_b_00 = {0x28, 0x2b, 0x16, 0x13, 0xea};
const std::array<uint8_t, 17> field_b = {0x80, 0x00, 0x56, 0xf8, 0xf0, 0x78, 0x6d, 0xa0, 0x4e,
                                         0x6a, 0x00, 0x00, 0x00, 0x96, 0x35, 0x00, 0x04};

namespace {

// Its first byte lacks the 0x80 that field_b starts with, so the library goes on polling.
constexpr uint8_t field_reset[17] = {0x00, 0x00, 0x80, 0x00, 0x00, 0x80, 0x00, 0x00, 0x80,
                                     0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};

fake_chip *chip_of(void *intf_ptr)
{
    return static_cast<fake_chip *>(intf_ptr);
}

/* The recorded call fails when it is the chosen one. */
int8_t outcome(fake_chip *chip)
{
    // The call is already in the list, so its index is size - 1 and the default fail_at of -1
    // matches none.
    return static_cast<long>(chip->calls.size()) - 1 == chip->fail_at ? chip->fail_result : 0;
}

void store(fake_chip *chip, uint8_t reg, uint8_t value)
{
    if (reg == 0xe0) {
        if (value == BME68X_SOFT_RESET_CMD) {
            chip->soft_reset();
        }
        return;
    }
    chip->regs[reg] = value;
    if (reg == 0x74 && (value & 0x03) == BME68X_FORCED_MODE) {
        std::copy(chip->field.begin(), chip->field.end(), chip->regs.begin() + 0x1d);
        chip->regs[0x50] = chip->idac;
        // The cycle is over at once: 0x45 written to 0x74 reads back as 0x44, which is sleep.
        chip->regs[0x74] = static_cast<uint8_t>(value & ~0x03);
    }
}

int8_t fake_read(uint8_t reg_addr, uint8_t *reg_data, uint32_t length, void *intf_ptr)
{
    fake_chip *chip = chip_of(intf_ptr);
    chip->calls.push_back(R(reg_addr, length));
    const int8_t rslt = outcome(chip);
    if (rslt != 0) {
        return rslt;
    }
    for (uint32_t i = 0; i < length; i++) {
        reg_data[i] = chip->regs[(reg_addr + i) & 0xff];
    }
    // Changes the caller's copy, not regs. Only a read that starts at 0x74 counts; the block read
    // of five from 0x71 does not.
    if (reg_addr == 0x74 && chip->busy_mode_reads > 0) {
        chip->busy_mode_reads--;
        reg_data[0] = static_cast<uint8_t>((reg_data[0] & ~0x03) | BME68X_FORCED_MODE);
    }
    if (reg_addr == 0x1d && chip->stale_field_reads > 0) {
        chip->stale_field_reads--;
        std::copy(std::begin(field_reset), std::end(field_reset), reg_data);
    }
    return 0;
}

int8_t fake_write(uint8_t reg_addr, const uint8_t *reg_data, uint32_t length, void *intf_ptr)
{
    fake_chip *chip = chip_of(intf_ptr);
    chip->calls.push_back(W(reg_addr, std::vector<uint8_t>(reg_data, reg_data + length)));
    const int8_t rslt = outcome(chip);
    if (rslt != 0 || length == 0) {
        return rslt;
    }
    store(chip, reg_addr, reg_data[0]);
    // The first byte belongs to reg_addr, the rest are pairs: {0x00, 0x71, 0x90} sent to 0x70
    // stores 0x00 there and 0x90 in 0x71.
    for (uint32_t i = 1; i + 1 < length; i += 2) {
        store(chip, reg_data[i], reg_data[i + 1]);
    }
    return 0;
}

void fake_delay(uint32_t period, void *intf_ptr)
{
    chip_of(intf_ptr)->calls.push_back(D(period));
}

}  // namespace

fake_chip::fake_chip(uint8_t variant, const std::vector<uint8_t> &coeff_8a, const std::vector<uint8_t> &coeff_e1,
                     const std::vector<uint8_t> &coeff_00)
{
    std::copy(coeff_8a.begin(), coeff_8a.end(), regs.begin() + 0x8a);
    std::copy(coeff_e1.begin(), coeff_e1.end(), regs.begin() + 0xe1);
    std::copy(coeff_00.begin(), coeff_00.end(), regs.begin() + 0x00);
    regs[0xd0] = BME68X_CHIP_ID;
    regs[0xf0] = variant;
    soft_reset();
}

fake_chip::fake_chip() : fake_chip(BME68X_VARIANT_GAS_LOW, calib_b_8a, calib_b_e1, calib_b_00)
{
    field = field_b;
    idac = 0x3c;
}

void fake_chip::soft_reset()
{
    // Only 0x1d..0x2d and 0x50..0x75 are cleared; calibration, chip id and variant survive the
    // reset that bme68x_init begins with.
    std::copy(std::begin(field_reset), std::end(field_reset), regs.begin() + 0x1d);
    std::fill(regs.begin() + 0x50, regs.begin() + 0x76, 0);
}

bme68x_dev fake_chip::device(int8_t amb_temp)
{
    bme68x_dev dev{};
    dev.intf = BME68X_I2C_INTF;
    dev.intf_ptr = this;
    dev.amb_temp = amb_temp;
    dev.read = fake_read;
    dev.write = fake_write;
    dev.delay_us = fake_delay;
    return dev;
}
