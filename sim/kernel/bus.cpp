#include "kernel/bus.h"

#include <errno.h>
#include <pthread.h>

#include "clock/virtual_clock.h"
#include "kernel/wire_time.h"
#include "model/chip_model.h"
#include "model/chip_registers.h"
#include "model/noise.h"

namespace {

/* ctrl_meas: every reading starts there (the mode read before the forced trigger, then the trigger). */
constexpr uint8_t ctrl_meas_register = 0x74;

/* The run's buses, in the mapping its processes share, and this process's reading of each chip's
 * scenario file. */
sim_bus_state *state = nullptr;
const sim_scenario *scenarios[sim_max_chips];

/* An instant on the bus: the bus clock in microseconds for the chip's timing, and the world's instant for
 * the scenario, seconds since the run's start and Unix seconds. */
struct bus_instant {
    uint64_t bus_us;
    double since_start_s;
    double unix_s;
};

/* The message holds the bus while bytes after its address go over the wire; then it has ended. The bus
 * lock is held all the while, so the next message, this process's or another's, waits for it. */
bus_instant wire(size_t bytes)
{
    sim_clock_pass_ns(sim_wire_time_ns(bytes, state->speed_hz));
    return {sim_clock_bus_us(), sim_clock_since_start_s(), sim_clock_unix_s()};
}

/* A chip powers up with the first message on a bus, not at load: the model's tables are then ready
 * whatever order the library's initialisers ran in. One that comes back after it vanished powers up
 * again, as a chip that lost its supply. */
void power_on_once()
{
    for (uint32_t i = 0; i < state->chip_count; ++i) {
        sim_bus_chip &c = state->chips[i];
        if (!c.powered) {
            sim_chip_power_on(&c.chip, &c.config);
            c.powered = true;
        }
    }
}

/* Whatever vanished comes back once its time away has passed on the run's clock: the chip, or every chip
 * of a bus, whose adapter fed them all, in its power-on state. */
void come_back()
{
    const uint64_t now_us = sim_clock_bus_us();
    for (uint32_t i = 0; i < state->chip_count; ++i) {
        sim_bus_chip &c = state->chips[i];
        if (!c.vanished || !c.returns || now_us - c.vanished_at_us < c.return_after_us) {
            continue;
        }
        c.vanished = false;
        for (uint32_t j = 0; j < state->chip_count; ++j) {
            sim_bus_chip &other = state->chips[j];
            if (&other == &c || (c.unplug == SIM_VANISH_BUS && other.bus == c.bus)) {
                other.powered = false;
            }
        }
    }
}

bool bus_gone(uint8_t bus)
{
    for (uint32_t i = 0; i < state->chip_count; ++i) {
        const sim_bus_chip &c = state->chips[i];
        if (c.bus == bus && c.vanished && c.unplug == SIM_VANISH_BUS) {
            return true;
        }
    }
    return false;
}

/* The chip at the address of the bus, gone or not, or null. */
sim_bus_chip *chip_at(uint8_t bus, uint16_t address)
{
    for (uint32_t i = 0; i < state->chip_count; ++i) {
        sim_bus_chip &c = state->chips[i];
        if (c.present && c.bus == bus && c.address == address) {
            return &c;
        }
    }
    return nullptr;
}

/* The chip that acknowledges the address, or null. */
sim_bus_chip *answering(sim_bus_chip *chip)
{
    return chip != nullptr && !chip->vanished ? chip : nullptr;
}

/* A write message names registers at its even positions: the first register, then each pair's. */
bool addresses_ctrl_meas(const uint8_t *bytes, size_t len)
{
    for (size_t i = 0; i < len; i += 2) {
        if (bytes[i] == ctrl_meas_register) {
            return true;
        }
    }
    return false;
}

/* A write message that sets forced mode in ctrl_meas: where a measurement starts. */
bool starts_forced_cycle(const uint8_t *bytes, size_t len)
{
    for (size_t i = 0; i + 1 < len; i += 2) {
        if (bytes[i] == ctrl_meas_register && sim_reg::field_get(sim_reg::mode, bytes[i + 1]) == sim_reg::mode_forced) {
            return true;
        }
    }
    return false;
}

/* The chip measures the world as it is when its cycle starts: its scenario's values at this instant, or
 * its options', with the noise of this reading. A trigger during a cycle starts none, and draws nothing. */
void measure_world(sim_bus_chip *c, const uint8_t *bytes, size_t len, const bus_instant &at)
{
    const sim_scenario *scenario = scenarios[c - state->chips];
    if ((scenario == nullptr && !c->noisy) || !starts_forced_cycle(bytes, len)) {
        return;
    }
    sim_chip_advance(&c->chip, at.bus_us);
    if (c->chip.measuring) {
        return;
    }
    sim_environment environment = c->config.environment;
    if (scenario != nullptr) {
        sim_scenario_at(scenario, at.since_start_s, at.unix_s, &environment);
    }
    if (c->noisy) {
        sim_noise_add(&c->noise_state, &environment);
    }
    sim_chip_set_environment(&c->chip, &environment);
}

/* Counts the message towards the chip's --nack; true when this is the one to refuse. */
bool nacked_now(sim_bus_chip *c)
{
    ++c->messages;
    return c->nack_at != 0 && c->messages == c->nack_at;
}

/* The chip goes away at the write that would start its next reading once it has delivered its readings
 * (--vanish-after), never in the middle of one; only once. */
void vanish_at(sim_bus_chip *c, const uint8_t *bytes, size_t len)
{
    if (c != nullptr && !c->vanished && c->vanish_armed && addresses_ctrl_meas(bytes, len) &&
        c->chip.readings_delivered >= c->vanish_after) {
        c->vanished = true;
        c->vanish_armed = false;
        c->vanished_at_us = sim_clock_bus_us();
    }
}

}  // namespace

void sim_bus_state_init(sim_bus_state *bus_state, const sim_options *options)
{
    /* Robust: a process that dies holding the lock (killed in the middle of a transfer) does not stop
     * the others; the next one to lock takes it over. */
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
    pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
    pthread_mutex_init(&bus_state->lock, &attr);
    pthread_mutexattr_destroy(&attr);
    bus_state->chip_count = options->chip_count;
    for (uint32_t i = 0; i < options->chip_count; ++i) {
        const sim_chip_options &o = options->chips[i];
        sim_bus_chip &c = bus_state->chips[i];
        c.config = sim_chip_config_of(&o);
        c.powered = false;
        c.present = !o.absent;
        c.bus = sim_chip_bus(options, i);
        c.address = o.address;
        c.nack_at = o.nack;
        c.short_read_at = o.short_read;
        c.vanish_armed = o.vanish;
        c.vanish_after = o.vanish_after;
        c.unplug = o.unplug;
        c.returns = o.returns;
        c.return_after_us = o.return_after_us;
        c.vanished = false;
        c.vanished_at_us = 0;
        c.messages = 0;
        c.reads = 0;
        c.noisy = o.noise;
        c.noise_state = o.noise_seed;
    }
    bus_state->speed_hz = options->bus_speed_hz;
}

void sim_bus_setup(sim_bus_state *bus_state, const sim_scenario *const *world)
{
    state = bus_state;
    for (size_t i = 0; i < sim_max_chips; ++i) {
        scenarios[i] = world != nullptr ? world[i] : nullptr;
    }
}

void sim_bus_lock(void)
{
    if (pthread_mutex_lock(&state->lock) == EOWNERDEAD) {
        pthread_mutex_consistent(&state->lock);
    }
}

void sim_bus_unlock(void)
{
    pthread_mutex_unlock(&state->lock);
}

bool sim_bus_vanished(uint8_t bus)
{
    come_back();
    return bus_gone(bus);
}

long sim_bus_write(uint8_t bus, uint16_t address, const uint8_t *bytes, size_t len)
{
    come_back();
    power_on_once();
    sim_bus_chip *chip = chip_at(bus, address);
    vanish_at(chip, bytes, len);
    if (bus_gone(bus)) {
        return -EIO;
    }
    chip = answering(chip);
    if (chip == nullptr || nacked_now(chip)) {
        wire(0);
        return -EREMOTEIO;
    }
    const bus_instant at = wire(len);
    if (len > 0) {
        measure_world(chip, bytes, len, at);
        sim_chip_write(&chip->chip, bytes, len, at.bus_us);
    }
    return static_cast<long>(len);
}

long sim_bus_read(uint8_t bus, uint16_t address, uint8_t *bytes, size_t len)
{
    come_back();
    power_on_once();
    if (bus_gone(bus)) {
        return -EIO;
    }
    sim_bus_chip *chip = answering(chip_at(bus, address));
    if (chip == nullptr || nacked_now(chip)) {
        wire(0);
        return -EREMOTEIO;
    }
    ++chip->reads;
    size_t delivered = len;
    if (chip->short_read_at != 0 && chip->reads == chip->short_read_at && len > 0) {
        delivered = len - 1;
    }
    const bus_instant at = wire(delivered);
    if (delivered > 0) {
        sim_chip_read(&chip->chip, bytes, delivered, at.bus_us);
    }
    return static_cast<long>(delivered);
}
