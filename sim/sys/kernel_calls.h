/* What the versions of the C library's calls that go to the kernel themselves (sim_kernel_calls, and the
 * 64-bit time calls of a 32-bit C library) share: the timed waits on the C library's own objects, which
 * have no system call of their own. */
#ifndef TARVEL_SIM_KERNEL_CALLS_H_
#define TARVEL_SIM_KERNEL_CALLS_H_

#include <errno.h>
#include <pthread.h>
#include <stdint.h>
#include <time.h>

/* The clock that a condition variable's deadlines are on (pthread_condattr_setclock). */
clockid_t sim_cond_clock(pthread_cond_t *cond);

/* Nanoseconds as a deadline or a sleep holds them: from none to just under a second. */
inline bool sim_valid_ns(int64_t nanoseconds)
{
    return nanoseconds >= 0 && nanoseconds < 1000000000;
}

/* An instant or a duration in nanoseconds, held within what the count can hold, from seconds of a time_t
 * of either width. */
int64_t sim_ns_of(int64_t seconds, int64_t nanoseconds);

/* The clock in nanoseconds, past 2038 also where time_t has 32 bits. */
int64_t sim_kernel_now_ns(clockid_t clock);

/* A millisecond's sleep between two attempts. */
void sim_kernel_pause(void);

/* attempt() (0, an error number, or EBUSY while the object is taken) again after each pause until it gives
 * something else or deadline_ns on clock has passed (ETIMEDOUT); EINVAL for a deadline that is not valid
 * where the attempt alone does not do. */
template <typename Attempt>
int sim_kernel_retried_until(clockid_t clock, bool valid, int64_t deadline_ns, Attempt attempt)
{
    for (;;) {
        int result = attempt();
        if (result != EBUSY) {
            return result;
        }
        if (!valid) {
            return EINVAL;
        }
        if (sim_kernel_now_ns(clock) >= deadline_ns) {
            return ETIMEDOUT;
        }
        sim_kernel_pause();
    }
}

/* A wait on a condition until deadline_ns on clock. It may end without a signal, so it ends after a pause,
 * with the mutex taken again. */
int sim_kernel_cond_wait(pthread_mutex_t *mutex, clockid_t clock, bool valid, int64_t deadline_ns);

#endif
