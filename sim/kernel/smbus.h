/* The SMBus transactions as the kernel's core emulates them on an adapter that speaks only I2C
 * (i2c_smbus_xfer_emulated): each one as one or two I2C messages, with a packet error code (PEC) when the
 * client asks for one. The caller holds the bus lock. */
#ifndef TARVEL_SIM_SMBUS_H_
#define TARVEL_SIM_SMBUS_H_

#include <linux/i2c.h>
#include <stddef.h>
#include <stdint.h>

/* The client's flag for packet error checking, I2C_CLIENT_PEC in the kernel (beside I2C_M_TEN). */
constexpr uint16_t sim_smbus_pec = 0x0004;

/* The SMBus PEC: CRC-8 with the polynomial x^8 + x^2 + x + 1, over every byte on the wire, addresses
 * included, starting from crc. */
uint8_t sim_smbus_pec_of(uint8_t crc, const uint8_t *bytes, size_t len);

/* One transaction on a bus of the run: size is I2C_SMBUS_QUICK to I2C_SMBUS_I2C_BLOCK_DATA, flags holds I2C_M_TEN and
 * sim_smbus_pec. Returns 0, or -errno: EBADMSG when the PEC read back does not match, EOPNOTSUPP for the
 * transactions the adapter cannot carry (block reads), EINVAL for a block longer than 32 bytes. */
long sim_smbus_xfer(uint8_t bus, uint16_t address, uint16_t flags, uint8_t read_write, uint8_t command, uint32_t size,
                    union i2c_smbus_data *data);

#endif
