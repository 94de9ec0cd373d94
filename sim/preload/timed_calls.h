/* The waits on the C library's own objects (condition variables, semaphores, mutexes, read-write locks)
 * until a deadline on the virtual clock, for the entry points of either width of time_t
 * (wait_preload.cpp, time64_preload.cpp). */
#ifndef TARVEL_SIM_TIMED_CALLS_H_
#define TARVEL_SIM_TIMED_CALLS_H_

#include <errno.h>
#include <pthread.h>
#include <stdint.h>
#include <time.h>

#include "clock/timed_wait.h"

/* A wait until deadline_ns on clock, in slices, each until a real deadline on the object's own clock
 * (real_clock); attempt(until) gives the call's result: 0, an error number, ETIMEDOUT at the slice's end,
 * or EINTR where a signal cut it short. pass() makes the call as it stands where the clock is not
 * virtual. */
template <typename Pass, typename Attempt>
int sim_timed_call(clockid_t clock, clockid_t real_clock, int64_t deadline_ns, Pass pass, Attempt attempt)
{
    sim_timed_wait wait;
    if (!sim_wait_until_ns(&wait, clock, deadline_ns)) {
        return pass();
    }
    int result = ETIMEDOUT;
    sim_wait_result outcome = sim_wait_run(&wait, [&](int64_t slice_ns) {
        struct timespec until = sim_wait_real_deadline(real_clock, slice_ns);
        result = attempt(&until);
        return result == ETIMEDOUT ? SIM_SLICE_OVER : result == EINTR ? SIM_SLICE_INTERRUPTED : SIM_SLICE_DONE;
    });
    return outcome == SIM_WAIT_TIMED_OUT ? ETIMEDOUT : result;
}

/* A condition variable's wait until deadline_ns on clock (its own clock). The mutex is the program's, held
 * between slices, so the clock is not stepped with it held (a thread waiting for it would look like one
 * that waits for good): after a slice the mutex is let go while the thread looks whether the run waits,
 * then taken again. Where the clock moved meanwhile, every thread had waited and nothing can have been
 * signalled, and the wait goes on; where another thread ran, the call returns as a wake-up without a
 * signal, which the program's loop around it expects, so that it looks at what that thread changed. */
template <typename Pass, typename Attempt>
int sim_timed_cond_wait(clockid_t clock, pthread_mutex_t *mutex, int64_t deadline_ns, Pass pass, Attempt attempt)
{
    sim_timed_wait wait;
    if (!sim_wait_until_ns(&wait, clock, deadline_ns)) {
        return pass();
    }
    int result;
    for (;;) {
        /* A deadline that has come is still a call of the C library's, which lets the mutex go and takes
         * it again: a thread waiting for the mutex gets its turn, as beside a wait that times out. */
        const bool waits = sim_wait_cond_slice(&wait);
        struct timespec until = sim_wait_real_deadline(clock, sim_wait_cond_slice_ns(&wait));
        result = attempt(&until);
        if (!waits || result != ETIMEDOUT) {
            break;
        }
        pthread_mutex_unlock(mutex);
        const bool moved = sim_wait_step(&wait);
        pthread_mutex_lock(mutex);
        if (sim_wait_reached(&wait) || !moved) {
            result = sim_wait_reached(&wait) ? ETIMEDOUT : 0;
            break;
        }
    }
    sim_wait_end(&wait);
    return result;
}

/* The same for the calls that give -1 and an errno (the semaphores'). */
template <typename Pass, typename Call>
int sim_timed_call_errno(clockid_t clock, clockid_t real_clock, int64_t deadline_ns, Pass pass, Call call)
{
    bool passed = false;
    int result = sim_timed_call(
        clock, real_clock, deadline_ns,
        [&] {
            passed = true;
            return pass();
        },
        [&](const struct timespec *until) { return call(until) == 0 ? 0 : errno; });
    if (passed || result == 0) {
        return result;
    }
    errno = result;
    return -1;
}

#endif
