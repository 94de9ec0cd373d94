/* The BME68x register file and its forced-mode cycle (datasheet: memory map and forced mode). Time is the bus
 * layer's clock: the model keeps none and finishes a cycle at the first access that shows its end passed. */
#include "model/chip_model.h"

#include <string.h>

#include "bme68x_compensation.h"
#include "config/variant.h"
#include "model/calibration_image.h"
#include "model/chip_registers.h"

namespace {

using sim_reg::field_get;
using sim_reg::field_prep;

/* Timing of a forced cycle as the sensor library computes it: one ADC cycle per oversampling step of each
 * channel, four phase switches and the gas slot of 477 us each, and the wake-up from sleep. */
constexpr uint64_t adc_cycle_us = 1963;
constexpr uint64_t phase_switch_us = 4 * 477;
constexpr uint64_t gas_slot_us = 5 * 477;
constexpr uint64_t wake_up_us = 1000;
/* Oversampling codes 0..7; the datasheet reads 6 and 7 as times 16. */
constexpr uint8_t adc_cycles_per_code[8] = {0, 1, 2, 4, 8, 16, 16, 16};

/* A skipped channel reads as the middle of its ADC range. */
constexpr uint32_t skipped_20bit = 0x80000;
constexpr uint16_t skipped_16bit = 0x8000;

/* The datasheet: 20..30 ms usually bring the hot plate to its target. */
constexpr uint32_t heater_settle_ms = 20;
/* A regulated heater current of (30 + 1) / 8 = 3.9 mA; 0x00 and 0xFF would mean a heater fault. */
constexpr uint8_t idac_heat_regulated = 0x3c;
/* What the gas result pair of the variant not in use reads after a cycle. */
constexpr uint8_t unused_gas_lsb = 0x04;

bool is_gas_high(const sim_chip *chip)
{
    return sim_variant_is_gas_high(chip->config.variant_id);
}

uint8_t gas_r_msb(const sim_chip *chip)
{
    return is_gas_high(chip) ? sim_reg::gas_r_msb_high : sim_reg::gas_r_msb_low;
}

uint8_t unused_gas_r_msb(const sim_chip *chip)
{
    return is_gas_high(chip) ? sim_reg::gas_r_msb_low : sim_reg::gas_r_msb_high;
}

/* The control and heater registers that take writes; 0xE0 is a command, everything else is read-only. */
bool is_writable(uint8_t addr)
{
    return (addr >= sim_reg::idac_heat_0 && addr <= sim_reg::gas_wait_shared) ||
           (addr >= sim_reg::ctrl_gas_0 && addr <= sim_reg::config);
}

/* nb_conv selects one of the ten heater set-points. */
uint8_t heater_set_point(const sim_chip *chip)
{
    const uint8_t nb_conv = field_get(sim_reg::nb_conv, chip->regs[sim_reg::ctrl_gas_1]);
    return nb_conv < sim_reg::heater_set_points ? nb_conv : sim_reg::heater_set_points - 1;
}

bool heater_on(const sim_chip *chip)
{
    const uint8_t run_gas = is_gas_high(chip) ? sim_reg::run_gas_h : sim_reg::run_gas_l;
    return (chip->regs[sim_reg::ctrl_gas_0] & sim_reg::heat_off) == 0 &&
           (chip->regs[sim_reg::ctrl_gas_1] & run_gas) != 0;
}

/* gas_wait_x: a 6-bit count of ms times 1, 4, 16 or 64 (datasheet, gas_wait_x). */
uint32_t heating_ms(const sim_chip *chip)
{
    const uint8_t gas_wait = chip->regs[sim_reg::gas_wait_0 + heater_set_point(chip)];
    return static_cast<uint32_t>(field_get(sim_reg::gas_wait_base, gas_wait))
           << (2 * field_get(sim_reg::gas_wait_multiplier, gas_wait));
}

uint64_t conversion_us(const sim_chip *chip)
{
    const uint8_t ctrl_meas = chip->regs[sim_reg::ctrl_meas];
    const unsigned cycles = adc_cycles_per_code[field_get(sim_reg::osrs_t, ctrl_meas)] +
                            adc_cycles_per_code[field_get(sim_reg::osrs_p, ctrl_meas)] +
                            adc_cycles_per_code[field_get(sim_reg::osrs_h, chip->regs[sim_reg::ctrl_hum])];
    return adc_cycle_us * cycles + phase_switch_us + gas_slot_us + wake_up_us;
}

void reset_volatile_registers(sim_chip *chip)
{
    static const uint8_t field0_reset[] = {0x00, 0x00, 0x80, 0x00, 0x00, 0x80, 0x00, 0x00, 0x80,
                                           0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    static_assert(sizeof field0_reset == sim_reg::field0_last - sim_reg::meas_status_0 + 1,
                  "field data 0 runs from 0x1D to 0x2D");
    memcpy(&chip->regs[sim_reg::meas_status_0], field0_reset, sizeof field0_reset);
    memset(&chip->regs[sim_reg::idac_heat_0], 0, sim_reg::gas_wait_shared - sim_reg::idac_heat_0 + 1);
    memset(&chip->regs[sim_reg::ctrl_gas_0], 0, sim_reg::config - sim_reg::ctrl_gas_0 + 1);
    chip->regs[sim_reg::reset] = 0;
    chip->read_pointer = 0;
    chip->measuring = false;
    chip->cycle_end_us = 0;
    chip->gas_phase_start_us = 0;
    chip->meas_index = 0;
}

void put_20bit(sim_chip *chip, uint8_t msb_addr, uint32_t adc)
{
    chip->regs[msb_addr] = static_cast<uint8_t>(adc >> 12);
    chip->regs[msb_addr + 1] = static_cast<uint8_t>(adc >> 4);
    chip->regs[msb_addr + 2] = static_cast<uint8_t>((adc & 0x0f) << 4);
}

void put_16bit(sim_chip *chip, uint8_t msb_addr, uint16_t adc)
{
    chip->regs[msb_addr] = static_cast<uint8_t>(adc >> 8);
    chip->regs[msb_addr + 1] = static_cast<uint8_t>(adc);
}

void start_cycle(sim_chip *chip, uint64_t now_us)
{
    const uint64_t heat_us = heater_on(chip) ? uint64_t{heating_ms(chip)} * 1000 : 0;
    chip->cycle_end_us = now_us + conversion_us(chip) + heat_us + uint64_t{chip->config.slow_ms} * 1000;
    chip->gas_phase_start_us = heater_on(chip) ? chip->cycle_end_us - heat_us - gas_slot_us : UINT64_MAX;
    chip->measuring = true;
    uint8_t &status = chip->regs[sim_reg::meas_status_0];
    status = static_cast<uint8_t>((status & ~(sim_reg::new_data_0 | sim_reg::gas_measuring)) | sim_reg::measuring);
}

void finish_cycle(sim_chip *chip)
{
    const uint8_t ctrl_meas = chip->regs[sim_reg::ctrl_meas];
    const bool temp_on = field_get(sim_reg::osrs_t, ctrl_meas) != 0;
    const bool pres_on = field_get(sim_reg::osrs_p, ctrl_meas) != 0;
    const bool hum_on = field_get(sim_reg::osrs_h, chip->regs[sim_reg::ctrl_hum]) != 0;
    put_20bit(chip, sim_reg::press_msb, pres_on ? chip->raw.pres_adc : skipped_20bit);
    put_20bit(chip, sim_reg::temp_msb, temp_on ? chip->raw.temp_adc : skipped_20bit);
    put_16bit(chip, sim_reg::hum_msb, hum_on ? chip->raw.hum_adc : skipped_16bit);

    const uint8_t set_point = heater_set_point(chip);
    const bool gas_valid = heater_on(chip);
    const bool heat_stab =
        gas_valid && chip->regs[sim_reg::res_heat_0 + set_point] != 0 && heating_ms(chip) >= heater_settle_ms;
    const uint16_t gas_adc = gas_valid ? chip->raw.gas_adc : 0;
    const uint8_t gas_range = gas_valid ? chip->raw.gas_range : 0;
    const uint8_t msb = gas_r_msb(chip);
    chip->regs[msb] = static_cast<uint8_t>(gas_adc >> 2);
    chip->regs[msb + 1] = static_cast<uint8_t>(
        field_prep(sim_reg::gas_r_lsb_bits, static_cast<uint8_t>(gas_adc)) | (gas_valid ? sim_reg::gas_valid_r : 0) |
        (heat_stab ? sim_reg::heat_stab_r : 0) | field_prep(sim_reg::gas_range_r, gas_range));
    chip->regs[unused_gas_r_msb(chip)] = 0;
    chip->regs[unused_gas_r_msb(chip) + 1] = unused_gas_lsb;
    if (gas_valid) {
        chip->regs[sim_reg::idac_heat_0 + set_point] = idac_heat_regulated;
    }

    chip->regs[sim_reg::sub_meas_index_0] = ++chip->meas_index;
    chip->regs[sim_reg::meas_status_0] =
        static_cast<uint8_t>(sim_reg::new_data_0 | field_prep(sim_reg::gas_meas_index_0, set_point));
    chip->regs[sim_reg::ctrl_meas] = static_cast<uint8_t>(ctrl_meas & ~sim_reg::mode);
    chip->measuring = false;
}

void advance(sim_chip *chip, uint64_t now_us)
{
    if (!chip->measuring) {
        return;
    }
    if (!chip->config.never_ready && now_us >= chip->cycle_end_us) {
        finish_cycle(chip);
    } else if (now_us >= chip->gas_phase_start_us) {
        chip->regs[sim_reg::meas_status_0] |= sim_reg::gas_measuring;
    }
}

void write_register(sim_chip *chip, uint8_t addr, uint8_t value, uint64_t now_us)
{
    if (addr == sim_reg::reset) {
        if (value == sim_reg::reset_cmd) {
            reset_volatile_registers(chip);
        }
        return;
    }
    /* The datasheet: while a cycle runs, control writes are ignored and a mode change waits for
     * its end, where a forced cycle falls back to sleep anyway; so a second trigger does not restart it. */
    if (!is_writable(addr) || chip->measuring) {
        return;
    }
    chip->regs[addr] = value;
    if (addr == sim_reg::ctrl_meas && field_get(sim_reg::mode, value) == sim_reg::mode_forced) {
        start_cycle(chip, now_us);
    }
}

}  // namespace

sim_chip_config sim_chip_config_of(const sim_chip_options *options)
{
    sim_chip_config config;
    config.chip_id = options->chip_id;
    config.variant_id = options->variant_id;
    config.environment = {options->temperature, options->pressure, options->humidity, options->gas_resistance};
    config.never_ready = options->never_ready;
    config.slow_ms = options->slow_ms;
    return config;
}

void sim_chip_power_on(sim_chip *chip, const sim_chip_config *config)
{
    chip->config = *config;
    memset(chip->regs, 0, sizeof chip->regs);
    sim_calibration_write_registers(sim_calibration_for_variant(config->variant_id), chip->regs);
    chip->regs[sim_reg::chip_id] = config->chip_id;
    chip->regs[sim_reg::variant_id] = config->variant_id;
    reset_volatile_registers(chip);
    chip->readings_delivered = 0;

    /* Decoded from the registers, exactly as a driver reading this chip sees the coefficients. */
    uint8_t image[BME68X_LEN_COEFF_ALL];
    sim_calibration_image_from_registers(chip->regs, image);
    bme68x_decode_calib(image, &chip->calib);
    sim_raw_values_for(&chip->config.environment, &chip->calib, config->variant_id, &chip->raw);
}

void sim_chip_set_environment(sim_chip *chip, const sim_environment *environment)
{
    chip->config.environment = *environment;
    sim_raw_values_for(environment, &chip->calib, chip->config.variant_id, &chip->raw);
}

void sim_chip_advance(sim_chip *chip, uint64_t now_us)
{
    advance(chip, now_us);
}

void sim_chip_write(sim_chip *chip, const uint8_t *msg, size_t len, uint64_t now_us)
{
    advance(chip, now_us);
    if (len == 0) {
        return;
    }
    chip->read_pointer = msg[0];
    /* The first register's value, then (address, value) pairs; a trailing lone address writes nothing. */
    for (size_t i = 1; i < len; i += 2) {
        write_register(chip, msg[i - 1], msg[i], now_us);
    }
}

void sim_chip_read(sim_chip *chip, uint8_t *buf, size_t len, uint64_t now_us)
{
    advance(chip, now_us);
    bool showed_new_data = false;
    for (size_t i = 0; i < len; ++i) {
        const uint8_t addr = static_cast<uint8_t>(chip->read_pointer + i);
        buf[i] = chip->regs[addr];
        if (addr == sim_reg::meas_status_0 && (buf[i] & sim_reg::new_data_0) != 0) {
            showed_new_data = true;
        }
    }
    chip->read_pointer = static_cast<uint8_t>(chip->read_pointer + len);
    if (showed_new_data) {
        ++chip->readings_delivered;
    }
}
