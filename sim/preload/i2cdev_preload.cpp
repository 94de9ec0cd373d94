/* The file calls of the C library, taken over for the simulated device node only: an open of that path
 * gives a simulated descriptor; read, write and ioctl on it go to the emulated driver; close, the copies
 * (dup, dup2, dup3, F_DUPFD) and fstat follow it as the kernel would. Every other path and descriptor
 * passes straight through. */
#include <fcntl.h>
#include <stdarg.h>
#include <stdint.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kernel/descriptors.h"
#include "kernel/i2cdev.h"
#include "preload/preload_setup.h"
#include "sys/real_calls.h"

extern "C" [[noreturn]] void __chk_fail(void);

namespace {

bool takes_mode(int flags)
{
    return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
}

}  // namespace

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
    if (sim_i2cdev_is_device(AT_FDCWD, path)) {
        return sim_i2cdev_open(flags);
    }
    SIM_MODE_ARGUMENT(flags)
    return sim_descriptor_fresh(sim_real()->open(path, flags, mode));
}

SIM_EXPORT int open64(const char *path, int flags, ...)
{
    sim_preload_ready();
    if (sim_i2cdev_is_device(AT_FDCWD, path)) {
        return sim_i2cdev_open(flags);
    }
    SIM_MODE_ARGUMENT(flags)
    return sim_descriptor_fresh(sim_real()->open64(path, flags, mode));
}

SIM_EXPORT int openat(int dirfd, const char *path, int flags, ...)
{
    sim_preload_ready();
    if (sim_i2cdev_is_device(dirfd, path)) {
        return sim_i2cdev_open(flags);
    }
    SIM_MODE_ARGUMENT(flags)
    return sim_descriptor_fresh(sim_real()->openat(dirfd, path, flags, mode));
}

SIM_EXPORT int openat64(int dirfd, const char *path, int flags, ...)
{
    sim_preload_ready();
    if (sim_i2cdev_is_device(dirfd, path)) {
        return sim_i2cdev_open(flags);
    }
    SIM_MODE_ARGUMENT(flags)
    return sim_descriptor_fresh(sim_real()->openat64(dirfd, path, flags, mode));
}

SIM_EXPORT int __open_2(const char *path, int flags)
{
    sim_preload_ready();
    return sim_i2cdev_is_device(AT_FDCWD, path) ? sim_i2cdev_open(flags)
                                                : sim_descriptor_fresh(sim_real()->open_2(path, flags));
}

SIM_EXPORT int __open64_2(const char *path, int flags)
{
    sim_preload_ready();
    return sim_i2cdev_is_device(AT_FDCWD, path) ? sim_i2cdev_open(flags)
                                                : sim_descriptor_fresh(sim_real()->open64_2(path, flags));
}

SIM_EXPORT int __openat_2(int dirfd, const char *path, int flags)
{
    sim_preload_ready();
    return sim_i2cdev_is_device(dirfd, path) ? sim_i2cdev_open(flags)
                                             : sim_descriptor_fresh(sim_real()->openat_2(dirfd, path, flags));
}

SIM_EXPORT int __openat64_2(int dirfd, const char *path, int flags)
{
    sim_preload_ready();
    return sim_i2cdev_is_device(dirfd, path) ? sim_i2cdev_open(flags)
                                             : sim_descriptor_fresh(sim_real()->openat64_2(dirfd, path, flags));
}

SIM_EXPORT int close(int fd)
{
    sim_preload_ready();
    int result;
    return sim_descriptor_close(fd, &result) ? result : sim_real()->close(fd);
}

SIM_EXPORT int close_range(unsigned int first, unsigned int last, int flags)
{
    sim_preload_ready();
    int result;
    return sim_descriptor_close_range(first, last, flags, &result) ? result
                                                                   : sim_real()->close_range(first, last, flags);
}

SIM_EXPORT void closefrom(int lowest)
{
    sim_preload_ready();
    if (!sim_descriptor_closefrom(lowest)) {
        sim_real()->closefrom(lowest);
    }
}

SIM_EXPORT int dup(int fd)
{
    sim_preload_ready();
    int result;
    return sim_descriptor_dup(fd, &result) ? result : sim_real()->dup(fd);
}

SIM_EXPORT int dup2(int old_fd, int new_fd)
{
    sim_preload_ready();
    int result;
    return sim_descriptor_dup2(old_fd, new_fd, &result) ? result : sim_real()->dup2(old_fd, new_fd);
}

SIM_EXPORT int dup3(int old_fd, int new_fd, int flags)
{
    sim_preload_ready();
    int result;
    return sim_descriptor_dup3(old_fd, new_fd, flags, &result) ? result : sim_real()->dup3(old_fd, new_fd, flags);
}

namespace {

/* fcntl's third argument is an int or a pointer, as the command says; the C library reads it as a pointer. */
void *fcntl_argument(va_list args)
{
    return va_arg(args, void *);
}

/* A simulated descriptor shows as the device it stands for: a character device of i2c-dev, with the
 * permissions of a node that everyone may use, rather than the small file that holds its open file. */
template <typename Stat>
int described(int fd, Stat *st, int result)
{
    dev_t number;
    if (result == 0 && sim_i2cdev_device_number(fd, &number)) {
        st->st_mode = S_IFCHR | 0666;
        st->st_size = 0;
        st->st_blocks = 0;
        st->st_rdev = number;
    }
    return result;
}

bool names_descriptor(const char *path, int flags)
{
    return (flags & AT_EMPTY_PATH) != 0 && path != nullptr && path[0] == '\0';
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
    return sim_descriptor_fcntl(fd, command, arg, &result) ? result : sim_real()->fcntl(fd, command, arg);
}

SIM_EXPORT int fcntl64(int fd, int command, ...)
{
    sim_preload_ready();
    va_list args;
    va_start(args, command);
    void *arg = fcntl_argument(args);
    va_end(args);
    int result;
    return sim_descriptor_fcntl(fd, command, arg, &result) ? result : sim_real()->fcntl64(fd, command, arg);
}

SIM_EXPORT int fstat(int fd, struct stat *st)
{
    sim_preload_ready();
    return described(fd, st, sim_real()->fstat(fd, st));
}

SIM_EXPORT int fstat64(int fd, struct stat64 *st)
{
    sim_preload_ready();
    return described(fd, st, sim_real()->fstat64(fd, st));
}

SIM_EXPORT int fstatat(int dirfd, const char *path, struct stat *st, int flags)
{
    sim_preload_ready();
    int result = sim_real()->fstatat(dirfd, path, st, flags);
    return names_descriptor(path, flags) ? described(dirfd, st, result) : result;
}

SIM_EXPORT int fstatat64(int dirfd, const char *path, struct stat64 *st, int flags)
{
    sim_preload_ready();
    int result = sim_real()->fstatat64(dirfd, path, st, flags);
    return names_descriptor(path, flags) ? described(dirfd, st, result) : result;
}

SIM_EXPORT ssize_t read(int fd, void *buf, size_t count)
{
    sim_preload_ready();
    ssize_t result;
    return sim_i2cdev_read(fd, buf, count, &result) ? result : sim_real()->read(fd, buf, count);
}

SIM_EXPORT ssize_t __read_chk(int fd, void *buf, size_t count, size_t buf_size)
{
    sim_preload_ready();
    if (count > buf_size) {
        __chk_fail();
    }
    ssize_t result;
    return sim_i2cdev_read(fd, buf, count, &result) ? result : sim_real()->read_chk(fd, buf, count, buf_size);
}

SIM_EXPORT ssize_t write(int fd, const void *buf, size_t count)
{
    sim_preload_ready();
    ssize_t result;
    return sim_i2cdev_write(fd, buf, count, &result) ? result : sim_real()->write(fd, buf, count);
}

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
