/* model/, the simulated world and chip: the chip's registers, calibration and timing, the raw values
 * of a measured environment, its noise, and the scenario of the environment over time. It knows nothing
 * of buses, descriptors or processes; it uses config/ and sys/.
 *
 * A register-level model of one BME68x as an I2C slave sees the bus: one call per I2C message. */
#ifndef TARVEL_SIM_CHIP_MODEL_H_
#define TARVEL_SIM_CHIP_MODEL_H_

#include <stddef.h>
#include <stdint.h>

#include "bme68x_defs.h"
#include "config/sim_options.h"
#include "model/raw_values.h"

struct sim_chip_config {
    uint8_t chip_id;
    uint8_t variant_id; /* sim_variant_gas_low or sim_variant_gas_high (config/variant.h) */
    sim_environment environment;
    bool never_ready;   /* a forced cycle never completes */
    uint32_t slow_ms;   /* added to every forced cycle */
};

/* The chip that a chip's options describe (sim_options_defaults' first for the simulator's own chip). */
sim_chip_config sim_chip_config_of(const sim_chip_options *options);

struct sim_chip {
    sim_chip_config config;
    uint8_t regs[256];
    uint8_t read_pointer;
    bool measuring;
    uint64_t cycle_end_us;
    uint64_t gas_phase_start_us; /* heating and gas conversion close a heated cycle */
    uint8_t meas_index;
    uint32_t readings_delivered; /* field-block reads that showed new data */
    bme68x_calib_data calib;     /* decoded from the chip's own calibration registers */
    sim_raw_values raw;          /* what the next cycle reports for config.environment */
};

/* Power-on state: reset values, factory calibration, identity and variant from config. */
void sim_chip_power_on(sim_chip *chip, const sim_chip_config *config);

/* A new environment, reported by every cycle that ends from now on. */
void sim_chip_set_environment(sim_chip *chip, const sim_environment *environment);

/* Brings the chip up to now_us: a cycle whose time is up has finished. */
void sim_chip_advance(sim_chip *chip, uint64_t now_us);

/* One write message: the first byte addresses a register; a lone byte only sets the read pointer,
 * further bytes are the first register's value and then (address, value) pairs. now_us is the
 * bus clock at the message's end, when its last byte is in: a forced cycle starts there, and its end is
 * reckoned from there. */
void sim_chip_write(sim_chip *chip, const uint8_t *msg, size_t len, uint64_t now_us);

/* One read message of len bytes from the read pointer onwards, auto-incrementing, as the registers stand
 * at now_us, the message's end. */
void sim_chip_read(sim_chip *chip, uint8_t *buf, size_t len, uint64_t now_us);

#endif
