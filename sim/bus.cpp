#include "bus.h"

#include <errno.h>
#include <pthread.h>

#include "chip_model.h"
#include "chip_registers.h"
#include "noise.h"
#include "trace.h"
#include "virtual_clock.h"

namespace {

/* ctrl_meas: every reading starts there (the mode read before the forced trigger, then the trigger). */
constexpr uint8_t ctrl_meas_register = 0x74;

pthread_mutex_t bus_lock = PTHREAD_MUTEX_INITIALIZER;
sim_chip_config chip_config;
sim_chip chip;
bool chip_powered = false;
bool chip_present = false;
uint16_t chip_address = 0x77;

uint32_t nack_at = 0;
uint32_t short_read_at = 0;
bool vanish_armed = false;
uint32_t vanish_after = 0;
bool vanished = false;

uint64_t chip_messages = 0;
uint64_t chip_reads = 0;

sim_environment base_environment;
const sim_scenario *scenario = nullptr;
bool noisy = false;
uint64_t noise_state = 0;

/* The chip powers up with the first message on the bus, not at load: the model's tables are then
 * ready whatever order the library's initialisers ran in. */
void power_on_once() {
    if (!chip_powered) {
        sim_chip_power_on(&chip, &chip_config);
        chip_powered = true;
    }
}

bool chip_answers(uint16_t address) { return chip_present && address == chip_address; }

/* A write message names registers at its even positions: the first register, then each pair's. */
bool addresses_ctrl_meas(const uint8_t *bytes, size_t len) {
    for (size_t i = 0; i < len; i += 2) {
        if (bytes[i] == ctrl_meas_register) {
            return true;
        }
    }
    return false;
}

/* A write message that sets forced mode in ctrl_meas: where a measurement starts. */
bool starts_forced_cycle(const uint8_t *bytes, size_t len) {
    for (size_t i = 0; i + 1 < len; i += 2) {
        if (bytes[i] == ctrl_meas_register && sim_reg::field_get(sim_reg::mode, bytes[i + 1]) == sim_reg::mode_forced) {
            return true;
        }
    }
    return false;
}

/* The chip measures the world as it is when its cycle starts: the scenario's values at this instant, or
 * the options', with the noise of this reading. A trigger during a cycle starts none, and draws nothing. */
void measure_world(const uint8_t *bytes, size_t len) {
    if ((scenario == nullptr && !noisy) || !starts_forced_cycle(bytes, len)) {
        return;
    }
    sim_chip_advance(&chip, sim_clock_bus_us());
    if (chip.measuring) {
        return;
    }
    sim_environment environment = base_environment;
    if (scenario != nullptr) {
        sim_scenario_at(scenario, sim_clock_since_start_s(), sim_clock_unix_s(), &environment);
    }
    if (noisy) {
        sim_noise_add(&noise_state, &environment);
    }
    sim_chip_set_environment(&chip, &environment);
}

/* Counts the message towards --nack; true when this is the one to refuse. */
bool nacked_now() {
    ++chip_messages;
    return nack_at != 0 && chip_messages == nack_at;
}

}  // namespace

void sim_bus_setup(const sim_options *options, const sim_scenario *world) {
    chip_config.chip_id = options->chip_id;
    chip_config.variant_id = options->variant_id;
    base_environment = {options->temperature, options->pressure, options->humidity, options->gas_resistance};
    chip_config.environment = base_environment;
    scenario = world;
    noisy = options->noise;
    noise_state = options->noise_seed;
    chip_config.never_ready = options->never_ready;
    chip_config.slow_ms = options->slow_ms;
    chip_present = !options->absent;
    chip_address = options->address;
    nack_at = options->nack;
    short_read_at = options->short_read;
    vanish_armed = options->vanish;
    vanish_after = options->vanish_after;
}

void sim_bus_lock(void) { pthread_mutex_lock(&bus_lock); }

void sim_bus_unlock(void) { pthread_mutex_unlock(&bus_lock); }

bool sim_bus_vanished(void) { return vanished; }

long sim_bus_write(uint16_t address, const uint8_t *bytes, size_t len) {
    power_on_once();
    long result = static_cast<long>(len);
    if (!vanished && vanish_armed && chip_answers(address) && addresses_ctrl_meas(bytes, len) &&
        chip.readings_delivered >= vanish_after) {
        vanished = true;
    }
    if (vanished) {
        result = -EIO;
    } else if (!chip_answers(address) || nacked_now()) {
        result = -EREMOTEIO;
    } else if (len > 0) {
        measure_world(bytes, len);
        sim_chip_write(&chip, bytes, len, sim_clock_bus_us());
    }
    sim_trace_message(false, address, len, bytes, len, result < 0 ? -1 : result, result < 0 ? -result : 0);
    return result;
}

long sim_bus_read(uint16_t address, uint8_t *bytes, size_t len) {
    power_on_once();
    long result;
    if (vanished) {
        result = -EIO;
    } else if (!chip_answers(address) || nacked_now()) {
        result = -EREMOTEIO;
    } else {
        ++chip_reads;
        size_t delivered = len;
        if (short_read_at != 0 && chip_reads == short_read_at && len > 0) {
            delivered = len - 1;
        }
        if (delivered > 0) {
            sim_chip_read(&chip, bytes, delivered, sim_clock_bus_us());
        }
        result = static_cast<long>(delivered);
    }
    size_t shown = result > 0 ? static_cast<size_t>(result) : 0;
    sim_trace_message(true, address, len, bytes, shown, result < 0 ? -1 : result, result < 0 ? -result : 0);
    return result;
}
