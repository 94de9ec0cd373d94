#include "sys/descriptor_list.h"

#include <dirent.h>
#include <fcntl.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <charconv>
#include <system_error>

#include "sys/real_calls.h"

int sim_find_descriptor(bool (*match)(int fd, void *context), void *context)
{
    int dir = sim_real()->open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) {
        return -1;
    }
    alignas(8) char buffer[4096];
    long n;
    int found = -1;
    while (found < 0 && (n = syscall(SYS_getdents64, dir, buffer, sizeof buffer)) > 0) {
        for (long at = 0; at < n && found < 0;) {
            const auto *entry = reinterpret_cast<const struct dirent64 *>(buffer + at);
            at += entry->d_reclen;
            /* Not strtol, which glibc 2.38 and later bind to a version of their own, newer than the C
             * library that the wheels ask for. */
            const char *name_end = entry->d_name + strlen(entry->d_name);
            int fd = -1;
            std::from_chars_result parsed = std::from_chars(entry->d_name, name_end, fd);
            if (parsed.ec == std::errc() && parsed.ptr == name_end && fd != dir && fd >= 0 && match(fd, context)) {
                found = fd;
            }
        }
    }
    sim_real()->close(dir);
    return found;
}
