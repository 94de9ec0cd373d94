/* The C library's waits with a deadline or a timeout, taken over for the virtual clock (--virtual-clock):
 * each ends when the virtual clock reaches its deadline, or earlier as the real call does (a descriptor
 * ready, a condition signalled, a signal). A poll or select that watches no descriptor is a sleep. Without
 * the virtual clock everything passes straight through. */
#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/select.h>
#include <time.h>

#include "clock/timed_wait.h"
#include "clock/virtual_clock.h"
#include "preload/preload_setup.h"
#include "preload/timed_calls.h"
#include "sys/kernel_calls.h"
#include "sys/real_calls.h"

// Splits the C library's timed waits into real slices that follow the virtual clock. Waits on
// locks, semaphores and condition variables turn their deadline into nanoseconds and go to the
// helpers of timed_calls.h. Waits on descriptors go through wait_for, which repeats the real call
// slice by slice and at the end leaves the descriptors as a timed-out call would. Each entry point
// runs sim_preload_ready first and reaches the C library through sim_real(), since a call by its
// plain name would come back here. The _chk forms check the size of the array and then use the
// plain ones.
extern "C" [[noreturn]] void __chk_fail(void);

namespace {

// 64 bits wide so that timeout_ms * ns_per_ms is worked out in 64 bits; in 32 bits a timeout of
// 2148 ms would already overflow.
constexpr int64_t ns_per_ms = 1000000;

// For example, 2500000000 ns gives {2, 500000000}.
struct timespec duration(int64_t ns)
{
    return {static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
}

/* A wait on one of the C library's objects until deadline on clock (sim_timed_call). */
template <typename Attempt>
int wait_until(clockid_t clock, clockid_t real_clock, const struct timespec *deadline, Attempt attempt)
{
    // The C library gets a null or invalid deadline unchanged and gives its own result for it.
    if (deadline == nullptr || !sim_valid_ns(deadline->tv_nsec)) {
        return attempt(deadline);
    }
    // One attempt serves both ways, with the program's deadline when passing through and with a
    // slice's deadline otherwise, because both are the C library's own timespec.
    return sim_timed_call(
        clock, real_clock, sim_ns_of(deadline->tv_sec, deadline->tv_nsec), [&] { return attempt(deadline); }, attempt);
}

template <typename Attempt>
int cond_wait(clockid_t clock, pthread_mutex_t *mutex, const struct timespec *deadline, Attempt attempt)
{
    if (deadline == nullptr || !sim_valid_ns(deadline->tv_nsec)) {
        return attempt(deadline);
    }
    // The mutex goes along because it is released and taken again between slices; the caller must
    // hold it, as for any condition wait.
    return sim_timed_cond_wait(
        clock, mutex, sim_ns_of(deadline->tv_sec, deadline->tv_nsec), [&] { return attempt(deadline); }, attempt);
}

template <typename Call>
int wait_until_errno(clockid_t clock, clockid_t real_clock, const struct timespec *deadline, Call call)
{
    if (deadline == nullptr || !sim_valid_ns(deadline->tv_nsec)) {
        return call(deadline);
    }
    return sim_timed_call_errno(
        clock, real_clock, sim_ns_of(deadline->tv_sec, deadline->tv_nsec), [&] { return call(deadline); }, call);
}

// The default for wait_for where a timeout leaves nothing to reset, as with epoll, whose event
// array has no meaning beyond the returned count.
void nothing() {}

/* A poll that timed out shows no events. */
void no_events(struct pollfd *fds, nfds_t nfds)
{
    for (nfds_t i = 0; i < nfds; ++i) {
        fds[i].revents = 0;
    }
}

/* A wait on descriptors for timeout_ns from now: slice(real_ns) makes the call for that long and gives its
 * result, 0 where it timed out; timed_out() leaves the descriptors as a call that timed out does. A
 * timeout of zero (no wait) or none (no end) passes through. */
template <typename Slice, typename Call, typename Timed_out = void (*)()>
int wait_for(bool waits_a_while, int64_t timeout_ns, Slice slice, Call call, sim_timed_wait *wait_out = nullptr,
             Timed_out timed_out = nothing)
{
    sim_timed_wait wait;
    // On this way out wait_out is not filled, so a caller that reads it afterwards must have made
    // sure that the wait takes place, as select does.
    if (!waits_a_while || !sim_wait_for_ns(&wait, timeout_ns)) {
        return call();
    }
    int result = 0;
    int error = 0;
    sim_wait_result outcome = sim_wait_run(&wait, [&](int64_t slice_ns) {
        result = slice(slice_ns);
        // Kept at once, since the work between slices may change errno before the result is
        // returned.
        error = errno;
        // Ready descriptors or a real error end the wait. EINTR is reported apart, leaving it to
        // sim_wait_run whether the wait goes on.
        if (result > 0 || (result < 0 && error != EINTR)) {
            return SIM_SLICE_DONE;
        }
        return result == 0 ? SIM_SLICE_OVER : SIM_SLICE_INTERRUPTED;
    });
    // Copied after the run, so that the time left is read from the state in which the wait ended.
    if (wait_out != nullptr) {
        *wait_out = wait;
    }
    // The outcome decides, not the last slice's result: at the virtual deadline the call gives 0
    // even if that slice was interrupted.
    if (outcome == SIM_WAIT_TIMED_OUT) {
        timed_out();
        return 0;
    }
    errno = error;
    return result;
}

// False for a null pointer, so a caller can read *t once this has held.
bool positive(const struct timespec *t)
{
    return t != nullptr && (t->tv_sec > 0 || t->tv_nsec > 0);
}

int64_t ns_of(const struct timespec &t)
{
    return sim_ns_of(t.tv_sec, t.tv_nsec);
}

// The caller rules out null first. Microseconds go up to 999999; a value this refuses is left to
// the real select.
bool valid(const struct timeval *t)
{
    return t->tv_sec >= 0 && t->tv_usec >= 0 && t->tv_usec < 1000000;
}

/* A sleep of ns, as poll or select with nothing to watch: 0, or -1 with EINTR for a signal. */
int sleep_for(int64_t ns)
{
    if (sim_clock_sleep_ns(CLOCK_MONOTONIC, false, ns, nullptr) == EINTR) {
        errno = EINTR;
        return -1;
    }
    return 0;
}

/* The descriptor sets of a select, which each slice gets as the program gave them: the call leaves only
 * the ready ones. */
struct select_sets {
    // The program's own sets, in the order read, write, except; a null one is skipped by the
    // functions below.
    fd_set *sets[3];
    // An element means something only where the pointer of the same index is not null.
    fd_set saved[3];
};

bool save(select_sets *s, int nfds)
{
    // A saved copy holds FD_SETSIZE descriptors. A program may use larger sets of its own, which
    // would be restored only in part, so such a call is made whole and not in slices.
    if (nfds > FD_SETSIZE) {
        return false;
    }
    for (int i = 0; i < 3; ++i) {
        if (s->sets[i] != nullptr) {
            s->saved[i] = *s->sets[i];
        }
    }
    return true;
}

/* As a select that timed out leaves them: empty. */
void clear(select_sets *s, int nfds)
{
    for (int i = 0; i < 3; ++i) {
        if (s->sets[i] != nullptr) {
            for (int fd = 0; fd < nfds; ++fd) {
                FD_CLR(fd, s->sets[i]);
            }
        }
    }
}

// Has to run before each slice: one that timed out left the sets empty, and the next would watch
// nothing.
void restore(select_sets *s)
{
    for (int i = 0; i < 3; ++i) {
        if (s->sets[i] != nullptr) {
            *s->sets[i] = s->saved[i];
        }
    }
}

/* A slice of epoll_wait in whole milliseconds, the call's unit. */
int slice_ms(int64_t ns)
{
    // Rounds up, so 1 ns gives 1 ms and 1500000 ns give 2 ms. Rounded down, a short slice would
    // become 0, which returns at once, and the wait would spin.
    return static_cast<int>((ns + ns_per_ms - 1) / ns_per_ms);
}

}  // namespace

SIM_EXPORT int pthread_cond_timedwait(pthread_cond_t *cond, pthread_mutex_t *mutex, const struct timespec *deadline)
{
    sim_preload_ready();
    // The deadline counts on the clock the condition variable was set up with, which need not be
    // CLOCK_REALTIME.
    return cond_wait(sim_cond_clock(cond), mutex, deadline, [&](const struct timespec *until) {
        return sim_real()->pthread_cond_timedwait(cond, mutex, until);
    });
}

SIM_EXPORT int pthread_cond_clockwait(pthread_cond_t *cond, pthread_mutex_t *mutex, clockid_t clock,
                                      const struct timespec *deadline)
{
    sim_preload_ready();
    return cond_wait(clock, mutex, deadline, [&](const struct timespec *until) {
        return sim_real()->pthread_cond_clockwait(cond, mutex, clock, until);
    });
}

SIM_EXPORT int sem_timedwait(sem_t *sem, const struct timespec *deadline)
{
    sim_preload_ready();
    // The semaphore calls report through errno, so they take the helper that converts it; the
    // mutex and read-write lock calls below return their error number.
    return wait_until_errno(CLOCK_REALTIME, CLOCK_REALTIME, deadline,
                            [&](const struct timespec *until) { return sim_real()->sem_timedwait(sem, until); });
}

SIM_EXPORT int sem_clockwait(sem_t *sem, clockid_t clock, const struct timespec *deadline)
{
    sim_preload_ready();
    return wait_until_errno(clock, clock, deadline,
                            [&](const struct timespec *until) { return sim_real()->sem_clockwait(sem, clock, until); });
}

SIM_EXPORT int pthread_mutex_timedlock(pthread_mutex_t *mutex, const struct timespec *deadline)
{
    sim_preload_ready();
    return wait_until(CLOCK_REALTIME, CLOCK_REALTIME, deadline,
                      [&](const struct timespec *until) { return sim_real()->pthread_mutex_timedlock(mutex, until); });
}

SIM_EXPORT int pthread_mutex_clocklock(pthread_mutex_t *mutex, clockid_t clock, const struct timespec *deadline)
{
    sim_preload_ready();
    return wait_until(clock, clock, deadline, [&](const struct timespec *until) {
        return sim_real()->pthread_mutex_clocklock(mutex, clock, until);
    });
}

SIM_EXPORT int pthread_rwlock_timedrdlock(pthread_rwlock_t *lock, const struct timespec *deadline)
{
    sim_preload_ready();
    return wait_until(CLOCK_REALTIME, CLOCK_REALTIME, deadline, [&](const struct timespec *until) {
        return sim_real()->pthread_rwlock_timedrdlock(lock, until);
    });
}

SIM_EXPORT int pthread_rwlock_timedwrlock(pthread_rwlock_t *lock, const struct timespec *deadline)
{
    sim_preload_ready();
    return wait_until(CLOCK_REALTIME, CLOCK_REALTIME, deadline, [&](const struct timespec *until) {
        return sim_real()->pthread_rwlock_timedwrlock(lock, until);
    });
}

SIM_EXPORT int pthread_rwlock_clockrdlock(pthread_rwlock_t *lock, clockid_t clock, const struct timespec *deadline)
{
    sim_preload_ready();
    return wait_until(clock, clock, deadline, [&](const struct timespec *until) {
        return sim_real()->pthread_rwlock_clockrdlock(lock, clock, until);
    });
}

SIM_EXPORT int pthread_rwlock_clockwrlock(pthread_rwlock_t *lock, clockid_t clock, const struct timespec *deadline)
{
    sim_preload_ready();
    return wait_until(clock, clock, deadline, [&](const struct timespec *until) {
        return sim_real()->pthread_rwlock_clockwrlock(lock, clock, until);
    });
}

SIM_EXPORT int poll(struct pollfd *fds, nfds_t nfds, int timeout_ms)
{
    sim_preload_ready();
    // Only a positive timeout is a sleep here; 0 returns at once and a negative one has no end,
    // and both go on to the real poll.
    if (nfds == 0 && timeout_ms > 0 && sim_clock_is_virtual()) {
        return sleep_for(timeout_ms * ns_per_ms);
    }
    return wait_for(
        timeout_ms > 0, timeout_ms * ns_per_ms,
        [&](int64_t slice_ns) {
            struct timespec slice = duration(slice_ns);
            // ppoll takes nanoseconds, so a slice below 1 ms needs no rounding, and its null mask
            // leaves the signal mask alone, as poll does.
            return sim_real()->ppoll(fds, nfds, &slice, nullptr);
        },
        [&] { return sim_real()->poll(fds, nfds, timeout_ms); }, nullptr, [&] { no_events(fds, nfds); });
}

SIM_EXPORT int __poll_chk(struct pollfd *fds, nfds_t nfds, int timeout_ms, size_t fds_size)
{
    sim_preload_ready();
    // fds_size is in bytes. Dividing it avoids the overflow that multiplying a huge nfds could
    // bring: with 8-byte entries, 20 bytes hold 2, so nfds of 3 ends in __chk_fail.
    if (nfds > fds_size / sizeof *fds) {
        __chk_fail();
    }
    return poll(fds, nfds, timeout_ms);
}

SIM_EXPORT int ppoll(struct pollfd *fds, nfds_t nfds, const struct timespec *timeout, const sigset_t *mask)
{
    sim_preload_ready();
    // Both arguments are worked out before the call, also when nothing will be sliced, so the
    // second tests the pointer again before reading it.
    return wait_for(
        positive(timeout) && sim_valid_ns(timeout->tv_nsec), positive(timeout) ? ns_of(*timeout) : 0,
        [&](int64_t slice_ns) {
            struct timespec slice = duration(slice_ns);
            return sim_real()->ppoll(fds, nfds, &slice, mask);
        },
        [&] { return sim_real()->ppoll(fds, nfds, timeout, mask); }, nullptr, [&] { no_events(fds, nfds); });
}

SIM_EXPORT int __ppoll_chk(struct pollfd *fds, nfds_t nfds, const struct timespec *timeout, const sigset_t *mask,
                           size_t fds_size)
{
    sim_preload_ready();
    if (nfds > fds_size / sizeof *fds) {
        __chk_fail();
    }
    return ppoll(fds, nfds, timeout, mask);
}

SIM_EXPORT int select(int nfds, fd_set *read_fds, fd_set *write_fds, fd_set *except_fds, struct timeval *timeout)
{
    sim_preload_ready();
    // Null is tested first because valid reads the timeout. After these checks the clock is
    // virtual and the timeout above zero, which the sliced wait below relies on.
    if (timeout == nullptr || !valid(timeout) || (timeout->tv_sec == 0 && timeout->tv_usec == 0) ||
        !sim_clock_is_virtual()) {
        return sim_real()->select(nfds, read_fds, write_fds, except_fds, timeout);
    }
    const int64_t timeout_ns = sim_ns_of(timeout->tv_sec, static_cast<int64_t>(timeout->tv_usec) * 1000);
    /* With no descriptor to watch, select is the sleep of old programs (and of Python before 3.11). */
    if (nfds == 0 || (read_fds == nullptr && write_fds == nullptr && except_fds == nullptr)) {
        int result = sleep_for(timeout_ns);
        if (result == 0) {
            *timeout = {0, 0};
        }
        return result;
    }
    select_sets sets = {{read_fds, write_fds, except_fds}, {}};
    if (!save(&sets, nfds)) {
        return sim_real()->select(nfds, read_fds, write_fds, except_fds, timeout);
    }
    sim_timed_wait wait;
    // The checks above have dealt with the calls that pass through, so the pass-through lambda is
    // a bare 0. The state goes out through wait, for the time left.
    int result = wait_for(
        true, timeout_ns,
        [&](int64_t slice_ns) {
            restore(&sets);
            struct timespec slice = duration(slice_ns);
            // pselect takes the slice in nanoseconds and does not hand back a time left, so the
            // program's timeout is written only once, at the end.
            return sim_real()->pselect(nfds, read_fds, write_fds, except_fds, &slice, nullptr);
        },
        [] { return 0; }, &wait, [&] { clear(&sets, nfds); });
    /* As Linux's select, the time that was left. */
    const int64_t left_ns = sim_wait_left_ns(&wait);
    // For example, 1234567890 ns left become 1 s and 234567 us, with the rest below a microsecond
    // cut off.
    timeout->tv_sec = static_cast<time_t>(left_ns / 1000000000);
    timeout->tv_usec = static_cast<suseconds_t>(left_ns % 1000000000 / 1000);
    return result;
}

SIM_EXPORT int pselect(int nfds, fd_set *read_fds, fd_set *write_fds, fd_set *except_fds,
                       const struct timespec *timeout, const sigset_t *mask)
{
    sim_preload_ready();
    select_sets sets = {{read_fds, write_fds, except_fds}, {}};
    // save comes last, so the sets are copied only for a wait that will be sliced. If it refuses,
    // sliced is false and the real call gets the program's whole timeout.
    const bool sliced = positive(timeout) && sim_valid_ns(timeout->tv_nsec) && save(&sets, nfds);
    return wait_for(
        sliced, sliced ? ns_of(*timeout) : 0,
        [&](int64_t slice_ns) {
            restore(&sets);
            struct timespec slice = duration(slice_ns);
            // Each slice gets the mask, so the signals the program lets in for the wait can
            // interrupt any of them.
            return sim_real()->pselect(nfds, read_fds, write_fds, except_fds, &slice, mask);
        },
        [&] { return sim_real()->pselect(nfds, read_fds, write_fds, except_fds, timeout, mask); }, nullptr,
        [&] { clear(&sets, nfds); });
}

SIM_EXPORT int epoll_wait(int epfd, struct epoll_event *events, int max_events, int timeout_ms)
{
    sim_preload_ready();
    // Timeouts of 0 and -1 take the last lambda with their value unchanged: no wait and no end.
    return wait_for(
        timeout_ms > 0, timeout_ms * ns_per_ms,
        [&](int64_t slice_ns) { return sim_real()->epoll_wait(epfd, events, max_events, slice_ms(slice_ns)); },
        [&] { return sim_real()->epoll_wait(epfd, events, max_events, timeout_ms); });
}

SIM_EXPORT int epoll_pwait(int epfd, struct epoll_event *events, int max_events, int timeout_ms, const sigset_t *mask)
{
    sim_preload_ready();
    // Sliced like epoll_wait, with the mask set for each slice by the call itself, so that it
    // changes together with the start of the wait.
    return wait_for(
        timeout_ms > 0, timeout_ms * ns_per_ms,
        [&](int64_t slice_ns) { return sim_real()->epoll_pwait(epfd, events, max_events, slice_ms(slice_ns), mask); },
        [&] { return sim_real()->epoll_pwait(epfd, events, max_events, timeout_ms, mask); });
}
