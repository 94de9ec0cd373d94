#include "kernel/trace.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "config/sim_options.h"
#include "kernel/trace_descriptor.h"
#include "sys/descriptor_list.h"
#include "sys/real_calls.h"

namespace {

/* Read without the lock by the calls that close and replace descriptors, which leave this number alone. */
std::atomic<int> trace_fd{-1};
/* What trace_fd was opened on: a number that names anything else now (closed behind the simulator's back
 * and handed out again) belongs to the program and is never written to. */
sim_trace_descriptor trace_identity;
/* A pipe or socket, whose reader may go away: writing then raises SIGPIPE, which is the program's. */
bool trace_is_stream = false;
/* Set once, before the program's threads: whether the process traces at all. */
bool tracing = false;
/* This process's writing has failed; its later lines would no longer follow on whole ones. */
bool trace_failed = false;
char trace_path[PATH_MAX];
/* Whether the run has said that its trace lost lines: once for all its processes. */
std::atomic<bool> *trace_warned = nullptr;
std::atomic<bool> warned_alone{false};
/* The process each line starts with: all processes of a run write to one trace. A forked child notes its
 * own; an executed program sets its trace up anew. A child that shares its parent's memory (vfork,
 * posix_spawn) is told apart by it, as it must leave the parent's note of the descriptor alone. */
pid_t trace_pid = 0;
pthread_mutex_t trace_lock = PTHREAD_MUTEX_INITIALIZER;
char trace_line[sim_trace_line_max + 1];

/* In the large-file form, as the launcher's build sees its inode number: the library is built with the
 * C library's own widths, whose 32-bit stat fails on an inode that does not fit. */
bool describe(int fd, struct stat64 *st)
{
    return fd >= 0 && sim_real()->fstat64(fd, st) == 0;
}

bool still_the_trace(int fd)
{
    struct stat64 st;
    return describe(fd, &st) && static_cast<uint64_t>(st.st_dev) == trace_identity.device &&
           static_cast<uint64_t>(st.st_ino) == trace_identity.inode;
}

void adopt(int fd, const struct stat64 &st)
{
    trace_identity.fd = fd;
    trace_identity.device = static_cast<uint64_t>(st.st_dev);
    trace_identity.inode = static_cast<uint64_t>(st.st_ino);
    trace_is_stream = S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode);
    trace_fd.store(fd);
}

/* A descriptor far above the program's that is the trace. */
bool is_moved_trace(int fd, void *)
{
    return fd >= sim_trace_descriptor_floor() && still_the_trace(fd);
}

/* The trace where a program before this one moved it: it put a descriptor of its own on the trace's
 * number (a shell's exec 1000>file), and the trace stepped aside to another number above the program's,
 * which the inherited variable, kept as it was by the shell, does not know. */
bool adopt_moved()
{
    int fd = sim_find_descriptor(is_moved_trace, nullptr);
    struct stat64 st;
    if (fd < 0 || !describe(fd, &st)) {
        return false;
    }
    adopt(fd, st);
    return true;
}

/* The trace by its path, for appending, on a descriptor of this process far above the program's. A FIFO
 * is opened without waiting for a reader (ENXIO when it has none), then written to as a blocking stream. */
int open_by_path()
{
    int fd = sim_real()->open(trace_path, O_WRONLY | O_CREAT | O_APPEND | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0644);
    if (fd < 0) {
        return -1;
    }
    int flags = sim_real()->fcntl(fd, F_GETFL);
    int high = -1;
    struct stat64 st;
    if (flags >= 0 && sim_real()->fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0) {
        high = sim_real()->fcntl(fd, F_DUPFD_CLOEXEC, sim_trace_descriptor_floor());
    }
    int saved = errno;
    sim_real()->close(fd);
    if (high >= 0 && !describe(high, &st)) {
        saved = errno;
        sim_real()->close(high);
        high = -1;
    }
    if (high < 0) {
        errno = saved;
        return -1;
    }
    adopt(high, st);
    return 0;
}

void give_up(int error)
{
    trace_failed = true;
    if (trace_warned->exchange(true)) {
        return;
    }
    char line[PATH_MAX + 160];
    int n =
        snprintf(line, sizeof line, "tarvel-sim: warning: cannot write the trace %s: %s; lines are missing from it\n",
                 trace_path, strerror(error));
    size_t length = n < 0 ? 0 : static_cast<size_t>(n);
    (void)!sim_real()->write(STDERR_FILENO, line, length < sizeof line ? length : sizeof line - 1);
}

/* One line, in as many writes as the file takes it in (one, but for a full pipe or a signal); 0 or the
 * error that stopped it. A descriptor the program made non-blocking (a shared standard output) is waited
 * on rather than cut. */
int write_whole(int fd, const char *p, size_t left)
{
    while (left > 0) {
        ssize_t n = sim_real()->write(fd, p, left);
        if (n > 0) {
            p += n;
            left -= static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            struct pollfd ready = {fd, POLLOUT, 0};
            if (sim_real()->poll(&ready, 1, -1) >= 0 || errno == EINTR) {
                continue;
            }
        }
        return n < 0 ? errno : EIO;
    }
    return 0;
}

/* A write to a pipe whose reader has gone raises SIGPIPE: held back while the trace writes, and taken
 * back when the write raised it, so that the program sees only the SIGPIPEs of its own writes. */
int write_stream(int fd, const char *p, size_t left)
{
    sigset_t pipe_only;
    sigset_t before;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_only, &before);
    sigset_t pending;
    bool was_pending = sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
    int error = write_whole(fd, p, left);
    if (error == EPIPE && !was_pending) {
        struct timespec now = {0, 0};
        while (sigtimedwait(&pipe_only, nullptr, &now) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return error;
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
    if (trace_failed) {
        return;
    }
    int saved = errno;
    int fd = trace_fd.load();
    if (!still_the_trace(fd)) {
        trace_fd.store(-1);
        if (!trace_identity.reopen || open_by_path() != 0) {
            give_up(trace_identity.reopen ? errno : EBADF);
            errno = saved;
            return;
        }
        fd = trace_fd.load();
    }
    trace_line[length] = '\n';
    int error = trace_is_stream ? write_stream(fd, trace_line, length + 1) : write_whole(fd, trace_line, length + 1);
    if (error != 0) {
        give_up(error);
    }
    errno = saved;
}

void note_pid()
{
    trace_pid = getpid();
}

/* The nodes of the run's buses after the first, whose lines name them. */
char bus_names[sim_max_buses][PATH_MAX];

/* The process id, and the node of a bus after the first: the first bus's lines read as a run of one bus's. */
size_t line_prefix(uint8_t bus)
{
    if (bus == 0 || bus >= sim_max_buses) {
        return static_cast<size_t>(snprintf(trace_line, sizeof trace_line, "%d ", static_cast<int>(trace_pid)));
    }
    return static_cast<size_t>(
        snprintf(trace_line, sizeof trace_line, "%d %s ", static_cast<int>(trace_pid), bus_names[bus]));
}

}  // namespace

int sim_trace_setup(const char *path, const char *inherited, std::atomic<bool> *warned)
{
    snprintf(trace_path, sizeof trace_path, "%s", path);
    tracing = true;
    trace_warned = warned != nullptr ? warned : &warned_alone;
    note_pid();
    static pthread_once_t at_fork = PTHREAD_ONCE_INIT;
    pthread_once(&at_fork, [] { pthread_atfork(nullptr, nullptr, note_pid); });
    if (!sim_trace_descriptor_parse(inherited, &trace_identity)) {
        trace_identity.reopen = true;
        return open_by_path();
    }
    struct stat64 st;
    if (still_the_trace(trace_identity.fd) && describe(trace_identity.fd, &st)) {
        adopt(trace_identity.fd, st);
        return 0;
    }
    if (adopt_moved()) {
        return 0;
    }
    /* Closed by a program before it ran this one (a shell's or an interpreter's closing of inherited
     * descriptors that the simulator did not see): the run's file again, or no lines from this process. */
    if (!trace_identity.reopen || open_by_path() != 0) {
        give_up(trace_identity.reopen ? errno : EBADF);
    }
    return 0;
}

int sim_trace_fd(void)
{
    return trace_fd.load(std::memory_order_relaxed);
}

void sim_trace_step_aside(int fd)
{
    if (fd < 0 || fd != trace_fd.load() || getpid() != trace_pid) {
        return;
    }
    pthread_mutex_lock(&trace_lock);
    int keep_on_exec = sim_real()->fcntl(fd, F_GETFD);
    int moved = sim_real()->fcntl(fd, keep_on_exec >= 0 && (keep_on_exec & FD_CLOEXEC) == 0 ? F_DUPFD : F_DUPFD_CLOEXEC,
                                  sim_trace_descriptor_floor());
    trace_identity.fd = moved;
    trace_fd.store(moved);
    if (moved >= 0) {
        sim_real()->close(fd);
    }
    pthread_mutex_unlock(&trace_lock);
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

void sim_trace_buses(const char *const *names, size_t count)
{
    for (size_t i = 1; i < count && i < sim_max_buses; ++i) {
        snprintf(bus_names[i], sizeof bus_names[i], "%s", names[i]);
    }
}

void sim_trace_message(uint8_t bus, bool is_read, uint16_t address, size_t asked, const uint8_t *bytes, size_t shown,
                       long result, int error)
{
    if (!tracing) {
        return;
    }
    pthread_mutex_lock(&trace_lock);
    size_t used = line_prefix(bus);
    emit(used + sim_trace_format_message(trace_line + used, sizeof trace_line - 1 - used, is_read, address, asked,
                                         bytes, shown, result, error));
    pthread_mutex_unlock(&trace_lock);
}

void sim_trace_ioctl(uint8_t bus, unsigned int request, unsigned long arg, long result, int error)
{
    if (!tracing) {
        return;
    }
    pthread_mutex_lock(&trace_lock);
    size_t used = line_prefix(bus);
    emit(used + sim_trace_format_ioctl(trace_line + used, sizeof trace_line - 1 - used, request, arg, result, error));
    pthread_mutex_unlock(&trace_lock);
}
