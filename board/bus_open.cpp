/* Opening the sensor's I2C character device and selecting its slave address. */
#include "bus_open.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

bool is_node(const zelk_bus *bus)
{
    return zelk_own_descriptor_is(&bus->node, bus->fd);
}

}  // namespace

zelk_failure zelk_node_open(int *handle, const char *path, const char *step)
{
    *handle = open(path, O_RDWR | O_CLOEXEC);
    if (*handle < 0) {
        return zelk_fail_errno(step, errno);
    }
    return zelk_ok;
}

zelk_failure zelk_node_select(int handle, unsigned long address, const char *step)
{
    if (ioctl(handle, I2C_SLAVE, address) < 0) {
        return zelk_fail_errno(step, errno);
    }
    return zelk_ok;
}

void zelk_bus_note_node(zelk_bus *bus, const char *path)
{
    zelk_own_descriptor_note(&bus->node, bus->fd);
    // A fresh open has no slave selected on it yet, whatever address the previous descriptor had.
    bus->address_known = false;
    zelk_bus_lock_path(&bus->lock, path);
}

void zelk_bus_note_address(zelk_bus *bus, unsigned long address)
{
    bus->address = address;
    bus->address_known = true;
    zelk_bus_lock_address(&bus->lock, address);
}

zelk_failure zelk_bus_open(zelk_bus *bus, const char *path, const char *open_step, unsigned long address,
                           const char *select_step)
{
    if (is_node(bus)) {
        close(bus->fd);
    }
    // Cleared before the open, so that a failed one leaves no trace of the old descriptor:
    // zelk_bus_close then has no node to close, and zelk_bus_check none to restore.
    bus->node.known = false;
    bus->address_known = false;
    zelk_failure failure = zelk_node_open(&bus->fd, path, open_step);
    if (!failure.ok()) {
        zelk_bus_lock_path(&bus->lock, nullptr);
        return failure;
    }
    zelk_bus_note_node(bus, path);
    failure = zelk_node_select(bus->fd, address, select_step);
    // When the selection fails, the node stays open and noted but address_known stays false, so a
    // zelk_bus_check that has to open it again selects nothing.
    if (failure.ok()) {
        zelk_bus_note_address(bus, address);
    }
    return failure;
}

zelk_failure zelk_bus_check(zelk_bus *bus, const char *step)
{
    // A bus with no node noted, or with no path to open again, passes as it is.
    if (!bus->node.known || !bus->lock.path_known || is_node(bus)) {
        return zelk_ok;
    }
    int fd;
    zelk_failure failure = zelk_node_open(&fd, bus->lock.path, step);
    if (!failure.ok()) {
        return failure;
    }
    // Noted directly, not through zelk_bus_note_node: that would clear address_known, which the
    // next test needs in order to select the address again.
    zelk_own_descriptor_note(&bus->node, fd);
    bus->fd = fd;
    if (bus->address_known) {
        failure = zelk_node_select(fd, bus->address, step);
    }
    return failure;
}

void zelk_bus_close(zelk_bus *bus)
{
    if (is_node(bus)) {
        close(bus->fd);
    }
    bus->fd = -1;
    // With known false, is_node answers false, so closing again closes no node descriptor.
    bus->node.known = false;
    bus->address_known = false;
    zelk_bus_lock_close(&bus->lock);
}
