/* The sensor library's register read, register write and wait over the Linux I2C character device; the
 * console's identity check reads the chip through the same register read. */
#include "transport.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "wiringPi.h"

int linux_device_handle = 0;

namespace {

/* bme68x_set_regs sends at most ten (address, value) pairs in one message. */
constexpr uint32_t zelk_write_max_message = 20;

/* The sensor procedure's own report follows and names the same error, but glibc's perror may change errno
 * (it tries to fdopen a copy of stderr, which fails with EINVAL on a write-only pipe). A transfer that came
 * back short set no errno at all, so it is named an I/O error rather than whatever error came before. */
void report(const char *step, ssize_t transferred)
{
    if (transferred >= 0) {
        errno = EIO;
    }
    int error = errno;
    perror(step);
    errno = error;
}

}  // namespace

/* Two separate messages, the address write and the data read; no repeated start (i2c-dev read/write). */
int8_t zelk_register_read(int handle, uint8_t regAddr, uint8_t *regData, uint32_t len, const char *address_step,
                          const char *data_step)
{
    int8_t rslt = 0;
    ssize_t written = write(handle, &regAddr, 1);
    if (written != 1) {
        report(address_step, written);
        rslt = -1;
    }
    ssize_t got = read(handle, regData, len);
    if (got != static_cast<ssize_t>(len)) {
        report(data_step, got);
        rslt = -1;
    }
    return rslt;
}

extern "C" int8_t zelk_read(uint8_t regAddr, uint8_t *regData, uint32_t len, void *)
{
    return zelk_register_read(linux_device_handle, regAddr, regData, len, "zelk_read register", "zelk_read data");
}

/* One message: the first register's address, then the caller's bytes (value, address, value, ...). */
extern "C" int8_t zelk_write(uint8_t regAddr, const uint8_t *regData, uint32_t len, void *)
{
    if (len > zelk_write_max_message - 1) {
        errno = EMSGSIZE;
        report("zelk_write", -1);
        return -1;
    }
    uint8_t reg[zelk_write_max_message];
    reg[0] = regAddr;
    if (len > 0) {
        memcpy(reg + 1, regData, len);
    }
    int8_t rslt = 0;
    ssize_t written = write(linux_device_handle, reg, len + 1);
    if (written != static_cast<ssize_t>(len + 1)) {
        report("zelk_write", written);
        rslt = -1;
    }
    return rslt;
}

extern "C" void zelk_delay_us(uint32_t duration_us, void *)
{
    delayMicroseconds(duration_us);
}
