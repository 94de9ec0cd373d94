/* The emulated I2C adapter, a 7-bit bus like a Raspberry Pi's: what it reports it can do, and its
 * transfers of I2C messages to the bus, each for its time on the wire (bus.h) and with its line in the
 * trace, as the kernel's I2C core emits a tracepoint per message. The caller holds the bus lock. */
#ifndef TARVEL_SIM_ADAPTER_H_
#define TARVEL_SIM_ADAPTER_H_

#include <linux/i2c.h>
#include <stddef.h>
#include <stdint.h>

/* Plain I2C and the SMBus transactions the kernel's core emulates with it, packet error checking among
 * them; no 10-bit addresses and no I2C_M_RECV_LEN, so no SMBus block reads. */
constexpr unsigned long sim_adapter_functionality = I2C_FUNC_I2C | I2C_FUNC_SMBUS_EMUL;

struct sim_i2c_message {
    uint16_t address;
    uint16_t flags; /* I2C_M_RD, I2C_M_TEN */
    uint8_t *buf;
    size_t len;
};

/* One message on a bus of the run. Returns the bytes moved (fewer than asked on a short read), or -errno:
 * EOPNOTSUPP for a 10-bit address, which the adapter cannot put on the bus. */
long sim_adapter_message(uint8_t bus, const sim_i2c_message &message);

/* A combined transfer: the messages in turn, each on the wire for its own time, stopping at the first
 * that fails. Returns the number of messages, or -errno; a read message that delivers less than asked
 * fails the whole transfer with EIO, as an adapter reports an incomplete one. */
long sim_adapter_transfer(uint8_t bus, const sim_i2c_message *messages, size_t count);

#endif
