/* Drives the chip model the way an I2C master does: register reads as an address write then a read. */
#ifndef TARVEL_TESTS_SIM_CHIP_BUS_H_
#define TARVEL_TESTS_SIM_CHIP_BUS_H_

#include <stdint.h>

#include <initializer_list>
#include <vector>

#include "model/chip_model.h"

/* The chip that the simulator's default options describe. */
inline sim_chip_config default_chip_config()
{
    const sim_options defaults = sim_options_defaults();
    return sim_chip_config_of(&defaults.chips[0]);
}

struct chip_bus {
    sim_chip chip;
    uint64_t now_us = 0;

    explicit chip_bus(const sim_chip_config &config = default_chip_config()) { sim_chip_power_on(&chip, &config); }

    void write(std::initializer_list<uint8_t> msg)
    {
        const std::vector<uint8_t> bytes(msg);
        sim_chip_write(&chip, bytes.data(), bytes.size(), now_us);
    }

    std::vector<uint8_t> read(uint8_t reg, size_t len)
    {
        sim_chip_write(&chip, &reg, 1, now_us);
        return read_on(len);
    }

    /* A read message without a new address first. */
    std::vector<uint8_t> read_on(size_t len)
    {
        std::vector<uint8_t> buf(len);
        sim_chip_read(&chip, buf.data(), len, now_us);
        return buf;
    }

    uint8_t read1(uint8_t reg) { return read(reg, 1)[0]; }
};

#endif
