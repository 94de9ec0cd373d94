/* The emulated I2C bus: one bus with one simulated chip (or none) and the injected faults, the device end
 * of each message that the adapter puts on it. Its state lives in the mapping that all processes of a run
 * share, so they see one chip, one count of messages and one sequence of noise; the callers hold the bus
 * lock around each transfer, which serialises them as an adapter does. */
#ifndef TARVEL_SIM_BUS_H_
#define TARVEL_SIM_BUS_H_

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#include "config/sim_options.h"
#include "model/chip_model.h"
#include "model/scenario.h"

struct sim_bus_state {
    pthread_mutex_t lock; /* process-shared and robust */
    sim_chip_config chip_config;
    sim_chip chip;
    bool chip_powered;
    bool chip_present;
    uint16_t chip_address;
    uint32_t nack_at;
    uint32_t short_read_at;
    bool vanish_armed;
    uint32_t vanish_after;
    bool vanished;
    uint64_t chip_messages;
    uint64_t chip_reads;
    bool noisy;
    uint64_t noise_state;
    uint32_t speed_hz; /* the bus clock; 0: messages take no time */
};

/* A new run's bus, from the options of its first process. */
void sim_bus_state_init(sim_bus_state *state, const sim_options *options);

/* This process's bus: the run's state, and the scenario as this process read it (null when the options'
 * values hold). */
void sim_bus_setup(sim_bus_state *state, const sim_scenario *scenario);

void sim_bus_lock(void);
void sim_bus_unlock(void);

/* The device has gone away (--vanish-after). */
bool sim_bus_vanished(void);

/* Each message holds the bus for its time on the wire at the run's clock (--bus-speed, wire_time.h): the
 * bytes it moved, or its address alone when that is NACKed; one that fails before it reaches the wire (the
 * device gone) takes none. The chip sees a message at its end, when its last byte is in or out: a write
 * takes effect then, a trigger starts its measurement then, a read shows the registers as they are then. */

/* One write message to a 7-bit address. Returns the number of bytes sent, or -errno: EREMOTEIO when no
 * chip acknowledges, EIO once the device has gone away. */
long sim_bus_write(uint16_t address, const uint8_t *bytes, size_t len);

/* One read message. Returns the number of bytes delivered (fewer than len on an injected short read, whose
 * message ends early), or -errno as for a write. */
long sim_bus_read(uint16_t address, uint8_t *bytes, size_t len);

#endif
