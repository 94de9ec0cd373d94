/* The calls of the real-call table made without the C library's definitions: for callers that come while
 * the table is being filled (see sim_real_table), which cannot use it yet and must not wait for it. Each
 * does what the C library's call does, through the system call behind it; the timed waits on the C
 * library's own objects, which have none, retry the attempt that does not wait until the deadline. */
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/select.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <limits>

#include "sys/kernel_calls.h"
#include "sys/real_calls.h"

// Aborts the process, as glibc does when a checked call is given a size its buffer does not have.
// It does not return.
extern "C" [[noreturn]] void __chk_fail(void);

namespace {

/* The size of the kernel's signal set, which the calls that take one are told. */
constexpr size_t kernel_sigset_size = _NSIG / 8;
// Fits a 32-bit long, but a product with it may not, so seconds are widened to 64 bits before they
// are multiplied.
constexpr long ns_per_s = 1000000000;

/* glibc keeps the clock a condition variable was made with (pthread_condattr_setclock) in bit 1 of
 * __wrefs, which it sets once, at initialisation. */
constexpr unsigned int cond_clock_monotonic = 2;

// syscall() has already turned a kernel error into -1 and errno, so only the width changes here.
// It suits calls that give a descriptor, a small count or 0; read and write keep the full width.
int result_of(long r)
{
    return static_cast<int>(r);
}

/* The mode argument comes only with the flags that create a file. */
bool takes_mode(int flags)
{
    // O_TMPFILE contains the bit of O_DIRECTORY, so all its bits are compared; a plain test for
    // any of them would take every open of a directory for one that creates a file.
    return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
}

int open_in(int dirfd, const char *path, int flags, va_list args)
{
    // Reading an argument that the caller did not pass is undefined, so args is touched only when
    // the flags call for a mode. It is read as int because a smaller mode_t is promoted on its way
    // through "...".
    int mode = takes_mode(flags) ? va_arg(args, int) : 0;
    return result_of(syscall(SYS_openat, dirfd, path, flags, mode));
}

int open_in_checked(int dirfd, const char *path, int flags)
{
    // The checked variants have no mode parameter. Flags that need one mean that the program left
    // it out, and the new file would get arbitrary permissions.
    if (takes_mode(flags)) {
        __chk_fail();
    }
    return result_of(syscall(SYS_openat, dirfd, path, flags, 0));
}

int k_open(const char *path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    int fd = open_in(AT_FDCWD, path, flags, args);
    va_end(args);
    return fd;
}

int k_open64(const char *path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    // O_LARGEFILE is what sets the 64 variants apart: it lets a 32-bit program open a file whose
    // size does not fit a 32-bit off_t.
    int fd = open_in(AT_FDCWD, path, flags | O_LARGEFILE, args);
    va_end(args);
    return fd;
}

int k_openat(int dirfd, const char *path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    int fd = open_in(dirfd, path, flags, args);
    va_end(args);
    return fd;
}

int k_openat64(int dirfd, const char *path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    int fd = open_in(dirfd, path, flags | O_LARGEFILE, args);
    va_end(args);
    return fd;
}

int k_open_2(const char *path, int flags)
{
    return open_in_checked(AT_FDCWD, path, flags);
}

int k_open64_2(const char *path, int flags)
{
    return open_in_checked(AT_FDCWD, path, flags | O_LARGEFILE);
}

int k_openat_2(int dirfd, const char *path, int flags)
{
    return open_in_checked(dirfd, path, flags);
}

int k_openat64_2(int dirfd, const char *path, int flags)
{
    return open_in_checked(dirfd, path, flags | O_LARGEFILE);
}

int k_close(int fd)
{
    return result_of(syscall(SYS_close, fd));
}

int k_close_range(unsigned int first, unsigned int last, int flags)
{
    return result_of(syscall(SYS_close_range, first, last, flags));
}

void k_closefrom(int first)
{
    (void)syscall(SYS_close_range, first, ~0U, 0);
}

int k_dup(int fd)
{
    return result_of(syscall(SYS_dup, fd));
}

int k_dup2(int fd, int target)
{
    // dup3 refuses two equal numbers with EINVAL, whereas dup2 returns the number if it is open.
    // F_GETFD changes nothing and fails with EBADF when it is not.
    if (fd == target) {
        return syscall(SYS_fcntl, fd, F_GETFD) < 0 ? -1 : target;
    }
    return result_of(syscall(SYS_dup3, fd, target, 0));
}

int k_dup3(int fd, int target, int flags)
{
    return result_of(syscall(SYS_dup3, fd, target, flags));
}

/* A 32-bit kernel's fcntl64 takes every command, with the record locks of either width. */
int k_fcntl(int fd, int command, ...)
{
    va_list args;
    va_start(args, command);
    void *arg = va_arg(args, void *);
    va_end(args);
#ifdef SYS_fcntl64
    return result_of(syscall(SYS_fcntl64, fd, command, arg));
#else
    return result_of(syscall(SYS_fcntl, fd, command, arg));
#endif
}

/* As the C library makes lockf of fcntl: a lock from the open's position, length bytes on. */
int k_lockf64(int fd, int command, off64_t length)
{
    struct flock64 lock = {};
    lock.l_whence = SEEK_CUR;
    lock.l_len = length;
    switch (command) {
    case F_TEST:
        lock.l_type = F_RDLCK;
        if (k_fcntl(fd, F_GETLK64, &lock) < 0) {
            return -1;
        }
        if (lock.l_type == F_UNLCK || lock.l_pid == getpid()) {
            return 0;
        }
        errno = EACCES;
        return -1;
    case F_ULOCK:
        lock.l_type = F_UNLCK;
        return k_fcntl(fd, F_SETLK64, &lock);
    case F_LOCK:
        lock.l_type = F_WRLCK;
        return k_fcntl(fd, F_SETLKW64, &lock);
    case F_TLOCK:
        lock.l_type = F_WRLCK;
        return k_fcntl(fd, F_SETLK64, &lock);
    default:
        errno = EINVAL;
        return -1;
    }
}

int k_lockf(int fd, int command, off_t length)
{
    return k_lockf64(fd, command, length);
}

#ifdef SYS_newfstatat
/* A 64-bit C library's struct stat and struct stat64 are the kernel's. */
int k_fstatat(int dirfd, const char *path, struct stat *st, int flags)
{
    return result_of(syscall(SYS_newfstatat, dirfd, path, st, flags));
}

int k_fstatat64(int dirfd, const char *path, struct stat64 *st, int flags)
{
    return result_of(syscall(SYS_newfstatat, dirfd, path, st, flags));
}
#else
/* A 32-bit C library's struct stat64 is the kernel's; its struct stat is narrower, and a file whose
 * numbers do not fit it is refused, as the C library refuses it. */
int k_fstatat64(int dirfd, const char *path, struct stat64 *st, int flags)
{
    return result_of(syscall(SYS_fstatat64, dirfd, path, st, flags));
}

int k_fstatat(int dirfd, const char *path, struct stat *st, int flags)
{
    // The kernel's answer is taken in the wide form first, so that the narrowing below can be
    // checked against it.
    struct stat64 wide;
    if (k_fstatat64(dirfd, path, &wide, flags) != 0) {
        return -1;
    }
    // Clears the padding and any field that is not copied below, so that no old contents of the
    // caller's buffer are left to look like results.
    memset(st, 0, sizeof *st);
    st->st_dev = wide.st_dev;
    st->st_ino = static_cast<ino_t>(wide.st_ino);
    st->st_mode = wide.st_mode;
    st->st_nlink = wide.st_nlink;
    st->st_uid = wide.st_uid;
    st->st_gid = wide.st_gid;
    st->st_rdev = wide.st_rdev;
    st->st_size = static_cast<off_t>(wide.st_size);
    st->st_blksize = wide.st_blksize;
    st->st_blocks = static_cast<blkcnt_t>(wide.st_blocks);
    st->st_atim = wide.st_atim;
    st->st_mtim = wide.st_mtim;
    st->st_ctim = wide.st_ctim;
    // A value that was cut no longer equals its source: a size of 5368709120 becomes 1073741824 in
    // 32 bits. The caller then gets EOVERFLOW, though *st has been filled in already.
    if (st->st_ino != wide.st_ino || st->st_size != wide.st_size || st->st_blocks != wide.st_blocks) {
        errno = EOVERFLOW;
        return -1;
    }
    return 0;
}
#endif

int k_fstat(int fd, struct stat *st)
{
    // With AT_EMPTY_PATH and an empty path the call describes fd itself, so one system call serves
    // both the path and the descriptor form.
    return k_fstatat(fd, "", st, AT_EMPTY_PATH);
}

int k_fstat64(int fd, struct stat64 *st)
{
    return k_fstatat64(fd, "", st, AT_EMPTY_PATH);
}

ssize_t k_read(int fd, void *buffer, size_t count)
{
    return syscall(SYS_read, fd, buffer, count);
}

ssize_t k_read_chk(int fd, void *buffer, size_t count, size_t buffer_size)
{
    // Compares the count asked for, not the bytes that would arrive, so a count that is too large
    // aborts even at the end of a file.
    if (count > buffer_size) {
        __chk_fail();
    }
    return k_read(fd, buffer, count);
}

ssize_t k_write(int fd, const void *buffer, size_t count)
{
    return syscall(SYS_write, fd, buffer, count);
}

int k_ioctl(int fd, unsigned long request, ...)
{
    va_list args;
    va_start(args, request);
    // An ioctl argument may be a number or an address; unsigned long holds either on Linux.
    unsigned long arg = va_arg(args, unsigned long);
    va_end(args);
    return result_of(syscall(SYS_ioctl, fd, request, arg));
}

/* A 64-bit offset as the system calls of a 32-bit kernel take it, in two words, low first; a 64-bit
 * kernel finds it whole in the low one. */
unsigned long low_word(off64_t offset)
{
    return static_cast<unsigned long>(static_cast<uint64_t>(offset));
}

unsigned long high_word(off64_t offset)
{
    return static_cast<unsigned long>(static_cast<uint64_t>(offset) >> 32);
}

off_t k_lseek(int fd, off_t offset, int whence)
{
    return static_cast<off_t>(syscall(SYS_lseek, fd, offset, whence));
}

off64_t k_lseek64(int fd, off64_t offset, int whence)
{
#ifdef SYS__llseek
    off64_t result;
    if (syscall(SYS__llseek, fd, high_word(offset), low_word(offset), &result, whence) != 0) {
        return -1;
    }
    return result;
#else
    return syscall(SYS_lseek, fd, offset, whence);
#endif
}

ssize_t k_preadv64v2(int fd, const struct iovec *iov, int count, off64_t offset, int flags)
{
    return syscall(SYS_preadv2, fd, iov, count, low_word(offset), high_word(offset), flags);
}

ssize_t k_pwritev64v2(int fd, const struct iovec *iov, int count, off64_t offset, int flags)
{
    return syscall(SYS_pwritev2, fd, iov, count, low_word(offset), high_word(offset), flags);
}

ssize_t k_preadv64(int fd, const struct iovec *iov, int count, off64_t offset)
{
    return syscall(SYS_preadv, fd, iov, count, low_word(offset), high_word(offset));
}

ssize_t k_pwritev64(int fd, const struct iovec *iov, int count, off64_t offset)
{
    return syscall(SYS_pwritev, fd, iov, count, low_word(offset), high_word(offset));
}

ssize_t k_preadv(int fd, const struct iovec *iov, int count, off_t offset)
{
    return k_preadv64(fd, iov, count, offset);
}

ssize_t k_pwritev(int fd, const struct iovec *iov, int count, off_t offset)
{
    return k_pwritev64(fd, iov, count, offset);
}

ssize_t k_preadv2(int fd, const struct iovec *iov, int count, off_t offset, int flags)
{
    return k_preadv64v2(fd, iov, count, offset, flags);
}

ssize_t k_pwritev2(int fd, const struct iovec *iov, int count, off_t offset, int flags)
{
    return k_pwritev64v2(fd, iov, count, offset, flags);
}

/* One buffer is the vector of one: preadv takes its offset in two words on every kernel, where pread64
 * wants the pair aligned as each 32-bit kernel aligns it. */
ssize_t k_pread64(int fd, void *buffer, size_t count, off64_t offset)
{
    struct iovec one = {buffer, count};
    return k_preadv64(fd, &one, 1, offset);
}

ssize_t k_pwrite64(int fd, const void *buffer, size_t count, off64_t offset)
{
    struct iovec one = {const_cast<void *>(buffer), count};
    return k_pwritev64(fd, &one, 1, offset);
}

ssize_t k_pread(int fd, void *buffer, size_t count, off_t offset)
{
    return k_pread64(fd, buffer, count, offset);
}

ssize_t k_pwrite(int fd, const void *buffer, size_t count, off_t offset)
{
    return k_pwrite64(fd, buffer, count, offset);
}

ssize_t k_pread_chk(int fd, void *buffer, size_t count, off_t offset, size_t buffer_size)
{
    if (count > buffer_size) {
        __chk_fail();
    }
    return k_pread(fd, buffer, count, offset);
}

ssize_t k_pread64_chk(int fd, void *buffer, size_t count, off64_t offset, size_t buffer_size)
{
    if (count > buffer_size) {
        __chk_fail();
    }
    return k_pread64(fd, buffer, count, offset);
}

ssize_t k_readv(int fd, const struct iovec *iov, int count)
{
    return syscall(SYS_readv, fd, iov, count);
}

ssize_t k_writev(int fd, const struct iovec *iov, int count)
{
    return syscall(SYS_writev, fd, iov, count);
}

int k_ftruncate(int fd, off_t length)
{
    return result_of(syscall(SYS_ftruncate, fd, length));
}

/* 32-bit ARM passes a 64-bit argument in an even pair of registers, after a word of padding here. */
int k_ftruncate64(int fd, off64_t length)
{
#ifdef SYS_ftruncate64
    return result_of(syscall(SYS_ftruncate64, fd, 0, low_word(length), high_word(length)));
#else
    return result_of(syscall(SYS_ftruncate, fd, length));
#endif
}

int k_fallocate64(int fd, int mode, off64_t offset, off64_t length)
{
#if UINTPTR_MAX == UINT32_MAX
    return result_of(
        syscall(SYS_fallocate, fd, mode, low_word(offset), high_word(offset), low_word(length), high_word(length)));
#else
    return result_of(syscall(SYS_fallocate, fd, mode, offset, length));
#endif
}

int k_fallocate(int fd, int mode, off_t offset, off_t length)
{
    return k_fallocate64(fd, mode, offset, length);
}

/* It gives an error number, and leaves errno as it was; where the file system cannot allocate, the error
 * stands rather than the C library's writing of every block. */
int k_posix_fallocate64(int fd, off64_t offset, off64_t length)
{
    int saved = errno;
    int error = k_fallocate64(fd, 0, offset, length) == 0 ? 0 : errno;
    errno = saved;
    return error;
}

int k_posix_fallocate(int fd, off_t offset, off_t length)
{
    return k_posix_fallocate64(fd, offset, length);
}

/* A 32-bit kernel's mmap2 counts the offset in pages of 4096 bytes. */
void *k_mmap64(void *address, size_t length, int protection, int flags, int fd, off64_t offset)
{
#ifdef SYS_mmap2
    constexpr off64_t unit = 4096;
    if (offset % unit != 0) {
        errno = EINVAL;
        return MAP_FAILED;
    }
    return reinterpret_cast<void *>(syscall(SYS_mmap2, address, length, protection, flags, fd, offset / unit));
#else
    return reinterpret_cast<void *>(syscall(SYS_mmap, address, length, protection, flags, fd, offset));
#endif
}

void *k_mmap(void *address, size_t length, int protection, int flags, int fd, off_t offset)
{
    return k_mmap64(address, length, protection, flags, fd, offset);
}

int k_clock_gettime(clockid_t clock, struct timespec *now)
{
    return result_of(syscall(SYS_clock_gettime, clock, now));
}

int k_gettimeofday(struct timeval *tv, void *tz)
{
    return result_of(syscall(SYS_gettimeofday, tv, tz));
}

time_t k_time(time_t *result)
{
    struct timespec now;
    // Goes through the system call, not time(), which could be the simulator's own. On failure
    // *result is left as it was.
    if (k_clock_gettime(CLOCK_REALTIME, &now) != 0) {
        return static_cast<time_t>(-1);
    }
    if (result != nullptr) {
        *result = now.tv_sec;
    }
    return now.tv_sec;
}

int k_nanosleep(const struct timespec *request, struct timespec *remaining)
{
    return result_of(syscall(SYS_nanosleep, request, remaining));
}

/* It gives an error number, and leaves errno as it was. */
int k_clock_nanosleep(clockid_t clock, int flags, const struct timespec *request, struct timespec *remaining)
{
    // syscall() reports through errno, so the error number is picked up from there before the
    // caller's value is put back.
    int saved = errno;
    long r = syscall(SYS_clock_nanosleep, clock, flags, request, remaining);
    int error = r < 0 ? errno : 0;
    errno = saved;
    return error;
}

int k_usleep(useconds_t us)
{
    // 1500000 microseconds become 1 s and 500000000 ns, which keeps the nanoseconds below a full
    // second as nanosleep requires.
    struct timespec request = {static_cast<time_t>(us / 1000000), static_cast<long>(us % 1000000) * 1000};
    return k_nanosleep(&request, nullptr);
}

unsigned int k_sleep(unsigned int seconds)
{
    struct timespec request = {static_cast<time_t>(seconds), 0};
    struct timespec remaining;
    if (k_nanosleep(&request, &remaining) == 0) {
        return 0;
    }
    // A signal cut the sleep short, and the time left is rounded to the nearest second: 2.5 s left
    // gives 3, 2.4 s gives 2.
    return static_cast<unsigned int>(remaining.tv_sec) + (remaining.tv_nsec >= ns_per_s / 2 ? 1 : 0);
}

bool valid(const struct timespec *deadline)
{
    // The verdict travels beside the sum from ns_of, which cannot show it: 1 s with 2000000000 ns
    // would add up to the same as a proper 3 s.
    return sim_valid_ns(deadline->tv_nsec);
}

int64_t ns_of(const struct timespec *deadline)
{
    return sim_ns_of(deadline->tv_sec, deadline->tv_nsec);
}

int k_pthread_cond_clockwait(pthread_cond_t *, pthread_mutex_t *mutex, clockid_t clock, const struct timespec *deadline)
{
    // The condition variable itself is not used, so a signal on it wakes nobody here. The wait
    // returns 0 after a short pause instead, which the caller sees as a spurious wakeup and
    // answers by testing its condition again.
    return sim_kernel_cond_wait(mutex, clock, valid(deadline), ns_of(deadline));
}

int k_pthread_cond_timedwait(pthread_cond_t *cond, pthread_mutex_t *mutex, const struct timespec *deadline)
{
    return k_pthread_cond_clockwait(cond, mutex, sim_cond_clock(cond), deadline);
}

int k_sem_clockwait(sem_t *sem, clockid_t clock, const struct timespec *deadline)
{
    int result = sim_kernel_retried_until(clock, valid(deadline), ns_of(deadline), [&] {
        // sem_trywait says "not now" with EAGAIN in errno, the pthread try calls with a returned
        // EBUSY. Translating it lets one retry loop serve both; any other error goes through as it
        // is.
        return sem_trywait(sem) == 0 ? 0 : errno == EAGAIN ? EBUSY : errno;
    });
    // Back to the semaphore convention of -1 with the reason in errno, where the lock calls below
    // return the error number itself.
    if (result != 0) {
        errno = result;
        return -1;
    }
    return 0;
}

int k_sem_timedwait(sem_t *sem, const struct timespec *deadline)
{
    return k_sem_clockwait(sem, CLOCK_REALTIME, deadline);
}

int k_pthread_mutex_clocklock(pthread_mutex_t *mutex, clockid_t clock, const struct timespec *deadline)
{
    // The trylock call returns 0 or an error number, the same convention as the timed lock, so the
    // result needs no translation.
    return sim_kernel_retried_until(clock, valid(deadline), ns_of(deadline),
                                    [&] { return pthread_mutex_trylock(mutex); });
}

int k_pthread_mutex_timedlock(pthread_mutex_t *mutex, const struct timespec *deadline)
{
    return k_pthread_mutex_clocklock(mutex, CLOCK_REALTIME, deadline);
}

int k_pthread_rwlock_clockrdlock(pthread_rwlock_t *lock, clockid_t clock, const struct timespec *deadline)
{
    return sim_kernel_retried_until(clock, valid(deadline), ns_of(deadline),
                                    [&] { return pthread_rwlock_tryrdlock(lock); });
}

int k_pthread_rwlock_clockwrlock(pthread_rwlock_t *lock, clockid_t clock, const struct timespec *deadline)
{
    return sim_kernel_retried_until(clock, valid(deadline), ns_of(deadline),
                                    [&] { return pthread_rwlock_trywrlock(lock); });
}

int k_pthread_rwlock_timedrdlock(pthread_rwlock_t *lock, const struct timespec *deadline)
{
    return k_pthread_rwlock_clockrdlock(lock, CLOCK_REALTIME, deadline);
}

int k_pthread_rwlock_timedwrlock(pthread_rwlock_t *lock, const struct timespec *deadline)
{
    return k_pthread_rwlock_clockwrlock(lock, CLOCK_REALTIME, deadline);
}

/* The kernel counts a timeout down in the timespec it is given, which the C library's callers keep. */
int k_ppoll(struct pollfd *fds, nfds_t nfds, const struct timespec *timeout, const sigset_t *mask)
{
    struct timespec left;
    if (timeout != nullptr) {
        left = *timeout;
    }
    // A null timeout must stay null, as it means no end. The size is that of the kernel's own set,
    // since the kernel refuses any other, such as the 128 bytes of glibc's sigset_t.
    return result_of(syscall(SYS_ppoll, fds, nfds, timeout != nullptr ? &left : nullptr, mask, kernel_sigset_size));
}

int k_ppoll_chk(struct pollfd *fds, nfds_t nfds, const struct timespec *timeout, const sigset_t *mask, size_t fds_size)
{
    if (fds_size / sizeof *fds < nfds) {
        __chk_fail();
    }
    return k_ppoll(fds, nfds, timeout, mask);
}

int k_poll(struct pollfd *fds, nfds_t nfds, int timeout_ms)
{
    // 1500 ms becomes 1 s and 500000000 ns. For a negative timeout the value is not used: null is
    // passed in its place, to wait without end.
    struct timespec timeout = {timeout_ms / 1000, (timeout_ms % 1000) * 1000000L};
    return k_ppoll(fds, nfds, timeout_ms >= 0 ? &timeout : nullptr, nullptr);
}

int k_poll_chk(struct pollfd *fds, nfds_t nfds, int timeout_ms, size_t fds_size)
{
    if (fds_size / sizeof *fds < nfds) {
        __chk_fail();
    }
    return k_poll(fds, nfds, timeout_ms);
}

/* pselect6's last argument: the signal mask and its size. */
struct kernel_sigmask {
    // A system call takes at most six arguments, so the mask and its size share the last one
    // through this pair. A null mask leaves the thread's signal mask alone.
    const sigset_t *mask;
    size_t size;
};

int k_pselect(int nfds, fd_set *read_fds, fd_set *write_fds, fd_set *except_fds, const struct timespec *timeout,
              const sigset_t *mask)
{
    // As in k_ppoll, the kernel writes the time left into this copy, so the caller's const timeout
    // keeps its value.
    struct timespec left;
    if (timeout != nullptr) {
        left = *timeout;
    }
    kernel_sigmask sigmask = {mask, kernel_sigset_size};
    return result_of(
        syscall(SYS_pselect6, nfds, read_fds, write_fds, except_fds, timeout != nullptr ? &left : nullptr, &sigmask));
}

/* select hands back the time left, as Linux's does. */
int k_select(int nfds, fd_set *read_fds, fd_set *write_fds, fd_set *except_fds, struct timeval *timeout)
{
    if (timeout == nullptr) {
        return result_of(syscall(SYS_pselect6, nfds, read_fds, write_fds, except_fds, nullptr, nullptr));
    }
    // Checked before the conversion, so that the product below stays under a second's worth of
    // nanoseconds and fits a 32-bit long.
    if (timeout->tv_sec < 0 || timeout->tv_usec < 0 || timeout->tv_usec >= 1000000) {
        errno = EINVAL;
        return -1;
    }
    struct timespec left = {timeout->tv_sec, static_cast<long>(timeout->tv_usec) * 1000};
    int result = result_of(syscall(SYS_pselect6, nfds, read_fds, write_fds, except_fds, &left, nullptr));
    // The kernel has counted left down by now. Nanoseconds are cut to whole microseconds, so 1999
    // ns left gives 1.
    timeout->tv_sec = left.tv_sec;
    timeout->tv_usec = static_cast<suseconds_t>(left.tv_nsec / 1000);
    return result;
}

int k_epoll_pwait(int epfd, struct epoll_event *events, int max_events, int timeout_ms, const sigset_t *mask)
{
    return result_of(syscall(SYS_epoll_pwait, epfd, events, max_events, timeout_ms, mask, kernel_sigset_size));
}

int k_epoll_wait(int epfd, struct epoll_event *events, int max_events, int timeout_ms)
{
    // Without a mask epoll_pwait is epoll_wait, which some architectures do not have as a system
    // call of its own.
    return k_epoll_pwait(epfd, events, max_events, timeout_ms, nullptr);
}

}  // namespace

int64_t sim_ns_of(int64_t seconds, int64_t nanoseconds)
{
    // Largest whole seconds, less one: 9223372036 - 1 = 9223372035. The spare second leaves room
    // for adding the nanoseconds without overflow.
    constexpr int64_t last_s = std::numeric_limits<int64_t>::max() / ns_per_s - 1;
    if (seconds > last_s || seconds < -last_s) {
        // A time too far off is held at the end of the range, so a deadline of "never" stays in
        // the far future instead of wrapping round into the past.
        return seconds > 0 ? std::numeric_limits<int64_t>::max() : -std::numeric_limits<int64_t>::max();
    }
    return seconds * ns_per_s + nanoseconds;
}

namespace {

/* Where the C library that runs keeps __wrefs, which is not always where the headers the simulator was
 * built with say (a cross build's headers may be older than the target's library, whose condition
 * variable lost a field before it): found once, in a condition variable made for the monotonic clock,
 * as its one word that says so. */
size_t wrefs_offset()
{
    static std::atomic<int> found{-1};
    int offset = found.load(std::memory_order_relaxed);
    if (offset >= 0) {
        return static_cast<size_t>(offset);
    }
    offset = static_cast<int>(offsetof(pthread_cond_t, __data.__wrefs));
    pthread_condattr_t attr;
    pthread_cond_t monotonic;
    if (pthread_condattr_init(&attr) == 0 && pthread_condattr_setclock(&attr, CLOCK_MONOTONIC) == 0 &&
        pthread_cond_init(&monotonic, &attr) == 0) {
        unsigned int words[sizeof monotonic / sizeof(unsigned int)];
        memcpy(words, &monotonic, sizeof words);
        for (size_t i = 0; i < sizeof words / sizeof *words; ++i) {
            if (words[i] == cond_clock_monotonic) {
                offset = static_cast<int>(i * sizeof(unsigned int));
                break;
            }
        }
        pthread_cond_destroy(&monotonic);
    }
    found.store(offset, std::memory_order_relaxed);
    return static_cast<size_t>(offset);
}

}  // namespace

clockid_t sim_cond_clock(pthread_cond_t *cond)
{
    const unsigned int *wrefs =
        reinterpret_cast<const unsigned int *>(reinterpret_cast<const char *>(cond) + wrefs_offset());
    unsigned int flags = __atomic_load_n(wrefs, __ATOMIC_RELAXED);
    return (flags & cond_clock_monotonic) != 0 ? CLOCK_MONOTONIC : CLOCK_REALTIME;
}

int64_t sim_kernel_now_ns(clockid_t clock)
{
#ifdef SYS_clock_gettime64
    // This system call fills two 64-bit fields, which a 32-bit C library's struct timespec need
    // not have.
    struct {
        int64_t tv_sec;
        int64_t tv_nsec;
    } now;
    (void)syscall(SYS_clock_gettime64, clock, &now);
#else
    struct timespec now;
    (void)syscall(SYS_clock_gettime, clock, &now);
#endif
    return static_cast<int64_t>(now.tv_sec) * ns_per_s + now.tv_nsec;
}

void sim_kernel_pause(void)
{
    // One millisecond: the step at which a wait here looks again. A signal that cuts it short only
    // brings the next look forward.
    struct timespec pause = {0, 1000000};
    k_nanosleep(&pause, nullptr);
}

int sim_kernel_cond_wait(pthread_mutex_t *mutex, clockid_t clock, bool valid, int64_t deadline_ns)
{
    if (!valid) {
        return EINVAL;
    }
    // Tested while the mutex is still held, so a wait that has run out returns with it locked, as
    // a condition wait must. A deadline equal to now counts as passed.
    if (sim_kernel_now_ns(clock) >= deadline_ns) {
        return ETIMEDOUT;
    }
    // The mutex has to be let go for the pause, or the thread that is to make the condition true
    // could never get in. It is taken again before the return.
    pthread_mutex_unlock(mutex);
    sim_kernel_pause();
    pthread_mutex_lock(mutex);
    return 0;
}

const sim_real_calls sim_kernel_calls = {
    k_open,
    k_open64,
    k_openat,
    k_openat64,
    k_open_2,
    k_open64_2,
    k_openat_2,
    k_openat64_2,
    k_close,
    k_close_range,
    k_closefrom,
    k_dup,
    k_dup2,
    k_dup3,
    k_fcntl,
    k_fcntl,
    k_lockf,
    k_lockf64,
    k_fstat,
    k_fstat64,
    k_fstatat,
    k_fstatat64,
    k_read,
    k_read_chk,
    k_write,
    k_ioctl,
    k_lseek,
    k_lseek64,
    k_pread,
    k_pread64,
    k_pread_chk,
    k_pread64_chk,
    k_pwrite,
    k_pwrite64,
    k_readv,
    k_writev,
    k_preadv,
    k_preadv64,
    k_pwritev,
    k_pwritev64,
    k_preadv2,
    k_preadv64v2,
    k_pwritev2,
    k_pwritev64v2,
    k_ftruncate,
    k_ftruncate64,
    k_fallocate,
    k_fallocate64,
    k_posix_fallocate,
    k_posix_fallocate64,
    k_mmap,
    k_mmap64,
    k_clock_gettime,
    k_gettimeofday,
    k_time,
    k_nanosleep,
    k_clock_nanosleep,
    k_usleep,
    k_sleep,
    k_pthread_cond_timedwait,
    k_pthread_cond_clockwait,
    k_sem_timedwait,
    k_sem_clockwait,
    k_pthread_mutex_timedlock,
    k_pthread_mutex_clocklock,
    k_pthread_rwlock_timedrdlock,
    k_pthread_rwlock_timedwrlock,
    k_pthread_rwlock_clockrdlock,
    k_pthread_rwlock_clockwrlock,
    k_poll,
    k_poll_chk,
    k_ppoll,
    k_ppoll_chk,
    k_select,
    k_pselect,
    k_epoll_wait,
    k_epoll_pwait,
};
