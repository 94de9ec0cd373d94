/* The calls that take a file offset, or reach the file behind a descriptor, taken over for the simulated
 * descriptors: the open file's state lives in its offset, and its file is the run's, so neither may be
 * moved or reached. On a simulated descriptor they give what i2c-dev gives: lseek is refused (ESPIPE),
 * pread and pwrite are a read and a write message, a vector is a message per buffer, and ftruncate,
 * fallocate and mmap are refused as on a character device. Every other descriptor passes straight
 * through, in either width of off_t. */
#include <errno.h>
#include <sys/mman.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

#include "kernel/descriptors.h"
#include "kernel/i2cdev.h"
#include "preload/preload_setup.h"
#include "sys/real_calls.h"

// Keeps file offsets, truncation and mappings away from the file behind a simulated descriptor.
// Each entry point first asks the i2cdev layer, whose true means that the descriptor was simulated
// and the answer lies in the out parameter; on false the real call gets the caller's arguments
// unchanged. Message calls return that answer directly, while refusals carry an error number that
// is turned into errno and -1, or returned as it is by the posix_fallocate pair. The set-up runs
// first everywhere but in mmap and mmap64.
extern "C" [[noreturn]] void __chk_fail(void);

namespace {

// Shared by the lseek names of both widths. Offset is the caller's return type, so that -1 comes
// back in the right width, and pass holds the real call, which runs only for a descriptor that is
// not simulated. The offset itself is not handed to sim_i2cdev_lseek, so it has no part in the
// refusal.
template <typename Offset, typename Pass>
Offset seek(int fd, int whence, Pass pass)
{
    sim_preload_ready();
    // Left unset, as it is read only after sim_i2cdev_lseek has returned true.
    int error;
    if (sim_i2cdev_lseek(fd, whence, &error)) {
        errno = error;
        return -1;
    }
    return pass();
}

// Ends the calls that fail with errno and -1. The caller has already asked the i2cdev layer and
// brings its verdict; pass must not run when simulated is true, or the real call would change the
// run's own file.
template <typename Pass>
int refused_or(bool simulated, int error, Pass pass)
{
    if (simulated) {
        errno = error;
        return -1;
    }
    return pass();
}

}  // namespace

SIM_EXPORT off_t lseek(int fd, off_t offset, int whence)
{
    return seek<off_t>(fd, whence, [&] { return sim_real()->lseek(fd, offset, whence); });
}

SIM_EXPORT off_t __lseek(int fd, off_t offset, int whence)
{
    // Reaches the real lseek, as the plain name does, so the two names cannot differ.
    return seek<off_t>(fd, whence, [&] { return sim_real()->lseek(fd, offset, whence); });
}

SIM_EXPORT off64_t lseek64(int fd, off64_t offset, int whence)
{
    return seek<off64_t>(fd, whence, [&] { return sim_real()->lseek64(fd, offset, whence); });
}

SIM_EXPORT off64_t llseek(int fd, off64_t offset, int whence)
{
    // Another name for lseek64, and served by the same real call.
    return seek<off64_t>(fd, whence, [&] { return sim_real()->lseek64(fd, offset, whence); });
}

SIM_EXPORT ssize_t pread(int fd, void *buf, size_t count, off_t offset)
{
    sim_preload_ready();
    ssize_t result;
    // No errno is set here: for a simulated descriptor, result and errno are both left to
    // sim_i2cdev_pread.
    return sim_i2cdev_pread(fd, buf, count, offset, &result) ? result : sim_real()->pread(fd, buf, count, offset);
}

SIM_EXPORT ssize_t pread64(int fd, void *buf, size_t count, off64_t offset)
{
    sim_preload_ready();
    ssize_t result;
    return sim_i2cdev_pread(fd, buf, count, offset, &result) ? result : sim_real()->pread64(fd, buf, count, offset);
}

SIM_EXPORT ssize_t __pread_chk(int fd, void *buf, size_t count, off_t offset, size_t buf_size)
{
    sim_preload_ready();
    // Comes before the descriptor is looked at, so an oversized count ends the program on a
    // simulated descriptor too, before a message is made. A count equal to buf_size passes.
    if (count > buf_size) {
        __chk_fail();
    }
    ssize_t result;
    // The real checked call is used, not plain pread, and it gets buf_size to check for itself.
    return sim_i2cdev_pread(fd, buf, count, offset, &result) ? result
                                                             : sim_real()->pread_chk(fd, buf, count, offset, buf_size);
}

SIM_EXPORT ssize_t __pread64_chk(int fd, void *buf, size_t count, off64_t offset, size_t buf_size)
{
    sim_preload_ready();
    // The same bound as in __pread_chk, again ahead of the simulated read.
    if (count > buf_size) {
        __chk_fail();
    }
    ssize_t result;
    return sim_i2cdev_pread(fd, buf, count, offset, &result)
               ? result
               : sim_real()->pread64_chk(fd, buf, count, offset, buf_size);
}

SIM_EXPORT ssize_t pwrite(int fd, const void *buf, size_t count, off_t offset)
{
    sim_preload_ready();
    ssize_t result;
    return sim_i2cdev_pwrite(fd, buf, count, offset, &result) ? result : sim_real()->pwrite(fd, buf, count, offset);
}

SIM_EXPORT ssize_t pwrite64(int fd, const void *buf, size_t count, off64_t offset)
{
    sim_preload_ready();
    ssize_t result;
    return sim_i2cdev_pwrite(fd, buf, count, offset, &result) ? result : sim_real()->pwrite64(fd, buf, count, offset);
}

SIM_EXPORT ssize_t readv(int fd, const struct iovec *iov, int count)
{
    sim_preload_ready();
    ssize_t result;
    // The null pointer says that the call brings no offset, and 0 that it brings no flags; preadv
    // and preadv2 share this function and fill them in.
    return sim_i2cdev_readv(fd, iov, count, nullptr, 0, &result) ? result : sim_real()->readv(fd, iov, count);
}

SIM_EXPORT ssize_t writev(int fd, const struct iovec *iov, int count)
{
    sim_preload_ready();
    ssize_t result;
    // As in readv, null and 0 stand for the offset and flags that writev does not have.
    return sim_i2cdev_writev(fd, iov, count, nullptr, 0, &result) ? result : sim_real()->writev(fd, iov, count);
}

SIM_EXPORT ssize_t preadv(int fd, const struct iovec *iov, int count, off_t offset)
{
    sim_preload_ready();
    // Widened to int64_t, so that one i2cdev function serves off_t and off64_t callers alike. Its
    // address is passed even for -1, which means the current position only in the calls with
    // flags.
    int64_t at = offset;
    ssize_t result;
    return sim_i2cdev_readv(fd, iov, count, &at, 0, &result) ? result : sim_real()->preadv(fd, iov, count, offset);
}

SIM_EXPORT ssize_t preadv64(int fd, const struct iovec *iov, int count, off64_t offset)
{
    sim_preload_ready();
    int64_t at = offset;
    ssize_t result;
    return sim_i2cdev_readv(fd, iov, count, &at, 0, &result) ? result : sim_real()->preadv64(fd, iov, count, offset);
}

SIM_EXPORT ssize_t pwritev(int fd, const struct iovec *iov, int count, off_t offset)
{
    sim_preload_ready();
    int64_t at = offset;
    ssize_t result;
    // A non-null offset is what sets this apart from writev below this layer.
    return sim_i2cdev_writev(fd, iov, count, &at, 0, &result) ? result : sim_real()->pwritev(fd, iov, count, offset);
}

SIM_EXPORT ssize_t pwritev64(int fd, const struct iovec *iov, int count, off64_t offset)
{
    sim_preload_ready();
    int64_t at = offset;
    ssize_t result;
    return sim_i2cdev_writev(fd, iov, count, &at, 0, &result) ? result : sim_real()->pwritev64(fd, iov, count, offset);
}

/* preadv2 and pwritev2 at offset -1 are readv and writev at the file's own position. */
SIM_EXPORT ssize_t preadv2(int fd, const struct iovec *iov, int count, off_t offset, int flags)
{
    sim_preload_ready();
    int64_t at = offset;
    ssize_t result;
    // Offset -1 becomes the null pointer that readv passes, while offset 0 is a real offset and
    // goes as &at. The real call below still gets -1 itself and gives it its meaning.
    return sim_i2cdev_readv(fd, iov, count, offset == -1 ? nullptr : &at, flags, &result)
               ? result
               : sim_real()->preadv2(fd, iov, count, offset, flags);
}

SIM_EXPORT ssize_t preadv64v2(int fd, const struct iovec *iov, int count, off64_t offset, int flags)
{
    sim_preload_ready();
    int64_t at = offset;
    ssize_t result;
    return sim_i2cdev_readv(fd, iov, count, offset == -1 ? nullptr : &at, flags, &result)
               ? result
               : sim_real()->preadv64v2(fd, iov, count, offset, flags);
}

SIM_EXPORT ssize_t pwritev2(int fd, const struct iovec *iov, int count, off_t offset, int flags)
{
    sim_preload_ready();
    int64_t at = offset;
    ssize_t result;
    // The same choice as in preadv2: null for -1, and &at for every other offset.
    return sim_i2cdev_writev(fd, iov, count, offset == -1 ? nullptr : &at, flags, &result)
               ? result
               : sim_real()->pwritev2(fd, iov, count, offset, flags);
}

SIM_EXPORT ssize_t pwritev64v2(int fd, const struct iovec *iov, int count, off64_t offset, int flags)
{
    sim_preload_ready();
    int64_t at = offset;
    ssize_t result;
    return sim_i2cdev_writev(fd, iov, count, offset == -1 ? nullptr : &at, flags, &result)
               ? result
               : sim_real()->pwritev64v2(fd, iov, count, offset, flags);
}

SIM_EXPORT int ftruncate(int fd, off_t length)
{
    sim_preload_ready();
    // Starts at 0 because refused_or takes it by value even when the descriptor is not simulated
    // and nothing has set it.
    int error = 0;
    bool simulated = sim_i2cdev_ftruncate(fd, &error);
    return refused_or(simulated, error, [&] { return sim_real()->ftruncate(fd, length); });
}

SIM_EXPORT int ftruncate64(int fd, off64_t length)
{
    sim_preload_ready();
    int error = 0;
    // The length is not passed on, so the refusal cannot depend on it.
    bool simulated = sim_i2cdev_ftruncate(fd, &error);
    return refused_or(simulated, error, [&] { return sim_real()->ftruncate64(fd, length); });
}

SIM_EXPORT int fallocate(int fd, int mode, off_t offset, off_t length)
{
    sim_preload_ready();
    int error = 0;
    // Unlike ftruncate, the i2cdev layer gets the mode and the range here, so the error it picks
    // may depend on them.
    bool simulated = sim_i2cdev_fallocate(fd, mode, offset, length, &error);
    return refused_or(simulated, error, [&] { return sim_real()->fallocate(fd, mode, offset, length); });
}

SIM_EXPORT int fallocate64(int fd, int mode, off64_t offset, off64_t length)
{
    sim_preload_ready();
    int error = 0;
    bool simulated = sim_i2cdev_fallocate(fd, mode, offset, length, &error);
    return refused_or(simulated, error, [&] { return sim_real()->fallocate64(fd, mode, offset, length); });
}

/* posix_fallocate gives its error number rather than setting errno. */
SIM_EXPORT int posix_fallocate(int fd, off_t offset, off_t length)
{
    sim_preload_ready();
    int error;
    // The mode is 0 because posix_fallocate takes none. The error is read only when the descriptor
    // was simulated, and errno is not written here.
    return sim_i2cdev_fallocate(fd, 0, offset, length, &error) ? error
                                                               : sim_real()->posix_fallocate(fd, offset, length);
}

SIM_EXPORT int posix_fallocate64(int fd, off64_t offset, off64_t length)
{
    sim_preload_ready();
    int error;
    return sim_i2cdev_fallocate(fd, 0, offset, length, &error) ? error
                                                               : sim_real()->posix_fallocate64(fd, offset, length);
}

/* The program's allocations map no file, and pass at once: they come early and often, before the
 * library is set up too (where no descriptor can be simulated yet). */
SIM_EXPORT void *mmap(void *address, size_t length, int protection, int flags, int fd, off_t offset)
{
    int error;
    // The order matters: an anonymous mapping is let through on its flag alone, before its fd is
    // looked at, and sim_descriptor_maybe sifts out other descriptors before the i2cdev layer is
    // asked. With MAP_PRIVATE | MAP_ANONYMOUS and fd -1, only the first test runs.
    if ((flags & MAP_ANONYMOUS) == 0 && sim_descriptor_maybe(fd) &&
        sim_i2cdev_mmap(fd, length, protection, flags, offset, &error)) {
        errno = error;
        // mmap's failure value is MAP_FAILED, which is not a null pointer.
        return MAP_FAILED;
    }
    return sim_real()->mmap(address, length, protection, flags, fd, offset);
}

SIM_EXPORT void *mmap64(void *address, size_t length, int protection, int flags, int fd, off64_t offset)
{
    int error;
    // The same three tests in the same order as in mmap; only the width of the offset differs.
    if ((flags & MAP_ANONYMOUS) == 0 && sim_descriptor_maybe(fd) &&
        sim_i2cdev_mmap(fd, length, protection, flags, offset, &error)) {
        errno = error;
        return MAP_FAILED;
    }
    return sim_real()->mmap64(address, length, protection, flags, fd, offset);
}
