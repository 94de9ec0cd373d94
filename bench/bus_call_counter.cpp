/*
 * Both wrappers add one to a never-reset total when the descriptor is the bus, then forward the
 * call unchanged.
 */
#include "bus_call_counter.h"

#include <unistd.h>

#include "transport.h"

extern "C" {
// With --wrap, calling plain read or write here would re-enter the wrappers.
ssize_t __real_read(int fd, void *buf, size_t count);
ssize_t __real_write(int fd, const void *buf, size_t count);
}

namespace {

unsigned long bus_calls = 0;

void count(int fd)
{
    if (fd == linux_device_handle) {
        ++bus_calls;
    }
}

}  // namespace

unsigned long bench_bus_calls()
{
    return bus_calls;
}

extern "C" ssize_t __wrap_read(int fd, void *buf, size_t count_)
{
    count(fd);
    return __real_read(fd, buf, count_);
}

extern "C" ssize_t __wrap_write(int fd, const void *buf, size_t count_)
{
    // Counted before the outcome is known, so a failed write counts too.
    count(fd);
    return __real_write(fd, buf, count_);
}
