#include "kernel/trace.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include "sys/real_calls.h"

namespace {

int trace_fd = -1;
/* The process each line starts with: all processes of a run write to one trace. A forked child notes its
 * own; an executed program sets its trace up anew. */
pid_t trace_pid = 0;
pthread_mutex_t trace_lock = PTHREAD_MUTEX_INITIALIZER;
char trace_line[sim_trace_line_max + 1];

/* The trace descriptor sits at 1000 or above (or high in a smaller descriptor limit), so that it never
 * takes a number the traced program would otherwise have been given. */
int high_descriptor_floor()
{
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur <= 1000) {
        return static_cast<int>(limit.rlim_cur) * 3 / 4;
    }
    return 1000;
}

size_t append(char *line, size_t size, size_t used, const char *format, ...) __attribute__((format(printf, 4, 5)));

size_t append(char *line, size_t size, size_t used, const char *format, ...)
{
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
    size_t end = used + static_cast<size_t>(n);
    return end < size ? end : size - 1;
}

size_t append_result(char *line, size_t size, size_t used, long result, int error)
{
    if (result >= 0) {
        return append(line, size, used, " -> %ld", result);
    }
    const char *name = strerrorname_np(error);
    if (name != nullptr) {
        return append(line, size, used, " -> %ld %s", result, name);
    }
    return append(line, size, used, " -> %ld E%d", result, error);
}

const char *smbus_size_name(uint32_t size)
{
    static const char *const names[] = {"quick",         "byte",       "byte_data",        "word_data",
                                        "proc_call",     "block_data", "i2c_block_broken", "block_proc_call",
                                        "i2c_block_data"};
    return size < sizeof names / sizeof names[0] ? names[size] : nullptr;
}

size_t append_smbus(char *line, size_t size, size_t used, const struct i2c_smbus_ioctl_data *request)
{
    if (request == nullptr) {
        return append(line, size, used, "I2C_SMBUS -");
    }
    const char *direction = request->read_write == I2C_SMBUS_READ    ? "read"
                            : request->read_write == I2C_SMBUS_WRITE ? "write"
                                                                     : "?";
    used = append(line, size, used, "I2C_SMBUS %s ", direction);
    const char *name = smbus_size_name(request->size);
    used = name != nullptr ? append(line, size, used, "%s", name) : append(line, size, used, "%u", request->size);
    return append(line, size, used, " 0x%02x", request->command);
}

const char *request_name(unsigned int request)
{
    switch (request) {
    case I2C_SLAVE:
        return "I2C_SLAVE";
    case I2C_SLAVE_FORCE:
        return "I2C_SLAVE_FORCE";
    case I2C_TENBIT:
        return "I2C_TENBIT";
    case I2C_PEC:
        return "I2C_PEC";
    case I2C_RETRIES:
        return "I2C_RETRIES";
    case I2C_TIMEOUT:
        return "I2C_TIMEOUT";
    case FIOCLEX:
        return "FIOCLEX";
    case FIONCLEX:
        return "FIONCLEX";
    case FIONBIO:
        return "FIONBIO";
    case FIOASYNC:
        return "FIOASYNC";
    default:
        return nullptr;
    }
}

size_t append_request(char *line, size_t size, size_t used, unsigned int request, unsigned long arg, long result)
{
    switch (request) {
    case I2C_SLAVE:
    case I2C_SLAVE_FORCE:
        return append(line, size, used, "%s 0x%02lx", request_name(request), arg);
    case I2C_TENBIT:
    case I2C_PEC:
    case I2C_RETRIES:
    case I2C_TIMEOUT:
        return append(line, size, used, "%s %lu", request_name(request), arg);
    case I2C_FUNCS:
        if (result != 0) {
            return append(line, size, used, "I2C_FUNCS -");
        }
        return append(line, size, used, "I2C_FUNCS 0x%08lx", *reinterpret_cast<const unsigned long *>(arg));
    case I2C_RDWR:
        if (arg == 0) {
            return append(line, size, used, "I2C_RDWR -");
        }
        return append(line, size, used, "I2C_RDWR %u",
                      reinterpret_cast<const struct i2c_rdwr_ioctl_data *>(arg)->nmsgs);
    case I2C_SMBUS:
        return append_smbus(line, size, used, reinterpret_cast<const struct i2c_smbus_ioctl_data *>(arg));
    default:
        if (request_name(request) != nullptr) {
            return append(line, size, used, "%s 0x%lx", request_name(request), arg);
        }
        return append(line, size, used, "0x%x 0x%lx", request, arg);
    }
}

void emit(size_t length)
{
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

void note_pid()
{
    trace_pid = getpid();
}

size_t pid_prefix()
{
    return static_cast<size_t>(snprintf(trace_line, sizeof trace_line, "%d ", static_cast<int>(trace_pid)));
}

}  // namespace

int sim_trace_open(const char *path)
{
    int fd = sim_real()->open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) {
        return -1;
    }
    int high = sim_real()->fcntl(fd, F_DUPFD_CLOEXEC, high_descriptor_floor());
    int saved = errno;
    sim_real()->close(fd);
    if (high < 0) {
        errno = saved;
        return -1;
    }
    trace_fd = high;
    note_pid();
    pthread_atfork(nullptr, nullptr, note_pid);
    return 0;
}

size_t sim_trace_format_message(char *line, size_t size, bool is_read, uint16_t address, size_t asked,
                                const uint8_t *bytes, size_t shown, long result, int error)
{
    size_t used = is_read ? append(line, size, 0, "read 0x%02x %zu", address, asked)
                          : append(line, size, 0, "write 0x%02x", address);
    for (size_t i = 0; i < shown; ++i) {
        used = append(line, size, used, " %02x", bytes[i]);
    }
    return append_result(line, size, used, result, error);
}

size_t sim_trace_format_ioctl(char *line, size_t size, unsigned int request, unsigned long arg, long result, int error)
{
    size_t used = append_request(line, size, append(line, size, 0, "ioctl "), request, arg, result);
    return append_result(line, size, used, result, error);
}

void sim_trace_message(bool is_read, uint16_t address, size_t asked, const uint8_t *bytes, size_t shown, long result,
                       int error)
{
    if (trace_fd < 0) {
        return;
    }
    pthread_mutex_lock(&trace_lock);
    size_t used = pid_prefix();
    emit(used + sim_trace_format_message(trace_line + used, sizeof trace_line - 1 - used, is_read, address, asked,
                                         bytes, shown, result, error));
    pthread_mutex_unlock(&trace_lock);
}

void sim_trace_ioctl(unsigned int request, unsigned long arg, long result, int error)
{
    if (trace_fd < 0) {
        return;
    }
    pthread_mutex_lock(&trace_lock);
    size_t used = pid_prefix();
    emit(used + sim_trace_format_ioctl(trace_line + used, sizeof trace_line - 1 - used, request, arg, result, error));
    pthread_mutex_unlock(&trace_lock);
}
