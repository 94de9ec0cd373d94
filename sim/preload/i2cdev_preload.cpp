/* The file calls of the C library, taken over for the simulated device node only: an open of that path
 * gives a simulated descriptor; read, write and ioctl on it go to the emulated driver; close, the copies
 * (dup, dup2, dup3, F_DUPFD) and fstat follow it as the kernel would, and the locks (flock, fcntl's) pass
 * to the kernel, which keeps them on the file behind it. Every other path and descriptor passes straight
 * through. */
#include <fcntl.h>
#include <stdarg.h>
#include <stdint.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "clock/replies.h"
#include "clock/virtual_clock.h"
#include "kernel/descriptors.h"
#include "kernel/i2cdev.h"
#include "kernel/trace.h"
#include "preload/entry_points.h"
#include "preload/preload_setup.h"
#include "run/run.h"
#include "sys/real_calls.h"

// Every taken-over call here runs sim_preload_ready first, then lets the simulator decide whether
// the call is its own. The opens ask by path; most of the others offer the descriptor to a
// function that returns true and fills result when it has answered, and otherwise the real call
// gets the same arguments. The fstat family runs the real call first and then overwrites what it
// reported. The closing calls also step around the descriptors of the run and the trace, which
// have to outlive a program's clean-up.
extern "C" [[noreturn]] void __chk_fail(void);

namespace {

// Tells whether an open with these flags carries a third argument. Reading one that the caller did
// not pass is undefined, so the variadic opens ask this first.
bool takes_mode(int flags)
{
    // O_TMPFILE shares a bit with O_DIRECTORY, so all of its bits are compared: a plain
    // O_DIRECTORY open must not count as one that takes a mode.
    return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
}

}  // namespace

// A macro rather than a function, as va_start works only inside the variadic function itself. It
// declares mode in the caller's scope, and mode stays 0 when the flags call for none.
#define SIM_MODE_ARGUMENT(flags)                                                                                       \
    mode_t mode = 0;                                                                                                   \
    if (takes_mode(flags)) {                                                                                           \
        va_list args;                                                                                                  \
        va_start(args, flags);                                                                                         \
        mode = va_arg(args, mode_t);                                                                                   \
        va_end(args);                                                                                                  \
    }

SIM_EXPORT int open(const char *path, int flags, ...)
{
    sim_preload_ready();
    const int bus = sim_i2cdev_node(AT_FDCWD, path);
    if (bus >= 0) {
        return sim_i2cdev_open(bus, flags);
    }
    SIM_MODE_ARGUMENT(flags)
    return sim_descriptor_fresh(sim_real()->open(path, flags, mode));
}

SIM_EXPORT int open64(const char *path, int flags, ...)
{
    sim_preload_ready();
    const int bus = sim_i2cdev_node(AT_FDCWD, path);
    if (bus >= 0) {
        return sim_i2cdev_open(bus, flags);
    }
    SIM_MODE_ARGUMENT(flags)
    return sim_descriptor_fresh(sim_real()->open64(path, flags, mode));
}

SIM_EXPORT int openat(int dirfd, const char *path, int flags, ...)
{
    sim_preload_ready();
    const int bus = sim_i2cdev_node(dirfd, path);
    if (bus >= 0) {
        return sim_i2cdev_open(bus, flags);
    }
    SIM_MODE_ARGUMENT(flags)
    return sim_descriptor_fresh(sim_real()->openat(dirfd, path, flags, mode));
}

SIM_EXPORT int openat64(int dirfd, const char *path, int flags, ...)
{
    sim_preload_ready();
    const int bus = sim_i2cdev_node(dirfd, path);
    if (bus >= 0) {
        return sim_i2cdev_open(bus, flags);
    }
    SIM_MODE_ARGUMENT(flags)
    return sim_descriptor_fresh(sim_real()->openat64(dirfd, path, flags, mode));
}

SIM_EXPORT int __open_2(const char *path, int flags)
{
    sim_preload_ready();
    const int bus = sim_i2cdev_node(AT_FDCWD, path);
    return bus >= 0 ? sim_i2cdev_open(bus, flags) : sim_descriptor_fresh(sim_real()->open_2(path, flags));
}

SIM_EXPORT int __open64_2(const char *path, int flags)
{
    sim_preload_ready();
    const int bus = sim_i2cdev_node(AT_FDCWD, path);
    return bus >= 0 ? sim_i2cdev_open(bus, flags) : sim_descriptor_fresh(sim_real()->open64_2(path, flags));
}

SIM_EXPORT int __openat_2(int dirfd, const char *path, int flags)
{
    sim_preload_ready();
    const int bus = sim_i2cdev_node(dirfd, path);
    return bus >= 0 ? sim_i2cdev_open(bus, flags) : sim_descriptor_fresh(sim_real()->openat_2(dirfd, path, flags));
}

SIM_EXPORT int __openat64_2(int dirfd, const char *path, int flags)
{
    sim_preload_ready();
    const int bus = sim_i2cdev_node(dirfd, path);
    return bus >= 0 ? sim_i2cdev_open(bus, flags) : sim_descriptor_fresh(sim_real()->openat64_2(dirfd, path, flags));
}

SIM_EXPORT int close(int fd)
{
    sim_preload_ready();
    if (fd >= 0 && (fd == sim_run_fd() || fd == sim_run_file_fd() || fd == sim_trace_fd())) {
        return 0;
    }
    int result;
    if (sim_clock_is_virtual()) {
        sim_clock_closed(fd);
    }
    return sim_descriptor_close(fd, &result) ? result : sim_real()->close(fd);
}

namespace {

/* The simulator's own descriptors, the run's (the one its children inherit, and the one the node's opens
 * open again, where that is another) and the trace's, in ascending order: a program closing every
 * descriptor it did not open (an interpreter's close_fds before it runs a child) closes all but these, so
 * that the programs it starts still reach the run and its trace. */
size_t own_descriptors(unsigned int kept[3])
{
    size_t count = 0;
    for (int fd : {sim_run_fd(), sim_run_file_fd(), sim_trace_fd()}) {
        if (fd < 0 || std::find(kept, kept + count, static_cast<unsigned int>(fd)) != kept + count) {
            continue;
        }
        kept[count++] = static_cast<unsigned int>(fd);
    }
    std::sort(kept, kept + count);
    return count;
}

// Closes one stretch that holds no descriptor to be kept; the callers have to split the range
// before they come here.
int close_range_of(unsigned int first, unsigned int last, int flags)
{
    int result;
    return sim_descriptor_close_range(first, last, flags, &result) ? result
                                                                   : sim_real()->close_range(first, last, flags);
}

}  // namespace

SIM_EXPORT int close_range(unsigned int first, unsigned int last, int flags)
{
    sim_preload_ready();
    unsigned int kept[3];
    size_t count = own_descriptors(kept);
    if (first > last) {
        return close_range_of(first, last, flags);
    }
    int status = 0;
    unsigned int from = first;
    for (size_t i = 0; i < count; ++i) {
        if (kept[i] < from || kept[i] > last) {
            continue;
        }
        int result = kept[i] > from ? close_range_of(from, kept[i] - 1, flags) : 0;
        status = status != 0 ? status : result;
        from = kept[i] + 1;
    }
    if (from <= last && from != 0) {
        int result = close_range_of(from, last, flags);
        status = status != 0 ? status : result;
    }
    return status;
}

SIM_EXPORT void closefrom(int lowest)
{
    sim_preload_ready();
    unsigned int kept[3];
    size_t count = own_descriptors(kept);
    for (size_t i = 0; i < count; ++i) {
        unsigned int from = lowest < 0 ? 0 : static_cast<unsigned int>(lowest);
        if (kept[i] < from) {
            continue;
        }
        if (kept[i] > from) {
            close_range_of(from, kept[i] - 1, 0);
        }
        lowest = static_cast<int>(kept[i]) + 1;
    }
    if (!sim_descriptor_closefrom(lowest)) {
        sim_real()->closefrom(lowest);
    }
}

namespace {

/* new_fd is about to be made a copy of another descriptor: where it is the trace's or the run's, that
 * moves to another number first, so that the program's file is the program's and the simulator's go on. */
void step_aside(int new_fd)
{
    sim_trace_step_aside(new_fd);
    if (new_fd >= 0 && (new_fd == sim_run_fd() || new_fd == sim_run_file_fd())) {
        sim_descriptors_lock();
        if (sim_run_step_aside(new_fd)) {
            sim_descriptors_move_node_file(sim_run_file_fd());
        }
        sim_descriptors_unlock();
    }
}

}  // namespace

SIM_EXPORT int dup(int fd)
{
    sim_preload_ready();
    int result;
    return sim_descriptor_dup(fd, &result) ? result : sim_real()->dup(fd);
}

SIM_EXPORT int dup2(int old_fd, int new_fd)
{
    sim_preload_ready();
    if (old_fd != new_fd) {
        step_aside(new_fd);
    }
    int result;
    return sim_descriptor_dup2(old_fd, new_fd, &result) ? result : sim_real()->dup2(old_fd, new_fd);
}

SIM_EXPORT int dup3(int old_fd, int new_fd, int flags)
{
    sim_preload_ready();
    if (old_fd != new_fd) {
        step_aside(new_fd);
    }
    int result;
    return sim_descriptor_dup3(old_fd, new_fd, flags, &result) ? result : sim_real()->dup3(old_fd, new_fd, flags);
}

namespace {

/* fcntl's third argument is an int or a pointer, as the command says; the C library reads it as a pointer. */
void *fcntl_argument(va_list args)
{
    return va_arg(args, void *);
}

}  // namespace

SIM_EXPORT int fcntl(int fd, int command, ...)
{
    sim_preload_ready();
    va_list args;
    va_start(args, command);
    void *arg = fcntl_argument(args);
    va_end(args);
    int result;
    if (sim_descriptor_fcntl(fd, command, arg, &result) ||
        sim_descriptor_record_lock(fd, command, arg, &result, [&] { return sim_real()->fcntl(fd, command, arg); })) {
        return result;
    }
    return sim_real()->fcntl(fd, command, arg);
}

SIM_EXPORT int fcntl64(int fd, int command, ...)
{
    sim_preload_ready();
    va_list args;
    va_start(args, command);
    void *arg = fcntl_argument(args);
    va_end(args);
    int result;
    if (sim_descriptor_fcntl(fd, command, arg, &result) ||
        sim_descriptor_record_lock(fd, command, arg, &result, [&] { return sim_real()->fcntl64(fd, command, arg); })) {
        return result;
    }
    return sim_real()->fcntl64(fd, command, arg);
}

SIM_EXPORT int lockf(int fd, int command, off_t length)
{
    sim_preload_ready();
    int result;
    return sim_descriptor_lockf(fd, command, length, &result) ? result : sim_real()->lockf(fd, command, length);
}

SIM_EXPORT int lockf64(int fd, int command, off64_t length)
{
    sim_preload_ready();
    int result;
    return sim_descriptor_lockf(fd, command, length, &result) ? result : sim_real()->lockf64(fd, command, length);
}

// The real call runs first and fills the whole structure; sim_described then replaces the fields
// that would give a simulated descriptor away, and only after a success.
SIM_EXPORT int fstat(int fd, struct stat *st)
{
    sim_preload_ready();
    return sim_described(fd, st, sim_real()->fstat(fd, st));
}

SIM_EXPORT int fstat64(int fd, struct stat64 *st)
{
    sim_preload_ready();
    return sim_described(fd, st, sim_real()->fstat64(fd, st));
}

SIM_EXPORT int fstatat(int dirfd, const char *path, struct stat *st, int flags)
{
    sim_preload_ready();
    int result = sim_real()->fstatat(dirfd, path, st, flags);
    // Only a call on the descriptor itself is rewritten, and dirfd is then that descriptor. For
    // any other path dirfd is just a starting directory, so the result stands.
    return sim_names_descriptor(path, flags) ? sim_described(dirfd, st, result) : result;
}

SIM_EXPORT int fstatat64(int dirfd, const char *path, struct stat64 *st, int flags)
{
    sim_preload_ready();
    int result = sim_real()->fstatat64(dirfd, path, st, flags);
    return sim_names_descriptor(path, flags) ? sim_described(dirfd, st, result) : result;
}

namespace {

/* What a program reads may be the answer that a send awaited (clock/replies.h). */
ssize_t answered(int fd, ssize_t result)
{
    if (result >= 0 && sim_clock_is_virtual()) {
        sim_clock_received(fd, static_cast<uint64_t>(result));
    }
    return result;
}

}  // namespace

SIM_EXPORT ssize_t read(int fd, void *buf, size_t count)
{
    sim_preload_ready();
    ssize_t result;
    return sim_i2cdev_read(fd, buf, count, &result) ? result : answered(fd, sim_real()->read(fd, buf, count));
}

SIM_EXPORT ssize_t __read_chk(int fd, void *buf, size_t count, size_t buf_size)
{
    sim_preload_ready();
    if (count > buf_size) {
        __chk_fail();
    }
    ssize_t result;
    return sim_i2cdev_read(fd, buf, count, &result) ? result
                                                    : answered(fd, sim_real()->read_chk(fd, buf, count, buf_size));
}

SIM_EXPORT ssize_t write(int fd, const void *buf, size_t count)
{
    sim_preload_ready();
    ssize_t result;
    return sim_i2cdev_write(fd, buf, count, &result) ? result : sim_real()->write(fd, buf, count);
}

// The argument may be a number or a pointer, depending on the request; on Linux an unsigned long
// holds either.
SIM_EXPORT int ioctl(int fd, unsigned long request, ...)
{
    sim_preload_ready();
    va_list args;
    va_start(args, request);
    unsigned long arg = va_arg(args, unsigned long);
    va_end(args);
    int result;
    return sim_i2cdev_ioctl(fd, request, arg, &result) ? result : sim_real()->ioctl(fd, request, arg);
}
