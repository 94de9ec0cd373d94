/* The emulated I2C bus: one process-wide bus with one simulated chip (or none), the injected faults and
 * the trace of every message. The callers hold the bus lock around each transfer. */
#ifndef TARVEL_SIM_BUS_H_
#define TARVEL_SIM_BUS_H_

#include <stddef.h>
#include <stdint.h>

#include "scenario.h"
#include "sim_options.h"

/* scenario: the changing world, or null when the options' values hold. */
void sim_bus_setup(const sim_options *options, const sim_scenario *scenario);

void sim_bus_lock(void);
void sim_bus_unlock(void);

/* The device has gone away (--vanish-after). */
bool sim_bus_vanished(void);

/* One write message to a 7-bit address. Returns the number of bytes sent, or -errno: EREMOTEIO when no
 * chip acknowledges, EIO once the device has gone away. */
long sim_bus_write(uint16_t address, const uint8_t *bytes, size_t len);

/* One read message. Returns the number of bytes delivered (fewer than len on an injected short read), or
 * -errno as for a write. */
long sim_bus_read(uint16_t address, uint8_t *bytes, size_t len);

#endif
