/*
 * Writes one line of text per message or ioctl, with its result, to a trace file opened for
 * appending. sim_trace_open must succeed first; until then trace_fd is negative and the trace
 * calls return at once. After that they format into the shared trace_line and write it out under
 * trace_lock, so threads do not overwrite each other's line.
 */
#include "trace.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>

#include "real_calls.h"

namespace {

int trace_fd = -1;
pthread_mutex_t trace_lock = PTHREAD_MUTEX_INITIALIZER;
char trace_line[sim_trace_line_max + 1];

/* The trace descriptor sits at 1000 or above (or high in a smaller descriptor limit), so that it never
 * takes a number the traced program would otherwise have been given. */
int high_descriptor_floor() {
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur <= 1000) {
        // A limit of 256 gives 192, which leaves room above for the descriptor. A limit of 1000 is
        // included because its highest descriptor is 999.
        return static_cast<int>(limit.rlim_cur) * 3 / 4;
    }
    return 1000;
}

size_t append(char *line, size_t size, size_t used, const char *format, ...)
    __attribute__((format(printf, 4, 5)));

size_t append(char *line, size_t size, size_t used, const char *format, ...) {
    if (used >= size) {
        return used;
    }
    va_list args;
    va_start(args, format);
    int n = vsnprintf(line + used, size - used, format, args);
    va_end(args);
    if (n < 0) {
        return used;
    }
    // vsnprintf returns the length the whole text needed. With size 10, used 7 and 5 characters,
    // end is 12, so the result is 9, the place of the null; later appends then add nothing.
    size_t end = used + static_cast<size_t>(n);
    return end < size ? end : size - 1;
}

size_t append_result(char *line, size_t size, size_t used, long result, int error) {
    if (result >= 0) {
        return append(line, size, used, " -> %ld", result);
    }
    const char *name = strerrorname_np(error);
    if (name != nullptr) {
        return append(line, size, used, " -> %ld %s", result, name);
    }
    return append(line, size, used, " -> %ld E%d", result, error);
}

// Needs trace_lock held and length inside trace_line: the newline replaces the null that ended the
// text. A short write goes on from where it stopped.
void emit(size_t length) {
    trace_line[length] = '\n';
    const char *p = trace_line;
    size_t left = length + 1;
    while (left > 0) {
        ssize_t n = sim_real()->write(trace_fd, p, left);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
}

}  // namespace

int sim_trace_open(const char *path) {
    int fd = sim_real()->open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) {
        return -1;
    }
    // A duplicate does not inherit close-on-exec, so it is asked for again here.
    int high = fcntl(fd, F_DUPFD_CLOEXEC, high_descriptor_floor());
    // close may overwrite errno, and the caller needs the error of the duplication.
    int saved = errno;
    sim_real()->close(fd);
    if (high < 0) {
        errno = saved;
        return -1;
    }
    trace_fd = high;
    return 0;
}

// A two-byte read from 0x50 gives "read 0x50 2 01 02 -> 2". A write shows no count, and text past
// size - 1 characters is cut.
size_t sim_trace_format_message(char *line, size_t size, bool is_read, uint16_t address, size_t asked,
                                const uint8_t *bytes, size_t shown, long result, int error) {
    size_t used = is_read ? append(line, size, 0, "read 0x%02x %zu", address, asked)
                          : append(line, size, 0, "write 0x%02x", address);
    for (size_t i = 0; i < shown; ++i) {
        used = append(line, size, used, " %02x", bytes[i]);
    }
    return append_result(line, size, used, result, error);
}

size_t sim_trace_format_ioctl(char *line, size_t size, const char *args, long result, int error) {
    size_t used = append(line, size, 0, "ioctl %s", args);
    return append_result(line, size, used, result, error);
}

void sim_trace_message(bool is_read, uint16_t address, size_t asked, const uint8_t *bytes, size_t shown,
                       long result, int error) {
    if (trace_fd < 0) {
        return;
    }
    pthread_mutex_lock(&trace_lock);
    emit(sim_trace_format_message(trace_line, sizeof trace_line - 1, is_read, address, asked, bytes, shown,
                                  result, error));
    pthread_mutex_unlock(&trace_lock);
}

void sim_trace_ioctl(const char *args, long result, int error) {
    if (trace_fd < 0) {
        return;
    }
    pthread_mutex_lock(&trace_lock);
    emit(sim_trace_format_ioctl(trace_line, sizeof trace_line - 1, args, result, error));
    pthread_mutex_unlock(&trace_lock);
}
