/* Waits with a deadline or a timeout under the virtual clock. The program reckons its deadlines on the
 * virtual clock, which may run far ahead of the system's, while the C library waits on the system's: a
 * wait is therefore made on the system's clock for the time left to its deadline on the virtual clock,
 * and afterwards the virtual clock moves on by the time that really passed, as a sleep moves it on. */
#ifndef TARVEL_SIM_TIMED_WAIT_H_
#define TARVEL_SIM_TIMED_WAIT_H_

#include <stdint.h>
#include <time.h>

struct sim_timed_wait {
    clockid_t clock;
    int64_t virtual_start_ns;      /* on clock */
    struct timespec real_start;    /* on the system's CLOCK_MONOTONIC */
};

/* A wait until deadline on clock. Returns false when the clock is not virtual, is not one it keeps, or
 * the deadline is no valid time: the call then takes deadline as it stands. Otherwise real_deadline is
 * the same moment on the system's clock of that name. */
bool sim_wait_until(sim_timed_wait *wait, clockid_t clock, const struct timespec *deadline,
                    struct timespec *real_deadline);
/* The same with the deadline in nanoseconds, for callers whose time_t is not the simulator's own. */
bool sim_wait_until_ns(sim_timed_wait *wait, clockid_t clock, int64_t deadline_ns, struct timespec *real_deadline);

/* A wait for a timeout counted from now (poll, select, epoll_wait), which the system waits out as it
 * stands. Returns false when the clock is not virtual. */
bool sim_wait_for(sim_timed_wait *wait);

/* After a wait begun with either: the virtual clock moves on by the time that passed since, never back. */
void sim_wait_end(const sim_timed_wait *wait);

#endif
