#include "kernel/adapter.h"

#include <errno.h>

#include "kernel/bus.h"

long sim_adapter_message(const sim_i2c_message &m)
{
    if ((m.flags & I2C_M_TEN) != 0) {
        return -EOPNOTSUPP;
    }
    return (m.flags & I2C_M_RD) != 0 ? sim_bus_read(m.address, m.buf, m.len) : sim_bus_write(m.address, m.buf, m.len);
}

long sim_adapter_transfer(const sim_i2c_message *messages, size_t count)
{
    for (size_t i = 0; i < count; ++i) {
        long result = sim_adapter_message(messages[i]);
        if (result < 0) {
            return result;
        }
        if (static_cast<size_t>(result) != messages[i].len) {
            return -EIO;
        }
    }
    return static_cast<long>(count);
}
