/* The 64-bit time calls of a C library whose own time_t has 32 bits (armhf). A program built with
 * _TIME_BITS=64 calls these under their own names (__clock_gettime64, __ioctl_time64, ...) instead of the
 * ones the rest of the simulator takes over, so they are taken over here: the same virtual clock, bus and
 * waits, with the instants the program's wider time_t holds, also after 2038. Everything else passes
 * through to the C library's own 64-bit calls. */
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
#include <sys/select.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include <limits>

#include "clock/timed_wait.h"
#include "clock/virtual_clock.h"
#include "kernel/descriptors.h"
#include "kernel/i2cdev.h"
#include "preload/entry_points.h"
#include "preload/preload_setup.h"
#include "preload/timed_calls.h"
#include "sys/kernel_calls.h"
#include "sys/real_calls.h"

// Answers a program's 64-bit time calls from the simulator where it can and from the C library
// otherwise. Clock reads and sleeps are worked out here from virtual nanoseconds. Waits on locks,
// semaphores and condition variables go to the shared helpers of timed_calls.h with two lambdas,
// one that passes the call through whole and one that waits for a single slice. Poll and select
// timeouts are narrowed and given to the simulator's own entry points. What passes through goes by
// the table from real64(), which holds either the C library's functions or the k64_ functions that
// make raw system calls. Deadlines travel as one int64_t of nanoseconds, so timespec64 is
// converted only at the edges.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the padding of timespec64 follows tv_nsec");

/* The C library's struct __timespec64 and struct __timeval64. */
struct timespec64 {
    int64_t tv_sec;
    int32_t tv_nsec;
    // On a little-endian machine a 64-bit tv_nsec written by the kernel covers tv_nsec and this
    // field together. Nanoseconds below 1000000000 fit the lower half, so this half becomes 0.
    int32_t padding;
};

struct timeval64 {
    int64_t tv_sec;
    int64_t tv_usec;
};

/* The C library's struct __stat64_t64: struct stat64 up to and including st_rdev, then the wider fields
 * and 64-bit times. */
struct stat64_time64 {
    uint64_t st_dev;
    uint64_t st_ino;
    uint32_t st_mode;
    uint32_t st_nlink;
    uint32_t st_uid;
    uint32_t st_gid;
    uint64_t st_rdev;
    int64_t st_size;
    int32_t st_blksize;
    int64_t st_blocks;
    timespec64 st_atim;
    timespec64 st_mtim;
    timespec64 st_ctim;
};
static_assert(offsetof(stat64_time64, st_rdev) == offsetof(struct stat64, st_rdev), "st_rdev where stat64 has it");
// The sum is 32 bytes before st_rdev, 8 for it, 8 for st_size, 4 for st_blksize with 4 of
// alignment after it, 8 for st_blocks and 3 * 16 for the times, which makes 112. A field of
// another width would shift the times that the program reads.
static_assert(sizeof(stat64_time64) == 112, "the size of struct __stat64_t64");

namespace {

constexpr int64_t ns_per_s = 1000000000;

// The order of the fields is also the order of the positional initialiser kernel_calls. Neighbours
// of the same type, such as the timed read and write locks, could change places there without a
// compile error, so a new field needs its line in resolve_all and its place in kernel_calls
// together.
struct real_time64_calls {
    int (*clock_gettime)(clockid_t, timespec64 *);
    int (*gettimeofday)(timeval64 *, void *);
    int64_t (*time)(int64_t *);
    int (*nanosleep)(const timespec64 *, timespec64 *);
    int (*clock_nanosleep)(clockid_t, int, const timespec64 *, timespec64 *);
    int (*ioctl)(int, unsigned long, ...);
    int (*fcntl)(int, int, ...);
    int (*fstat)(int, stat64_time64 *);
    int (*fstatat)(int, const char *, stat64_time64 *, int);
    int (*pthread_cond_timedwait)(pthread_cond_t *, pthread_mutex_t *, const timespec64 *);
    int (*pthread_cond_clockwait)(pthread_cond_t *, pthread_mutex_t *, clockid_t, const timespec64 *);
    int (*sem_timedwait)(sem_t *, const timespec64 *);
    int (*sem_clockwait)(sem_t *, clockid_t, const timespec64 *);
    int (*pthread_mutex_timedlock)(pthread_mutex_t *, const timespec64 *);
    int (*pthread_mutex_clocklock)(pthread_mutex_t *, clockid_t, const timespec64 *);
    int (*pthread_rwlock_timedrdlock)(pthread_rwlock_t *, const timespec64 *);
    int (*pthread_rwlock_timedwrlock)(pthread_rwlock_t *, const timespec64 *);
    int (*pthread_rwlock_clockrdlock)(pthread_rwlock_t *, clockid_t, const timespec64 *);
    int (*pthread_rwlock_clockwrlock)(pthread_rwlock_t *, clockid_t, const timespec64 *);
};

// Reached only through real64(), since before it is filled its pointers are null.
real_time64_calls calls;
// Goes to sim_real_table together with the table; atomic because entry points can run in several
// threads at once.
std::atomic<bool> calls_full{false};

// These are the names this file itself exports, so the C library's versions have to be called
// through the pointers. A call by name, such as __clock_gettime64(), would enter the simulator
// again.
void resolve_all(real_time64_calls *calls)
{
    sim_real_resolve(&calls->clock_gettime, "__clock_gettime64");
    sim_real_resolve(&calls->gettimeofday, "__gettimeofday64");
    sim_real_resolve(&calls->time, "__time64");
    sim_real_resolve(&calls->nanosleep, "__nanosleep64");
    sim_real_resolve(&calls->clock_nanosleep, "__clock_nanosleep_time64");
    sim_real_resolve(&calls->ioctl, "__ioctl_time64");
    sim_real_resolve(&calls->fcntl, "__fcntl_time64");
    sim_real_resolve(&calls->fstat, "__fstat64_time64");
    sim_real_resolve(&calls->fstatat, "__fstatat64_time64");
    sim_real_resolve(&calls->pthread_cond_timedwait, "__pthread_cond_timedwait64");
    sim_real_resolve(&calls->pthread_cond_clockwait, "__pthread_cond_clockwait64");
    sim_real_resolve(&calls->sem_timedwait, "__sem_timedwait64");
    sim_real_resolve(&calls->sem_clockwait, "__sem_clockwait64");
    sim_real_resolve(&calls->pthread_mutex_timedlock, "__pthread_mutex_timedlock64");
    sim_real_resolve(&calls->pthread_mutex_clocklock, "__pthread_mutex_clocklock64");
    sim_real_resolve(&calls->pthread_rwlock_timedrdlock, "__pthread_rwlock_timedrdlock64");
    sim_real_resolve(&calls->pthread_rwlock_timedwrlock, "__pthread_rwlock_timedwrlock64");
    sim_real_resolve(&calls->pthread_rwlock_clockrdlock, "__pthread_rwlock_clockrdlock64");
    sim_real_resolve(&calls->pthread_rwlock_clockwrlock, "__pthread_rwlock_clockwrlock64");
}

// Judges tv_nsec alone; the seconds are not looked at, so a deadline long past still counts as
// valid.
bool valid(const timespec64 &t)
{
    return sim_valid_ns(t.tv_nsec);
}

// An int64_t of nanoseconds reaches about 292 years from the epoch, so instants well after 2038
// fit.
int64_t ns_of(const timespec64 &t)
{
    return sim_ns_of(t.tv_sec, t.tv_nsec);
}

// Takes ns of zero or more: 1500000000 gives {1, 500000000, 0}. The division cuts towards zero, so
// the nanoseconds come out between 0 and 999999999 and fit the 32-bit field.
timespec64 timespec64_of(int64_t ns)
{
    return {ns / ns_per_s, static_cast<int32_t>(ns % ns_per_s), 0};
}

/* Seconds of a timeout as the rest of the simulator's calls take them, held within a 32-bit time_t. */
time_t narrowed(int64_t seconds)
{
    constexpr time_t first = std::numeric_limits<time_t>::min();
    constexpr time_t last = std::numeric_limits<time_t>::max();
    // The comparison is made in 64 bits before the cast. With a 32-bit time_t, 3000000000 s
    // becomes 2147483647 s, still some 68 years, where a bare cast would give a negative timeout.
    return seconds > last ? last : seconds < first ? first : static_cast<time_t>(seconds);
}

// Only the seconds are clamped. The nanoseconds go over as they are, also out of range, so that
// the call which gets the result is the one to refuse them.
struct timespec narrowed(const timespec64 &t)
{
    return {narrowed(t.tv_sec), static_cast<long>(t.tv_nsec)};
}

/* The kernel's struct __kernel_timespec: 64-bit nanoseconds, where timespec64 has padding. */
struct kernel_timespec {
    int64_t tv_sec;
    int64_t tv_nsec;
};

// Widens tv_nsec by value, so whatever the program left in the padding does not reach the kernel,
// and a negative tv_nsec stays negative for the kernel to refuse.
kernel_timespec kernel_of(const timespec64 &t)
{
    return {t.tv_sec, t.tv_nsec};
}

timespec64 timespec64_of(const kernel_timespec &t)
{
    return {t.tv_sec, static_cast<int32_t>(t.tv_nsec), 0};
}

/* The calls of the table through the system calls behind them, while the table is being filled (see
 * sim_real_table). The kernel writes a __kernel_timespec, whose upper half of the nanoseconds is the
 * padding of a timespec64 (zero). */
int k64_clock_gettime(clockid_t clock, timespec64 *now)
{
    // syscall() turns a kernel error into -1 and errno, which is already the result that
    // clock_gettime promises.
    return static_cast<int>(syscall(SYS_clock_gettime64, clock, now));
}

// The time comes from clock_gettime64, since the gettimeofday system call of a 32-bit system
// writes 32-bit seconds. Nanoseconds are cut to microseconds, so 1999 ns becomes 1 us.
int k64_gettimeofday(timeval64 *tv, void *tz)
{
    kernel_timespec now;
    if (tv != nullptr) {
        if (syscall(SYS_clock_gettime64, CLOCK_REALTIME, &now) != 0) {
            return -1;
        }
        *tv = {now.tv_sec, now.tv_nsec / 1000};
    }
    // The old system call serves for the time zone only; the null first argument keeps it from
    // writing a time.
    return tz == nullptr ? 0 : static_cast<int>(syscall(SYS_gettimeofday, nullptr, tz));
}

int64_t k64_time(int64_t *result)
{
    kernel_timespec now;
    if (syscall(SYS_clock_gettime64, CLOCK_REALTIME, &now) != 0) {
        return -1;
    }
    // The result pointer is optional, as with time(); the seconds are returned either way.
    if (result != nullptr) {
        *result = now.tv_sec;
    }
    return now.tv_sec;
}

/* clock_nanosleep's error number, or 0; the time left where the kernel gives it. */
int k64_sleep(clockid_t clock, int flags, const timespec64 *request, timespec64 *remaining)
{
    kernel_timespec wait = kernel_of(*request);
    kernel_timespec left = {0, 0};
    // clock_nanosleep reports its error as the return value and leaves errno alone, but syscall()
    // sets errno. So the error is read from errno and the former value put back; k64_nanosleep,
    // which does report through errno, sets it again itself.
    int saved = errno;
    long r = syscall(SYS_clock_nanosleep_time64, clock, flags, &wait, remaining != nullptr ? &left : nullptr);
    int error = r < 0 ? errno : 0;
    errno = saved;
    // An absolute sleep has no time left to report: the caller repeats it with the same deadline.
    // The kernel does not fill left then, and remaining stays as the program had it.
    if (error == EINTR && remaining != nullptr && (flags & TIMER_ABSTIME) == 0) {
        *remaining = timespec64_of(left);
    }
    return error;
}

// The null check comes first because k64_sleep reads *request. A relative sleep on CLOCK_REALTIME
// is not moved when that clock is set, so it fits nanosleep.
int k64_nanosleep(const timespec64 *request, timespec64 *remaining)
{
    if (request == nullptr) {
        errno = EFAULT;
        return -1;
    }
    int error = k64_sleep(CLOCK_REALTIME, 0, request, remaining);
    if (error != 0) {
        errno = error;
        return -1;
    }
    return 0;
}

// The error number is the return value here, EFAULT included; errno is not touched.
int k64_clock_nanosleep(clockid_t clock, int flags, const timespec64 *request, timespec64 *remaining)
{
    return request == nullptr ? EFAULT : k64_sleep(clock, flags, request, remaining);
}

int k64_ioctl(int fd, unsigned long request, ...)
{
    va_list args;
    va_start(args, request);
    // An ioctl argument is an integer or a pointer. On armhf both have 32 bits, so one read as
    // unsigned long serves for either.
    unsigned long arg = va_arg(args, unsigned long);
    va_end(args);
    return static_cast<int>(syscall(SYS_ioctl, fd, request, arg));
}

int k64_fcntl(int fd, int command, ...)
{
    va_list args;
    va_start(args, command);
    void *arg = va_arg(args, void *);
    va_end(args);
    // fcntl64 is the 32-bit system's call that also knows the record locks with 64-bit offsets,
    // which plain fcntl does not take there.
    return static_cast<int>(syscall(SYS_fcntl64, fd, command, arg));
}

timespec64 timespec64_of(const struct statx_timestamp &t)
{
    return {t.tv_sec, static_cast<int32_t>(t.tv_nsec), 0};
}

/* As the C library fills a struct __stat64_t64: from statx. */
int k64_fstatat(int dirfd, const char *path, stat64_time64 *st, int flags)
{
    struct statx x;
    // AT_NO_AUTOMOUNT keeps the query from mounting an automount point, as with stat. On failure
    // *st is left untouched.
    if (syscall(SYS_statx, dirfd, path, flags | AT_NO_AUTOMOUNT, STATX_BASIC_STATS, &x) != 0) {
        return -1;
    }
    // Clears the 4 bytes of alignment after st_blksize, which none of the assignments below
    // reaches.
    memset(st, 0, sizeof *st);
    // statx gives device numbers as separate major and minor parts; makedev joins them into the
    // single number that stat has.
    st->st_dev = makedev(x.stx_dev_major, x.stx_dev_minor);
    st->st_ino = x.stx_ino;
    st->st_mode = x.stx_mode;
    st->st_nlink = x.stx_nlink;
    st->st_uid = x.stx_uid;
    st->st_gid = x.stx_gid;
    st->st_rdev = makedev(x.stx_rdev_major, x.stx_rdev_minor);
    st->st_size = static_cast<int64_t>(x.stx_size);
    st->st_blksize = static_cast<int32_t>(x.stx_blksize);
    st->st_blocks = static_cast<int64_t>(x.stx_blocks);
    st->st_atim = timespec64_of(x.stx_atime);
    st->st_mtim = timespec64_of(x.stx_mtime);
    st->st_ctim = timespec64_of(x.stx_ctime);
    return 0;
}

int k64_fstat(int fd, stat64_time64 *st)
{
    // AT_EMPTY_PATH makes the query describe the descriptor itself, so both calls share the
    // filling of the fields above.
    return k64_fstatat(fd, "", st, AT_EMPTY_PATH);
}

// Shared by the semaphore, mutex and read-write lock waits below. An attempt must not block and
// gives 0, EBUSY while the object is taken, or another error number. Whether the deadline is valid
// is handed on beside its value rather than decided here.
template <typename Attempt>
int k64_retried_until(clockid_t clock, const timespec64 *deadline, Attempt attempt)
{
    return sim_kernel_retried_until(clock, valid(*deadline), ns_of(*deadline), attempt);
}

// The condition variable is not used: the wait gets only the mutex, the clock and the deadline.
// Whatever ends it, the program has to check its condition again, as the loop around a condition
// wait does anyway.
int k64_pthread_cond_clockwait(pthread_cond_t *, pthread_mutex_t *mutex, clockid_t clock, const timespec64 *deadline)
{
    return sim_kernel_cond_wait(mutex, clock, valid(*deadline), ns_of(*deadline));
}

int k64_pthread_cond_timedwait(pthread_cond_t *cond, pthread_mutex_t *mutex, const timespec64 *deadline)
{
    // A timed wait names no clock in its arguments; the condition variable carries it as an
    // attribute, so it is asked for here.
    return k64_pthread_cond_clockwait(cond, mutex, sim_cond_clock(cond), deadline);
}

int k64_sem_clockwait(sem_t *sem, clockid_t clock, const timespec64 *deadline)
{
    int result = k64_retried_until(clock, deadline, [&] {
        // sem_trywait says EAGAIN for a count of zero where the trylock calls say EBUSY. Mapping
        // it gives the shared retry one code for "still taken"; other errors stay as they are.
        return sem_trywait(sem) == 0 ? 0 : errno == EAGAIN ? EBUSY : errno;
    });
    // The retry gives an error number, while semaphore calls give -1 and errno.
    if (result != 0) {
        errno = result;
        return -1;
    }
    return 0;
}

// POSIX measures the deadline of the timed forms on CLOCK_REALTIME. This one and the mutex and
// read-write lock forms below only add that clock and leave the work to their clock form.
int k64_sem_timedwait(sem_t *sem, const timespec64 *deadline)
{
    return k64_sem_clockwait(sem, CLOCK_REALTIME, deadline);
}

int k64_pthread_mutex_clocklock(pthread_mutex_t *mutex, clockid_t clock, const timespec64 *deadline)
{
    // The pthread trylock calls return their error number directly, so unlike the semaphore's they
    // need no conversion on the way in or out.
    return k64_retried_until(clock, deadline, [&] { return pthread_mutex_trylock(mutex); });
}

int k64_pthread_mutex_timedlock(pthread_mutex_t *mutex, const timespec64 *deadline)
{
    return k64_pthread_mutex_clocklock(mutex, CLOCK_REALTIME, deadline);
}

int k64_pthread_rwlock_clockrdlock(pthread_rwlock_t *lock, clockid_t clock, const timespec64 *deadline)
{
    return k64_retried_until(clock, deadline, [&] { return pthread_rwlock_tryrdlock(lock); });
}

int k64_pthread_rwlock_clockwrlock(pthread_rwlock_t *lock, clockid_t clock, const timespec64 *deadline)
{
    return k64_retried_until(clock, deadline, [&] { return pthread_rwlock_trywrlock(lock); });
}

int k64_pthread_rwlock_timedrdlock(pthread_rwlock_t *lock, const timespec64 *deadline)
{
    return k64_pthread_rwlock_clockrdlock(lock, CLOCK_REALTIME, deadline);
}

int k64_pthread_rwlock_timedwrlock(pthread_rwlock_t *lock, const timespec64 *deadline)
{
    return k64_pthread_rwlock_clockwrlock(lock, CLOCK_REALTIME, deadline);
}

// Holds nothing but function addresses, so it needs no constructor at run time and can be used
// while the C library's own functions are still being looked up.
const real_time64_calls kernel_calls = {
    k64_clock_gettime,
    k64_gettimeofday,
    k64_time,
    k64_nanosleep,
    k64_clock_nanosleep,
    k64_ioctl,
    k64_fcntl,
    k64_fstat,
    k64_fstatat,
    k64_pthread_cond_timedwait,
    k64_pthread_cond_clockwait,
    k64_sem_timedwait,
    k64_sem_clockwait,
    k64_pthread_mutex_timedlock,
    k64_pthread_mutex_clocklock,
    k64_pthread_rwlock_timedrdlock,
    k64_pthread_rwlock_timedwrlock,
    k64_pthread_rwlock_clockrdlock,
    k64_pthread_rwlock_clockwrlock,
};

// Callers ask for the table at each call instead of keeping the pointer, since an early call may
// get kernel_calls and a later one the resolved table.
const real_time64_calls *real64()
{
    return sim_real_table(&calls_full, &calls, resolve_all, &kernel_calls);
}

/* A wait until a deadline on the virtual clock (sim_timed_call), made in slices of the 32-bit call,
 * whose real deadlines lie well before 2038; pass() with the deadline as it stands where the clock is not
 * virtual or not one the simulator keeps. */
template <typename Pass, typename Call>
int wait_until(clockid_t clock, clockid_t real_clock, const timespec64 *deadline, Pass pass, Call call)
{
    // A null or invalid deadline cannot be turned into nanoseconds, so the C library gets it
    // unchanged and decides. That matters for a free lock, which may be taken without a look at
    // the deadline.
    if (deadline == nullptr || !valid(*deadline)) {
        return pass();
    }
    return sim_timed_call(clock, real_clock, ns_of(*deadline), pass, call);
}

// Takes the mutex as well, because the shared helper lets it go between slices. One clock is
// enough: the virtual deadline and the real slices are both counted on the clock of the wait.
template <typename Pass, typename Call>
int cond_wait(clockid_t clock, pthread_mutex_t *mutex, const timespec64 *deadline, Pass pass, Call call)
{
    if (deadline == nullptr || !valid(*deadline)) {
        return pass();
    }
    return sim_timed_cond_wait(clock, mutex, ns_of(*deadline), pass, call);
}

// For calls that give -1 and errno. The result of pass() is returned as it is, while a failed
// slice is carried as an error number inside and turned back into -1 and errno at the end.
template <typename Pass, typename Call>
int wait_until_errno(clockid_t clock, clockid_t real_clock, const timespec64 *deadline, Pass pass, Call call)
{
    if (deadline == nullptr || !valid(*deadline)) {
        return pass();
    }
    return sim_timed_call_errno(clock, real_clock, ns_of(*deadline), pass, call);
}

}  // namespace

SIM_EXPORT int __clock_gettime64(clockid_t clock, timespec64 *now)
{
    sim_preload_ready();
    int64_t ns;
    // A null pointer, or a clock that sim_clock_read_ns does not answer for, goes on to the real
    // call, which then gives the time or the error.
    if (sim_unchecked(now) != nullptr && sim_clock_read_ns(clock, &ns)) {
        *now = timespec64_of(ns);
        return 0;
    }
    return real64()->clock_gettime(clock, now);
}

SIM_EXPORT int __gettimeofday64(timeval64 *tv, void *tz)
{
    sim_preload_ready();
    int64_t ns;
    // Both fields come from one reading, with the microseconds cut, not rounded: 1999999999 ns
    // gives {1, 999999}.
    if (sim_unchecked(tv) != nullptr && sim_clock_read_ns(CLOCK_REALTIME, &ns)) {
        *tv = {ns / ns_per_s, ns % ns_per_s / 1000};
        // The real call is asked for the time zone alone. Given tv as well, it would overwrite the
        // virtual time with the real one.
        return tz == nullptr ? 0 : real64()->gettimeofday(nullptr, tz);
    }
    return real64()->gettimeofday(tv, tz);
}

SIM_EXPORT int64_t __time64(int64_t *result)
{
    sim_preload_ready();
    int64_t ns;
    // ns has a value only when the read succeeds, so the real call has to be made before ns is
    // used.
    if (!sim_clock_read_ns(CLOCK_REALTIME, &ns)) {
        return real64()->time(result);
    }
    if (result != nullptr) {
        *result = ns / ns_per_s;
    }
    return ns / ns_per_s;
}

SIM_EXPORT int __nanosleep64(const timespec64 *request, timespec64 *remaining)
{
    sim_preload_ready();
    // Comes before the checks of the request, so that without the virtual clock the C library
    // judges the arguments itself.
    if (!sim_clock_is_virtual()) {
        return real64()->nanosleep(request, remaining);
    }
    if (request == nullptr) {
        errno = EFAULT;
        return -1;
    }
    if (!sim_valid_request(*request)) {
        errno = EINVAL;
        return -1;
    }
    int64_t left_ns = 0;
    // The request is relative (false), and left_ns is handed back only when a signal ended the
    // sleep; after a full sleep remaining stays as it was.
    if (sim_clock_sleep_ns(CLOCK_MONOTONIC, false, ns_of(*request), &left_ns) == EINTR) {
        if (remaining != nullptr) {
            *remaining = timespec64_of(left_ns);
        }
        errno = EINTR;
        return -1;
    }
    return 0;
}

SIM_EXPORT int __clock_nanosleep_time64(clockid_t clock, int flags, const timespec64 *request, timespec64 *remaining)
{
    sim_preload_ready();
    // A null request goes to the real call because the checks below read it.
    if (!sim_clock_is_virtual() || request == nullptr) {
        return real64()->clock_nanosleep(clock, flags, request, remaining);
    }
    if (!sim_valid_request(*request)) {
        return EINVAL;
    }
    const bool absolute = (flags & TIMER_ABSTIME) != 0;
    int64_t left_ns = 0;
    int result = sim_clock_sleep_ns(clock, absolute, ns_of(*request), &left_ns);
    if (result == EINTR && remaining != nullptr && !absolute) {
        *remaining = timespec64_of(left_ns);
    }
    // A negative result means that the simulator did not do the sleep, so the real call makes it
    // with the same arguments. Zero or an error number is returned directly, since this call does
    // not use errno.
    return result >= 0 ? result : real64()->clock_nanosleep(clock, flags, request, remaining);
}

SIM_EXPORT int __ioctl_time64(int fd, unsigned long request, ...)
{
    sim_preload_ready();
    va_list args;
    va_start(args, request);
    unsigned long arg = va_arg(args, unsigned long);
    va_end(args);
    int result;
    // result is set only where the simulator's bus took the request, and it is read only then.
    return sim_i2cdev_ioctl(fd, request, arg, &result) ? result : real64()->ioctl(fd, request, arg);
}

SIM_EXPORT int __fcntl_time64(int fd, int command, ...)
{
    sim_preload_ready();
    va_list args;
    va_start(args, command);
    void *arg = va_arg(args, void *);
    va_end(args);
    int result;
    // The order counts: sim_descriptor_fcntl is asked first, and the record lock handler only if
    // that declines. The handler also gets the real call as a lambda, to make it itself where it
    // needs to. If both decline, the command passes through below.
    if (sim_descriptor_fcntl(fd, command, arg, &result) ||
        sim_descriptor_record_lock(fd, command, arg, &result, [&] { return real64()->fcntl(fd, command, arg); })) {
        return result;
    }
    return real64()->fcntl(fd, command, arg);
}

SIM_EXPORT int __fstat64_time64(int fd, stat64_time64 *st)
{
    sim_preload_ready();
    // The real call runs first, being an argument, so sim_described gets st already filled
    // together with the result, and gives the final result.
    return sim_described(fd, st, real64()->fstat(fd, st));
}

SIM_EXPORT int __fstatat64_time64(int dirfd, const char *path, stat64_time64 *st, int flags)
{
    sim_preload_ready();
    int result = real64()->fstatat(dirfd, path, st, flags);
    // Only where path and flags name the descriptor itself is dirfd the file described; otherwise
    // it is just the directory the path starts from.
    return sim_names_descriptor(path, flags) ? sim_described(dirfd, st, result) : result;
}

SIM_EXPORT int __pthread_cond_timedwait64(pthread_cond_t *cond, pthread_mutex_t *mutex, const timespec64 *deadline)
{
    sim_preload_ready();
    const clockid_t cond_clock = sim_cond_clock(cond);
    // The first lambda gives the C library the program's whole 64-bit deadline. The second waits
    // for one slice through the 32-bit call, whose until is a real deadline made for that slice.
    // Swapping them would lose either the virtual clock or the instants after 2038.
    return cond_wait(
        cond_clock, mutex, deadline, [&] { return real64()->pthread_cond_timedwait(cond, mutex, deadline); },
        [&](const struct timespec *until) { return sim_real()->pthread_cond_timedwait(cond, mutex, until); });
}

SIM_EXPORT int __pthread_cond_clockwait64(pthread_cond_t *cond, pthread_mutex_t *mutex, clockid_t clock,
                                          const timespec64 *deadline)
{
    sim_preload_ready();
    // The program names the clock here, so the condition variable's own is not asked for.
    return cond_wait(
        clock, mutex, deadline, [&] { return real64()->pthread_cond_clockwait(cond, mutex, clock, deadline); },
        [&](const struct timespec *until) { return sim_real()->pthread_cond_clockwait(cond, mutex, clock, until); });
}

SIM_EXPORT int __sem_timedwait64(sem_t *sem, const timespec64 *deadline)
{
    sim_preload_ready();
    // The errno form is needed because a semaphore call's -1 says nothing of the reason; the
    // helper has to see ETIMEDOUT to tell the end of a slice from a failure.
    return wait_until_errno(
        CLOCK_REALTIME, CLOCK_REALTIME, deadline, [&] { return real64()->sem_timedwait(sem, deadline); },
        [&](const struct timespec *until) { return sim_real()->sem_timedwait(sem, until); });
}

SIM_EXPORT int __sem_clockwait64(sem_t *sem, clockid_t clock, const timespec64 *deadline)
{
    sim_preload_ready();
    return wait_until_errno(
        clock, clock, deadline, [&] { return real64()->sem_clockwait(sem, clock, deadline); },
        [&](const struct timespec *until) { return sim_real()->sem_clockwait(sem, clock, until); });
}

SIM_EXPORT int __pthread_mutex_timedlock64(pthread_mutex_t *mutex, const timespec64 *deadline)
{
    sim_preload_ready();
    return wait_until(
        CLOCK_REALTIME, CLOCK_REALTIME, deadline, [&] { return real64()->pthread_mutex_timedlock(mutex, deadline); },
        [&](const struct timespec *until) { return sim_real()->pthread_mutex_timedlock(mutex, until); });
}

SIM_EXPORT int __pthread_mutex_clocklock64(pthread_mutex_t *mutex, clockid_t clock, const timespec64 *deadline)
{
    sim_preload_ready();
    // The given clock serves twice, for the program's virtual deadline and for the real deadline
    // of each slice.
    return wait_until(
        clock, clock, deadline, [&] { return real64()->pthread_mutex_clocklock(mutex, clock, deadline); },
        [&](const struct timespec *until) { return sim_real()->pthread_mutex_clocklock(mutex, clock, until); });
}

SIM_EXPORT int __pthread_rwlock_timedrdlock64(pthread_rwlock_t *lock, const timespec64 *deadline)
{
    sim_preload_ready();
    return wait_until(
        CLOCK_REALTIME, CLOCK_REALTIME, deadline, [&] { return real64()->pthread_rwlock_timedrdlock(lock, deadline); },
        [&](const struct timespec *until) { return sim_real()->pthread_rwlock_timedrdlock(lock, until); });
}

SIM_EXPORT int __pthread_rwlock_timedwrlock64(pthread_rwlock_t *lock, const timespec64 *deadline)
{
    sim_preload_ready();
    return wait_until(
        CLOCK_REALTIME, CLOCK_REALTIME, deadline, [&] { return real64()->pthread_rwlock_timedwrlock(lock, deadline); },
        [&](const struct timespec *until) { return sim_real()->pthread_rwlock_timedwrlock(lock, until); });
}

SIM_EXPORT int __pthread_rwlock_clockrdlock64(pthread_rwlock_t *lock, clockid_t clock, const timespec64 *deadline)
{
    sim_preload_ready();
    return wait_until(
        clock, clock, deadline, [&] { return real64()->pthread_rwlock_clockrdlock(lock, clock, deadline); },
        [&](const struct timespec *until) { return sim_real()->pthread_rwlock_clockrdlock(lock, clock, until); });
}

SIM_EXPORT int __pthread_rwlock_clockwrlock64(pthread_rwlock_t *lock, clockid_t clock, const timespec64 *deadline)
{
    sim_preload_ready();
    return wait_until(
        clock, clock, deadline, [&] { return real64()->pthread_rwlock_clockwrlock(lock, clock, deadline); },
        [&](const struct timespec *until) { return sim_real()->pthread_rwlock_clockwrlock(lock, clock, until); });
}

/* The waits for a timeout count from now, so they are the simulator's own calls with the timeout in the C
 * library's time_t (select also hands back the time left). */
SIM_EXPORT int __ppoll64(struct pollfd *fds, nfds_t nfds, const timespec64 *timeout, const sigset_t *mask)
{
    // Stays unset for a null timeout; the call below then passes nullptr, so it is never read and
    // the wait has no end.
    struct timespec narrow;
    if (timeout != nullptr) {
        narrow = narrowed(*timeout);
    }
    return ppoll(fds, nfds, timeout != nullptr ? &narrow : nullptr, mask);
}

SIM_EXPORT int __pselect64(int nfds, fd_set *read_fds, fd_set *write_fds, fd_set *except_fds, const timespec64 *timeout,
                           const sigset_t *mask)
{
    struct timespec narrow;
    if (timeout != nullptr) {
        narrow = narrowed(*timeout);
    }
    return pselect(nfds, read_fds, write_fds, except_fds, timeout != nullptr ? &narrow : nullptr, mask);
}

SIM_EXPORT int __select64(int nfds, fd_set *read_fds, fd_set *write_fds, fd_set *except_fds, timeval64 *timeout)
{
    if (timeout == nullptr) {
        return select(nfds, read_fds, write_fds, except_fds, nullptr);
    }
    struct timeval narrow = {narrowed(timeout->tv_sec), static_cast<suseconds_t>(timeout->tv_usec)};
    // select rewrites narrow with the time left, which is then widened back for the program: 5 s
    // ended by a descriptor after 2 s come back as 3 s. Seconds that were clamped come back from
    // the clamped value.
    int result = select(nfds, read_fds, write_fds, except_fds, &narrow);
    *timeout = {narrow.tv_sec, narrow.tv_usec};
    return result;
}
