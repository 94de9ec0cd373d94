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

/* The run's bus, in the mapping its processes share, and this process's reading of the scenario file. */
sim_bus_state *bus = nullptr;
const sim_scenario *scenario = nullptr;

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
    sim_clock_pass_ns(sim_wire_time_ns(bytes, bus->speed_hz));
    return {sim_clock_bus_us(), sim_clock_since_start_s(), sim_clock_unix_s()};
}

/* The chip powers up with the first message on the bus, not at load: the model's tables are then
 * ready whatever order the library's initialisers ran in. */
void power_on_once()
{
    if (!bus->chip_powered) {
        sim_chip_power_on(&bus->chip, &bus->chip_config);
        bus->chip_powered = true;
    }
}

bool chip_answers(uint16_t address)
{
    return bus->chip_present && address == bus->chip_address;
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

/* The chip measures the world as it is when its cycle starts: the scenario's values at this instant, or
 * the options', with the noise of this reading. A trigger during a cycle starts none, and draws nothing. */
void measure_world(const uint8_t *bytes, size_t len, const bus_instant &at)
{
    if ((scenario == nullptr && !bus->noisy) || !starts_forced_cycle(bytes, len)) {
        return;
    }
    sim_chip_advance(&bus->chip, at.bus_us);
    if (bus->chip.measuring) {
        return;
    }
    sim_environment environment = bus->chip_config.environment;
    if (scenario != nullptr) {
        sim_scenario_at(scenario, at.since_start_s, at.unix_s, &environment);
    }
    if (bus->noisy) {
        sim_noise_add(&bus->noise_state, &environment);
    }
    sim_chip_set_environment(&bus->chip, &environment);
}

/* Counts the message towards --nack; true when this is the one to refuse. */
bool nacked_now()
{
    ++bus->chip_messages;
    return bus->nack_at != 0 && bus->chip_messages == bus->nack_at;
}

}  // namespace

void sim_bus_state_init(sim_bus_state *state, const sim_options *options)
{
    /* Robust: a process that dies holding the lock (killed in the middle of a transfer) does not stop
     * the others; the next one to lock takes it over. */
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
    pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
    pthread_mutex_init(&state->lock, &attr);
    pthread_mutexattr_destroy(&attr);
    state->chip_config = sim_chip_config_of(options);
    state->chip_powered = false;
    state->chip_present = !options->absent;
    state->chip_address = options->address;
    state->nack_at = options->nack;
    state->short_read_at = options->short_read;
    state->vanish_armed = options->vanish;
    state->vanish_after = options->vanish_after;
    state->vanished = false;
    state->chip_messages = 0;
    state->chip_reads = 0;
    state->noisy = options->noise;
    state->noise_state = options->noise_seed;
    state->speed_hz = options->bus_speed_hz;
}

void sim_bus_setup(sim_bus_state *state, const sim_scenario *world)
{
    bus = state;
    scenario = world;
}

void sim_bus_lock(void)
{
    if (pthread_mutex_lock(&bus->lock) == EOWNERDEAD) {
        pthread_mutex_consistent(&bus->lock);
    }
}

void sim_bus_unlock(void)
{
    pthread_mutex_unlock(&bus->lock);
}

bool sim_bus_vanished(void)
{
    return bus->vanished;
}

long sim_bus_write(uint16_t address, const uint8_t *bytes, size_t len)
{
    power_on_once();
    if (!bus->vanished && bus->vanish_armed && chip_answers(address) && addresses_ctrl_meas(bytes, len) &&
        bus->chip.readings_delivered >= bus->vanish_after) {
        bus->vanished = true;
    }
    if (bus->vanished) {
        return -EIO;
    }
    if (!chip_answers(address) || nacked_now()) {
        wire(0);
        return -EREMOTEIO;
    }
    const bus_instant at = wire(len);
    if (len > 0) {
        measure_world(bytes, len, at);
        sim_chip_write(&bus->chip, bytes, len, at.bus_us);
    }
    return static_cast<long>(len);
}

long sim_bus_read(uint16_t address, uint8_t *bytes, size_t len)
{
    power_on_once();
    if (bus->vanished) {
        return -EIO;
    }
    if (!chip_answers(address) || nacked_now()) {
        wire(0);
        return -EREMOTEIO;
    }
    ++bus->chip_reads;
    size_t delivered = len;
    if (bus->short_read_at != 0 && bus->chip_reads == bus->short_read_at && len > 0) {
        delivered = len - 1;
    }
    const bus_instant at = wire(delivered);
    if (delivered > 0) {
        sim_chip_read(&bus->chip, bytes, delivered, at.bus_us);
    }
    return static_cast<long>(delivered);
}
