#include "kernel/trace_descriptor.h"

#include <inttypes.h>
#include <stdio.h>
#include <sys/resource.h>

int sim_trace_descriptor_floor(void)
{
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur <= 1000) {
        return static_cast<int>(limit.rlim_cur) * 3 / 4;
    }
    return 1000;
}

void sim_trace_descriptor_format(const sim_trace_descriptor *d, char *text, size_t size)
{
    snprintf(text, size, "%d %" PRIu64 " %" PRIu64 " %d", d->fd, d->device, d->inode, d->reopen ? 1 : 0);
}

bool sim_trace_descriptor_parse(const char *text, sim_trace_descriptor *d)
{
    int reopen = 0;
    int end = 0;
    if (text == nullptr ||
        sscanf(text, "%d %" SCNu64 " %" SCNu64 " %d%n", &d->fd, &d->device, &d->inode, &reopen, &end) != 4 ||
        text[end] != '\0' || d->fd < 0 || (reopen != 0 && reopen != 1)) {
        return false;
    }
    d->reopen = reopen == 1;
    return true;
}
