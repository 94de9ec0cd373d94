#include "kernel/trace_descriptor.h"

#include <inttypes.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>

#include <charconv>
#include <system_error>

int sim_trace_descriptor_floor(void)
{
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur <= 1000) {
        return static_cast<int>(limit.rlim_cur) * 3 / 4;
    }
    return 1000;
}

namespace {

/* One number of the value and the blank after it, or the end after the last. Not sscanf, which glibc 2.38
 * and later bind to a version of their own, newer than the C library that the wheels ask for. */
template <typename T>
bool take(const char *&p, const char *end, T *value, bool last)
{
    std::from_chars_result parsed = std::from_chars(p, end, *value);
    if (parsed.ec != std::errc() || parsed.ptr == p) {
        return false;
    }
    p = parsed.ptr;
    if (last) {
        return p == end;
    }
    if (p == end || *p != ' ') {
        return false;
    }
    ++p;
    return true;
}

}  // namespace

void sim_trace_descriptor_format(const sim_trace_descriptor *d, char *text, size_t size)
{
    snprintf(text, size, "%d %" PRIu64 " %" PRIu64 " %d", d->fd, d->device, d->inode, d->reopen ? 1 : 0);
}

bool sim_trace_descriptor_parse(const char *text, sim_trace_descriptor *d)
{
    if (text == nullptr) {
        return false;
    }
    const char *p = text;
    const char *end = text + strlen(text);
    int reopen = 0;
    if (!take(p, end, &d->fd, false) || !take(p, end, &d->device, false) || !take(p, end, &d->inode, false) ||
        !take(p, end, &reopen, true) || d->fd < 0 || (reopen != 0 && reopen != 1)) {
        return false;
    }
    d->reopen = reopen == 1;
    return true;
}
