/* The emulated I2C buses: the run's device nodes, each an adapter with the simulated chips on it (or
 * none) and the injected faults, the device end of each message that the adapter puts on it. Their state
 * lives in the mapping that all processes of a run share, so they see the same chips, counts of messages
 * and sequences of noise; the callers hold the run's bus lock around each transfer, which serialises them
 * as an adapter does (the run's buses take turns under the one lock). */
#ifndef TARVEL_SIM_BUS_H_
#define TARVEL_SIM_BUS_H_

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#include "config/sim_options.h"
#include "model/chip_model.h"
#include "model/scenario.h"

/* One chip at its place, with its faults and what they have counted. */
struct sim_bus_chip {
    sim_chip_config config;
    sim_chip chip;
    bool powered;
    bool present;
    uint8_t bus;
    uint16_t address;
    uint32_t nack_at;
    uint32_t short_read_at;
    bool vanish_armed;
    uint32_t vanish_after;
    uint8_t unplug;  /* sim_vanish_scope */
    bool returns;
    uint64_t return_after_us;
    bool vanished;
    uint64_t vanished_at_us; /* the bus clock when it went */
    uint64_t messages;
    uint64_t reads;
    bool noisy;
    uint64_t noise_state;
};

struct sim_bus_state {
    pthread_mutex_t lock; /* process-shared and robust */
    sim_bus_chip chips[sim_max_chips];
    uint32_t chip_count;
    uint32_t speed_hz; /* the bus clock; 0: messages take no time */
};

/* A new run's buses, from the options of its first process. */
void sim_bus_state_init(sim_bus_state *state, const sim_options *options);

/* This process's buses: the run's state, and each chip's scenario as this process read it (scenarios
 * null, or an entry of it null, where the options' values hold). */
void sim_bus_setup(sim_bus_state *state, const sim_scenario *const *scenarios);

void sim_bus_lock(void);
void sim_bus_unlock(void);

/* The bus (its adapter) has gone away (--vanish-after with --unplug bus) and not yet come back. */
bool sim_bus_vanished(uint8_t bus);

/* Each message holds the bus for its time on the wire at the run's clock (--bus-speed, wire_time.h): the
 * bytes it moved, or its address alone when that is NACKed; one that fails before it reaches the wire (the
 * device gone) takes none. The chip sees a message at its end, when its last byte is in or out: a write
 * takes effect then, a trigger starts its measurement then, a read shows the registers as they are then. */

/* One write message to a 7-bit address on a bus. Returns the number of bytes sent, or -errno: EREMOTEIO
 * when no chip acknowledges, EIO once the bus has gone away. */
long sim_bus_write(uint8_t bus, uint16_t address, const uint8_t *bytes, size_t len);

/* One read message. Returns the number of bytes delivered (fewer than len on an injected short read, whose
 * message ends early), or -errno as for a write. */
long sim_bus_read(uint8_t bus, uint16_t address, uint8_t *bytes, size_t len);

#endif
