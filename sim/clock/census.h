/* Whether every thread of the run waits: the threads in a sleep of the simulator's, and those that /proc
 * shows blocked (in a call the simulator takes over, or in any other: a pipe, waitpid, a lock), of every
 * process of the run's list and of every process they started, whether it has joined the run yet or not
 * (a child between fork and exec, a program without the library). Two looks, quiet real time apart, must
 * find every thread waiting and none of them run in between, so that neither a thread woken meanwhile
 * nor a reply from outside the run that comes within that time is missed. A thread in a real call with a
 * deadline counts as waiting only while /proc shows it blocked there, not between the call's slices. */
#ifndef TARVEL_SIM_CENSUS_H_
#define TARVEL_SIM_CENSUS_H_

#include <stdint.h>

#include "clock/clock_waits.h"

/* Only one thread of the run at a time (sim_clock_waits.stepper), which counts itself as waiting. quiet_ns:
 * the real time between the looks, during which a change of waits->generation from generation ends the
 * look early, with false. */
bool sim_census_all_wait(sim_clock_waits *waits, int64_t elapsed_ns, uint32_t generation, int64_t quiet_ns);

#endif
