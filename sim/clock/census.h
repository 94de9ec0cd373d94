/* Whether every thread of the run waits: the threads in a sleep of the simulator's, and those that /proc
 * shows blocked (in a call the simulator takes over, or in any other: a pipe, waitpid, a lock), of every
 * process of the run's list and of every process they started, whether it has joined the run yet or not
 * (a child between fork and exec, a program without the library). Two looks, one after the other, must
 * find every thread waiting and none of them run in between, so that no thread woken meanwhile is missed:
 * then every thread waited at one instant, after which only the world outside the run can wake one. A thread in a real
 * call with a deadline counts as waiting only while /proc shows it blocked there, not between the call's slices. */
#ifndef TARVEL_SIM_CENSUS_H_
#define TARVEL_SIM_CENSUS_H_

#include <stdint.h>

#include "clock/clock_waits.h"

/* Lets go the slots whose deadline came (at elapsed_ns) but whose thread has gone, killed where it waited
 * (SIGKILL), so that no one will ever take them; true where it let one go. */
bool sim_census_let_go_gone(sim_clock_waits *waits, int64_t elapsed_ns);

/* Only one thread of the run at a time (sim_clock_waits.stepper), which counts itself as waiting. A change
 * of waits->generation from generation (the clock moved meanwhile) makes it false. */
bool sim_census_all_wait(sim_clock_waits *waits, int64_t elapsed_ns, uint32_t generation);

#endif
