/* The C library's waits with a deadline or a timeout, taken over for the virtual clock (--virtual-clock):
 * each waits in real time no longer than the time left to its deadline on the virtual clock, which then
 * moves on by the time the wait took. A poll or select that watches no descriptor is a sleep and returns
 * at once, as sleep does. Without the virtual clock everything passes straight through. */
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
#include "sys/kernel_calls.h"
#include "sys/real_calls.h"

// glibc's own end for a failed buffer-size check: it aborts the process and does not return, so
// the code after a check below runs only with sizes that passed it.
extern "C" [[noreturn]] void __chk_fail(void);

namespace {

/* call(deadline) with the deadline moved onto the system's clock. */
template <typename Call>
int wait_until(clockid_t clock, const struct timespec *deadline, Call call)
{
    // Filled by sim_wait_until and handed back to sim_wait_end. It lives on the waiting thread's
    // stack, so waits in several threads do not share one.
    sim_timed_wait wait;
    struct timespec real_deadline;
    // The null test comes first, so sim_wait_until never sees a null deadline. When either test
    // ends the matter here, the caller's own pointer goes to the real call and sim_wait_end is not
    // called, as no wait was begun.
    if (deadline == nullptr || !sim_wait_until(&wait, clock, deadline, &real_deadline)) {
        return call(deadline);
    }
    int result = call(&real_deadline);
    // The semaphore calls report a failure in errno, so what the real call left there must outlast
    // sim_wait_end. The pthread calls return their error number, which result keeps.
    int saved = errno;
    // After a condition wait, or a lock that was won, this runs with the program's mutex or lock
    // already held by this thread, so it must not depend on another thread getting it.
    sim_wait_end(&wait);
    errno = saved;
    return result;
}

/* call() for a timeout counted from now; a timeout of zero (no wait) or none (no end) passes through. */
template <typename Call>
int wait_for(bool waits_a_while, Call call)
{
    // Unlike in wait_until, the timeout itself is not changed: call() carries the caller's value,
    // and only the begin and the end of the wait are marked around it.
    sim_timed_wait wait;
    if (!waits_a_while || !sim_wait_for(&wait)) {
        return call();
    }
    int result = call();
    int saved = errno;
    sim_wait_end(&wait);
    errno = saved;
    return result;
}

// Null (wait without end) and {0, 0} (do not wait) both give false; {0, 1} gives true. The ranges
// of the fields are left for the real call to judge.
bool positive(const struct timespec *t)
{
    return t != nullptr && (t->tv_sec > 0 || t->tv_nsec > 0);
}

// The range select accepts: 999999 microseconds pass, 1000000 do not. t is read without a test, so
// the caller rules out null first.
bool valid(const struct timeval *t)
{
    return t->tv_sec >= 0 && t->tv_usec >= 0 && t->tv_usec < 1000000;
}

/* poll with no descriptor to watch: a sleep of timeout_ms. */
bool sleeps(nfds_t nfds, int timeout_ms)
{
    // A timeout of 0 returns at once and a negative one has no end, so neither is a sleep of a
    // known length; both are left to the real poll.
    if (nfds != 0 || timeout_ms <= 0 || !sim_clock_is_virtual()) {
        return false;
    }
    // 1500 ms becomes 1 s and 500 * 1000000 = 500000000 ns.
    struct timespec request = {timeout_ms / 1000, (timeout_ms % 1000) * 1000000L};
    // False means that the sleep was not done here, and the caller goes on to the real poll.
    return sim_clock_sleep(CLOCK_MONOTONIC, false, &request);
}

}  // namespace

SIM_EXPORT int pthread_cond_timedwait(pthread_cond_t *cond, pthread_mutex_t *mutex, const struct timespec *deadline)
{
    // Comes first in each exported function here, before the clock or the table of real calls is
    // used, since a program may make any of these calls as its first.
    sim_preload_ready();
    // This call names no clock: the deadline is on the one the condition variable was made with,
    // so it is read from cond. Taking the wrong one would compare times with unrelated starting
    // points.
    return wait_until(sim_cond_clock(cond), deadline, [&](const struct timespec *until) {
        return sim_real()->pthread_cond_timedwait(cond, mutex, until);
    });
}

SIM_EXPORT int pthread_cond_clockwait(pthread_cond_t *cond, pthread_mutex_t *mutex, clockid_t clock,
                                      const struct timespec *deadline)
{
    sim_preload_ready();
    // The same clock goes to wait_until and to the real call, so the moved deadline is read on the
    // clock it was worked out for.
    return wait_until(clock, deadline, [&](const struct timespec *until) {
        return sim_real()->pthread_cond_clockwait(cond, mutex, clock, until);
    });
}

SIM_EXPORT int sem_timedwait(sem_t *sem, const struct timespec *deadline)
{
    sim_preload_ready();
    // POSIX measures the deadline of sem_timedwait on CLOCK_REALTIME, as it does for the timed
    // mutex and read-write lock calls below that take no clock.
    return wait_until(CLOCK_REALTIME, deadline,
                      [&](const struct timespec *until) { return sim_real()->sem_timedwait(sem, until); });
}

SIM_EXPORT int sem_clockwait(sem_t *sem, clockid_t clock, const struct timespec *deadline)
{
    sim_preload_ready();
    return wait_until(clock, deadline,
                      [&](const struct timespec *until) { return sim_real()->sem_clockwait(sem, clock, until); });
}

SIM_EXPORT int pthread_mutex_timedlock(pthread_mutex_t *mutex, const struct timespec *deadline)
{
    sim_preload_ready();
    return wait_until(CLOCK_REALTIME, deadline,
                      [&](const struct timespec *until) { return sim_real()->pthread_mutex_timedlock(mutex, until); });
}

SIM_EXPORT int pthread_mutex_clocklock(pthread_mutex_t *mutex, clockid_t clock, const struct timespec *deadline)
{
    sim_preload_ready();
    return wait_until(clock, deadline, [&](const struct timespec *until) {
        return sim_real()->pthread_mutex_clocklock(mutex, clock, until);
    });
}

SIM_EXPORT int pthread_rwlock_timedrdlock(pthread_rwlock_t *lock, const struct timespec *deadline)
{
    sim_preload_ready();
    return wait_until(CLOCK_REALTIME, deadline, [&](const struct timespec *until) {
        return sim_real()->pthread_rwlock_timedrdlock(lock, until);
    });
}

SIM_EXPORT int pthread_rwlock_timedwrlock(pthread_rwlock_t *lock, const struct timespec *deadline)
{
    sim_preload_ready();
    return wait_until(CLOCK_REALTIME, deadline, [&](const struct timespec *until) {
        return sim_real()->pthread_rwlock_timedwrlock(lock, until);
    });
}

SIM_EXPORT int pthread_rwlock_clockrdlock(pthread_rwlock_t *lock, clockid_t clock, const struct timespec *deadline)
{
    sim_preload_ready();
    return wait_until(clock, deadline, [&](const struct timespec *until) {
        return sim_real()->pthread_rwlock_clockrdlock(lock, clock, until);
    });
}

SIM_EXPORT int pthread_rwlock_clockwrlock(pthread_rwlock_t *lock, clockid_t clock, const struct timespec *deadline)
{
    sim_preload_ready();
    return wait_until(clock, deadline, [&](const struct timespec *until) {
        return sim_real()->pthread_rwlock_clockwrlock(lock, clock, until);
    });
}

SIM_EXPORT int poll(struct pollfd *fds, nfds_t nfds, int timeout_ms)
{
    sim_preload_ready();
    if (sleeps(nfds, timeout_ms)) {
        // 0 is poll's answer for a timeout that ran out with nothing ready, the only way a poll
        // without descriptors can succeed.
        return 0;
    }
    return wait_for(timeout_ms > 0, [&] { return sim_real()->poll(fds, nfds, timeout_ms); });
}

SIM_EXPORT int __poll_chk(struct pollfd *fds, nfds_t nfds, int timeout_ms, size_t fds_size)
{
    sim_preload_ready();
    // Checked before the sleep and the wait, so that a bad count ends the program whichever path
    // it would take. With 8-byte entries, an fds_size of 64 allows an nfds of 8, and 9 aborts.
    if (nfds > fds_size / sizeof *fds) {
        __chk_fail();
    }
    if (sleeps(nfds, timeout_ms)) {
        return 0;
    }
    return wait_for(timeout_ms > 0, [&] { return sim_real()->poll_chk(fds, nfds, timeout_ms, fds_size); });
}

SIM_EXPORT int ppoll(struct pollfd *fds, nfds_t nfds, const struct timespec *timeout, const sigset_t *mask)
{
    sim_preload_ready();
    // Even with no descriptor to watch this goes to the real call, which puts mask in force for
    // the length of the wait.
    return wait_for(positive(timeout), [&] { return sim_real()->ppoll(fds, nfds, timeout, mask); });
}

SIM_EXPORT int __ppoll_chk(struct pollfd *fds, nfds_t nfds, const struct timespec *timeout, const sigset_t *mask,
                           size_t fds_size)
{
    sim_preload_ready();
    if (nfds > fds_size / sizeof *fds) {
        __chk_fail();
    }
    return wait_for(positive(timeout), [&] { return sim_real()->ppoll_chk(fds, nfds, timeout, mask, fds_size); });
}

SIM_EXPORT int select(int nfds, fd_set *read_fds, fd_set *write_fds, fd_set *except_fds, struct timeval *timeout)
{
    sim_preload_ready();
    // No timeout, a malformed one and a zero one go straight to the real select, which waits
    // without end, refuses it or returns at once. Past this line the timeout is valid and greater
    // than zero.
    if (timeout == nullptr || !valid(timeout) || (timeout->tv_sec == 0 && timeout->tv_usec == 0)) {
        return sim_real()->select(nfds, read_fds, write_fds, except_fds, timeout);
    }
    /* With no descriptor to watch, select is the sleep of old programs (and of Python before 3.11). */
    if (sim_clock_is_virtual() &&
        (nfds == 0 || (read_fds == nullptr && write_fds == nullptr && except_fds == nullptr))) {
        // 250000 microseconds become 250000000 ns; valid() has kept tv_usec below a full second.
        struct timespec request = {timeout->tv_sec, timeout->tv_usec * 1000L};
        sim_clock_sleep(CLOCK_MONOTONIC, false, &request);
        *timeout = {0, 0};
        // The timeout was set to zero first because Linux's select writes back the time left, and
        // programs may read it.
        return 0;
    }
    // True without a further test, as the timeouts that do not wait have returned above.
    return wait_for(true, [&] { return sim_real()->select(nfds, read_fds, write_fds, except_fds, timeout); });
}

SIM_EXPORT int pselect(int nfds, fd_set *read_fds, fd_set *write_fds, fd_set *except_fds,
                       const struct timespec *timeout, const sigset_t *mask)
{
    sim_preload_ready();
    return wait_for(positive(timeout),
                    [&] { return sim_real()->pselect(nfds, read_fds, write_fds, except_fds, timeout, mask); });
}

SIM_EXPORT int epoll_wait(int epfd, struct epoll_event *events, int max_events, int timeout_ms)
{
    sim_preload_ready();
    // 0 asks only for what is ready now and -1 waits without end; neither has a length to account
    // for on the virtual clock.
    return wait_for(timeout_ms > 0, [&] { return sim_real()->epoll_wait(epfd, events, max_events, timeout_ms); });
}

SIM_EXPORT int epoll_pwait(int epfd, struct epoll_event *events, int max_events, int timeout_ms, const sigset_t *mask)
{
    sim_preload_ready();
    return wait_for(timeout_ms > 0,
                    [&] { return sim_real()->epoll_pwait(epfd, events, max_events, timeout_ms, mask); });
}
