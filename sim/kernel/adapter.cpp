/*
 * Routes each I2C message to the bus as a read or write and traces its outcome; combined transfers
 * reuse that single-message path.
 */
#include "kernel/adapter.h"

#include <errno.h>

#include "kernel/bus.h"
#include "kernel/trace.h"

long sim_adapter_message(uint8_t bus, const sim_i2c_message &m)
{
    // Refused before the bus is touched, so such a message leaves no trace line.
    if ((m.flags & I2C_M_TEN) != 0) {
        return -EOPNOTSUPP;
    }
    bool is_read = (m.flags & I2C_M_RD) != 0;
    long result = is_read ? sim_bus_read(bus, m.address, m.buf, m.len) : sim_bus_write(bus, m.address, m.buf, m.len);
    /* A read shows the bytes it delivered, a write those it carried. */
    size_t shown = !is_read ? m.len : result > 0 ? static_cast<size_t>(result) : 0;
    // A failure of -EIO is traced as result -1 with errno 5.
    sim_trace_message(bus, is_read, m.address, m.len, m.buf, shown, result < 0 ? -1 : result,
                      result < 0 ? static_cast<int>(-result) : 0);
    return result;
}

long sim_adapter_transfer(uint8_t bus, const sim_i2c_message *messages, size_t count)
{
    for (size_t i = 0; i < count; ++i) {
        long result = sim_adapter_message(bus, messages[i]);
        if (result < 0) {
            return result;
        }
        // A read of 8 bytes that delivers 5 stops here, though its trace line shows 5, not an
        // error.
        if (static_cast<size_t>(result) != messages[i].len) {
            return -EIO;
        }
    }
    return static_cast<long>(count);
}
