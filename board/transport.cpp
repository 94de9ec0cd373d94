/* The sensor library's register read, register write and wait over the Linux I2C character device; the
 * console's identity check reads the chip through the same register read. */
#include "transport.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "wiringPi.h"

zelk_bus linux_device_bus = zelk_bus_initial();
int &linux_device_handle = linux_device_bus.fd;

namespace {

/* bme68x_set_regs sends at most ten (address, value) pairs in one message. */
constexpr uint32_t zelk_write_max_message = 20;

/* A transfer that came back short set no errno at all, so it is named an I/O error rather than whatever
 * error came before. The errno stays as the transfer left it: the step's own report names it again. */
void note(zelk_transfer_notes *notes, const char *step, ssize_t transferred)
{
    if (transferred >= 0) {
        errno = EIO;
    }
    if (notes != nullptr && notes->count < zelk_transfer_notes::capacity) {
        notes->note[notes->count].step = step;
        notes->note[notes->count].error = errno;
        notes->count++;
    }
}

int8_t bus_write(zelk_bus *bus, uint8_t regAddr, const uint8_t *regData, uint32_t len)
{
    if (len > zelk_write_max_message - 1) {
        errno = EMSGSIZE;
        note(&bus->notes, "zelk_write", -1);
        return -1;
    }
    uint8_t reg[zelk_write_max_message];
    reg[0] = regAddr;
    if (len > 0) {
        memcpy(reg + 1, regData, len);
    }
    ssize_t written = write(bus->fd, reg, len + 1);
    if (written != static_cast<ssize_t>(len + 1)) {
        note(&bus->notes, "zelk_write", written);
        return -1;
    }
    return 0;
}

int8_t bus_read(zelk_bus *bus, uint8_t regAddr, uint8_t *regData, uint32_t len)
{
    int8_t rslt =
        zelk_register_read(bus->fd, regAddr, regData, len, "zelk_read register", "zelk_read data", &bus->notes);
    if (rslt == 0 && bus->read_tap != nullptr) {
        bus->read_tap(bus->tap_context, regAddr, regData, len);
    }
    return rslt;
}

}  // namespace

/* Two separate messages, the address write and the data read; no repeated start (i2c-dev read/write). */
int8_t zelk_register_read(int fd, uint8_t regAddr, uint8_t *regData, uint32_t len, const char *address_step,
                          const char *data_step, zelk_transfer_notes *notes)
{
    int8_t rslt = 0;
    ssize_t written = write(fd, &regAddr, 1);
    if (written != 1) {
        note(notes, address_step, written);
        rslt = -1;
    }
    ssize_t got = read(fd, regData, len);
    if (got != static_cast<ssize_t>(len)) {
        note(notes, data_step, got);
        rslt = -1;
    }
    return rslt;
}

void zelk_note_text(const zelk_transfer_notes *notes, int i, char *text, size_t size)
{
    snprintf(text, size, "%s: %s", notes->note[i].step, strerror(notes->note[i].error));
}

void zelk_report(FILE *stream, const zelk_transfer_notes *notes, const zelk_failure *failure)
{
    char line[2 * PATH_MAX];
    for (int i = 0; notes != nullptr && i < notes->count; ++i) {
        zelk_note_text(notes, i, line, sizeof line);
        fprintf(stream, "%s\n", line);
    }
    if (failure != nullptr) {
        zelk_failure_text(failure, line, sizeof line);
        fprintf(stream, "%s\n", line);
    }
}

extern "C" int8_t zelk_read(uint8_t regAddr, uint8_t *regData, uint32_t len, void *)
{
    return bus_read(&linux_device_bus, regAddr, regData, len);
}

/* One message: the first register's address, then the caller's bytes (value, address, value, ...). */
extern "C" int8_t zelk_write(uint8_t regAddr, const uint8_t *regData, uint32_t len, void *)
{
    return bus_write(&linux_device_bus, regAddr, regData, len);
}

extern "C" void zelk_delay_us(uint32_t duration_us, void *)
{
    delayMicroseconds(duration_us);
}

extern "C" int8_t zelk_bus_read(uint8_t regAddr, uint8_t *regData, uint32_t len, void *intf_ptr)
{
    return bus_read(static_cast<zelk_bus *>(intf_ptr), regAddr, regData, len);
}

extern "C" int8_t zelk_bus_write(uint8_t regAddr, const uint8_t *regData, uint32_t len, void *intf_ptr)
{
    return bus_write(static_cast<zelk_bus *>(intf_ptr), regAddr, regData, len);
}
