/* How long an I2C message takes on the wire at the bus's clock (--bus-speed). */
#ifndef TARVEL_SIM_WIRE_TIME_H_
#define TARVEL_SIM_WIRE_TIME_H_

#include <stddef.h>
#include <stdint.h>

/* A message that moves bytes after its address byte: 9 clock cycles a byte (8 bits and the ACK or NACK),
 * the address byte included, and one cycle each for the start and the stop condition, (9 * (1 + bytes) +
 * 2) / hz seconds; a message whose address is NACKed stops after it, as bytes 0 does. Each message of a
 * combined transfer counts alone, its repeated start as a start and a stop of its own: one cycle more than
 * the wire takes for each message joined. In nanoseconds, rounded up so that the wire is never quicker
 * than its clock; 0 at hz 0, a bus without time. */
int64_t sim_wire_time_ns(size_t bytes, uint32_t hz);

#endif
