/* Waits with a deadline or a timeout under the virtual clock: a real call that something else may end
 * early (a descriptor that becomes ready, a condition signalled), whose deadline is on the virtual clock.
 * The wait holds a slot with its deadline, and the call is made again in short slices of real time, in
 * between which the thread looks whether the run waits and the clock can move on; once the clock reaches
 * the deadline, the thread is woken (a signal ends the call where a signal can) and the wait times out. */
#ifndef TARVEL_SIM_TIMED_WAIT_H_
#define TARVEL_SIM_TIMED_WAIT_H_

#include <stdint.h>
#include <time.h>

struct sim_timed_wait {
    int64_t deadline_ns; /* the clock's elapsed time */
    int64_t slice_ns;
    int slot;
};

/* A wait until the instant deadline_ns on clock, or for a timeout of timeout_ns from now. False when the
 * clock is not virtual or is not one it keeps: the call then takes its arguments as they stand. */
bool sim_wait_until_ns(sim_timed_wait *wait, clockid_t clock, int64_t deadline_ns);
bool sim_wait_for_ns(sim_timed_wait *wait, int64_t timeout_ns);

/* How one slice of the real call ended. */
enum sim_slice_end {
    SIM_SLICE_DONE,        /* the call has its result (ready, woken, an error): the wait ends with it */
    SIM_SLICE_OVER,        /* its real time ran out */
    SIM_SLICE_INTERRUPTED, /* a signal ended it */
};

/* Before each slice: false once the deadline has come (the wait times out); else the real time the slice
 * lasts, and the thread counts as inside the call. */
bool sim_wait_slice(sim_timed_wait *wait, int64_t *slice_ns);
/* After a slice that did not end the wait for good: for SIM_SLICE_INTERRUPTED, whether the signal was the
 * simulator's own, after which the wait goes on; a program's signal ends it. */
bool sim_wait_goes_on(sim_timed_wait *wait, sim_slice_end end);
/* Between two slices the thread looks whether the run waits, and moves the clock on if so, after a last
 * look at its own call (still_waits) finds nothing come. */
void sim_wait_step_between(sim_timed_wait *wait, bool (*still_waits)(void *context), void *context);
void sim_wait_end(sim_timed_wait *wait);

/* The wait's outcome. */
enum sim_wait_result { SIM_WAIT_DONE, SIM_WAIT_TIMED_OUT, SIM_WAIT_INTERRUPTED };

/* slice(slice_ns) once per slice, until it is done, the deadline comes, or a program's signal ends it.
 * The last look before the clock moves is a slice of no real time. */
template <typename Slice>
sim_wait_result sim_wait_run(sim_timed_wait *wait, Slice slice)
{
    sim_wait_result result = SIM_WAIT_TIMED_OUT;
    int64_t slice_ns;
    struct look {
        Slice *slice;
        bool done;
        static bool still_waits(void *context)
        {
            look *l = static_cast<look *>(context);
            l->done = (*l->slice)(0) == SIM_SLICE_DONE;
            return !l->done;
        }
    } last_look = {&slice, false};
    while (sim_wait_slice(wait, &slice_ns)) {
        sim_slice_end end = slice(slice_ns);
        if (end == SIM_SLICE_DONE) {
            result = SIM_WAIT_DONE;
            break;
        }
        if (!sim_wait_goes_on(wait, end)) {
            result = SIM_WAIT_INTERRUPTED;
            break;
        }
        sim_wait_step_between(wait, look::still_waits, &last_look);
        if (last_look.done) {
            result = SIM_WAIT_DONE;
            break;
        }
    }
    sim_wait_end(wait);
    return result;
}

/* A condition variable's wait is one slice per call, the program's loop making the next (see
 * sim_timed_cond_wait): false once the deadline has come, when the slice takes no real time; else the
 * thread counts as inside the call, whose real length grows from one call to the next with the same
 * deadline. */
bool sim_wait_cond_slice(sim_timed_wait *wait);
int64_t sim_wait_cond_slice_ns(const sim_timed_wait *wait);
/* After the slice: the thread looks whether the run waits, and moves the clock on if so; whether it moved. */
bool sim_wait_step(sim_timed_wait *wait);
bool sim_wait_reached(const sim_timed_wait *wait);

/* The time left to the wait's deadline on the virtual clock, for the calls that hand it back. */
int64_t sim_wait_left_ns(const sim_timed_wait *wait);

/* A real deadline slice_ns from now on the system's clock. */
struct timespec sim_wait_real_deadline(clockid_t clock, int64_t slice_ns);

#endif
