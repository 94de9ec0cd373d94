/*
 * Turns one SMBus transaction into one or two plain I2C messages, runs them as a single adapter
 * transfer and unpacks the answer into the caller's data. The switch on size fills the buffers and
 * lengths, and a request it refuses returns before anything reaches the bus. When a PEC applies,
 * the checksum helpers either append it to an outgoing message or check the one read back. No
 * state is kept between calls.
 */
#include "kernel/smbus.h"

#include <errno.h>
#include <string.h>

#include "kernel/adapter.h"

namespace {

/* The address byte of a message as it goes on the wire: the address, then the read bit. */
uint8_t address_byte(const sim_i2c_message &m)
{
    return static_cast<uint8_t>((m.address << 1) | ((m.flags & I2C_M_RD) != 0 ? 1 : 0));
}

// Takes the running crc, so a second message continues from the first one's result.
uint8_t message_pec(uint8_t crc, const sim_i2c_message &m)
{
    uint8_t address = address_byte(m);
    return sim_smbus_pec_of(sim_smbus_pec_of(crc, &address, 1), m.buf, m.len);
}

}  // namespace

uint8_t sim_smbus_pec_of(uint8_t crc, const uint8_t *bytes, size_t len)
{
    for (size_t i = 0; i < len; ++i) {
        crc ^= bytes[i];
        for (int bit = 0; bit < 8; ++bit) {
            // 0x07 is the polynomial without its x^8 term, which stands for the bit shifted out: a
            // crc of 0x80 becomes 0x07.
            crc = static_cast<uint8_t>((crc & 0x80) != 0 ? (crc << 1) ^ 0x07 : crc << 1);
        }
    }
    return crc;
}

// data may be null for a quick transaction or a byte write, whose paths never touch it.
long sim_smbus_xfer(uint8_t bus, uint16_t address, uint16_t flags, uint8_t read_write, uint8_t command, uint32_t size,
                    union i2c_smbus_data *data)
{
    /* Room for the longest block, its length byte, the command and a PEC. */
    uint8_t buf0[I2C_SMBUS_BLOCK_MAX + 3] = {command};
    uint8_t buf1[I2C_SMBUS_BLOCK_MAX + 2] = {};
    uint16_t ten = flags & I2C_M_TEN;
    // The usual shape is a command write followed by a read; each case sets the lengths and count
    // that differ.
    sim_i2c_message messages[2] = {{address, ten, buf0, 1}, {address, static_cast<uint16_t>(ten | I2C_M_RD), buf1, 0}};
    size_t count = read_write == I2C_SMBUS_READ ? 2 : 1;
    switch (size) {
    case I2C_SMBUS_QUICK:
        /* The read/write bit is the data. */
        messages[0].flags = read_write == I2C_SMBUS_READ ? ten | I2C_M_RD : ten;
        messages[0].len = 0;
        count = 1;
        break;
    case I2C_SMBUS_BYTE:
        if (read_write == I2C_SMBUS_READ) {
            // A lone read lands in buf0, over the command byte, so the result is later taken from
            // there and not from buf1.
            messages[0].flags = ten | I2C_M_RD;
            count = 1;
        }
        break;
    case I2C_SMBUS_BYTE_DATA:
        if (read_write == I2C_SMBUS_READ) {
            messages[1].len = 1;
        } else {
            messages[0].len = 2;
            buf0[1] = data->byte;
        }
        break;
    case I2C_SMBUS_WORD_DATA:
        if (read_write == I2C_SMBUS_READ) {
            messages[1].len = 2;
        } else {
            messages[0].len = 3;
            // Low byte first: 0x1234 goes out as 0x34, 0x12.
            buf0[1] = static_cast<uint8_t>(data->word & 0xff);
            buf0[2] = static_cast<uint8_t>(data->word >> 8);
        }
        break;
    case I2C_SMBUS_PROC_CALL:
        // A process call always reads back, whichever direction was asked for; this makes the copy
        // at the end run.
        read_write = I2C_SMBUS_READ;
        count = 2;
        messages[0].len = 3;
        buf0[1] = static_cast<uint8_t>(data->word & 0xff);
        buf0[2] = static_cast<uint8_t>(data->word >> 8);
        messages[1].len = 2;
        break;
    case I2C_SMBUS_BLOCK_DATA:
        /* A block read needs I2C_M_RECV_LEN, which the adapter (like the Pi's) does not offer. */
        if (read_write == I2C_SMBUS_READ) {
            return -EOPNOTSUPP;
        }
        if (data->block[0] > I2C_SMBUS_BLOCK_MAX) {
            return -EINVAL;
        }
        // Command, length byte and data: a block of 4 makes 6 bytes.
        messages[0].len = data->block[0] + 2u;
        memcpy(buf0 + 1, data->block, data->block[0] + 1u);
        break;
    case I2C_SMBUS_I2C_BLOCK_DATA:
        if (data->block[0] > I2C_SMBUS_BLOCK_MAX) {
            return -EINVAL;
        }
        if (read_write == I2C_SMBUS_READ) {
            messages[1].len = data->block[0];
        } else {
            // The length byte is not sent here: a block of 4 makes 5 bytes, command included.
            messages[0].len = data->block[0] + 1u;
            memcpy(buf0 + 1, data->block + 1, data->block[0]);
        }
        break;
    default:
        return -EOPNOTSUPP;
    }

    /* A PEC follows the data of the last message: computed here for a write, sent by the slave for a
     * read, over everything on the wire since the first address. Quick and I2C block transfers have none. */
    bool pec = (flags & sim_smbus_pec) != 0 && size != I2C_SMBUS_QUICK && size != I2C_SMBUS_I2C_BLOCK_DATA;
    sim_i2c_message &last = messages[count - 1];
    bool last_reads = (last.flags & I2C_M_RD) != 0;
    uint8_t partial_pec = 0;
    if (pec) {
        if ((messages[0].flags & I2C_M_RD) == 0) {
            if (count == 1) {
                messages[0].buf[messages[0].len] = message_pec(0, messages[0]);
                ++messages[0].len;
            } else {
                // The write half carries no PEC of its own; its checksum seeds the check of the
                // read that follows.
                partial_pec = message_pec(0, messages[0]);
            }
        }
        if (last_reads) {
            ++last.len;
        }
    }

    long result = sim_adapter_transfer(bus, messages, count);
    if (result < 0) {
        return result;
    }
    if (pec && last_reads) {
        // Drops the received PEC from the length, so that the checksum covers only the data before
        // it. On a mismatch the caller's data stays unchanged.
        --last.len;
        if (last.buf[last.len] != message_pec(partial_pec, last)) {
            return -EBADMSG;
        }
    }
    if (read_write == I2C_SMBUS_READ) {
        switch (size) {
        case I2C_SMBUS_BYTE:
            data->byte = buf0[0];
            break;
        case I2C_SMBUS_BYTE_DATA:
            data->byte = buf1[0];
            break;
        case I2C_SMBUS_WORD_DATA:
        case I2C_SMBUS_PROC_CALL:
            data->word = static_cast<uint16_t>(buf1[0] | (buf1[1] << 8));
            break;
        case I2C_SMBUS_I2C_BLOCK_DATA:
            memcpy(data->block + 1, buf1, data->block[0]);
            break;
        default:
            break;
        }
    }
    return 0;
}
