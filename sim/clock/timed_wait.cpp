#include "clock/timed_wait.h"

#include "clock/clock_waits.h"
#include "clock/virtual_clock.h"
#include "sys/real_calls.h"

namespace {

constexpr int64_t ns_per_s = 1000000000;
/* The first slice takes no real time: the call is tried once before the clock may move. The next is short,
 * for a wait that a step of the clock ends at once; each after lasts twice as long, up to the last, as a
 * long wait needs to be looked at less often. */
constexpr int64_t first_slice_ns = 50000;
constexpr int64_t last_slice_ns = 5000000;

/* The last condition variable's wait of this thread, whose next call with the same deadline goes on with
 * its slices. */
__attribute__((tls_model("initial-exec"))) thread_local int64_t cond_deadline_ns = -1;
__attribute__((tls_model("initial-exec"))) thread_local int64_t cond_slice_ns = 0;

bool begin(sim_timed_wait *wait, int64_t deadline_ns)
{
    wait->deadline_ns = deadline_ns;
    wait->slice_ns = 0;
    wait->slot = sim_clock_wait_begin(sim_clock_run_waits(), deadline_ns, SIM_WAIT_CALL);
    sim_clock_take_kick();
    return true;
}

}  // namespace

bool sim_wait_until_ns(sim_timed_wait *wait, clockid_t clock, int64_t deadline_ns)
{
    int64_t deadline;
    return sim_clock_deadline_of(clock, deadline_ns, &deadline) && begin(wait, deadline);
}

bool sim_wait_for_ns(sim_timed_wait *wait, int64_t timeout_ns)
{
    return sim_clock_is_virtual() && begin(wait, sim_clock_deadline_after(timeout_ns));
}

bool sim_wait_slice(sim_timed_wait *wait, int64_t *slice_ns)
{
    /* The first slice, of no real time, is made even where the deadline has come: a lock that is free or a
     * descriptor that is ready is had at once, as with the C library's own call. */
    if (wait->slice_ns != 0 && sim_clock_reached(wait->deadline_ns)) {
        return false;
    }
    *slice_ns = wait->slice_ns;
    wait->slice_ns = wait->slice_ns == 0              ? first_slice_ns
                     : wait->slice_ns < last_slice_ns ? wait->slice_ns * 2
                                                      : last_slice_ns;
    sim_clock_wait_in_call(sim_clock_run_waits(), wait->slot, true);
    return true;
}

bool sim_wait_goes_on(sim_timed_wait *wait, sim_slice_end end)
{
    sim_clock_wait_in_call(sim_clock_run_waits(), wait->slot, false);
    const bool kicked = sim_clock_take_kick();
    if (kicked) {
        wait->slice_ns = first_slice_ns;
    }
    return end == SIM_SLICE_OVER || kicked;
}

void sim_wait_step_between(sim_timed_wait *wait, bool (*still_waits)(void *context), void *context)
{
    if (wait->slot >= 0 && !sim_clock_reached(wait->deadline_ns)) {
        sim_clock_step(still_waits, context);
    }
}

void sim_wait_end(sim_timed_wait *wait)
{
    sim_clock_wait_end(sim_clock_run_waits(), wait->slot);
}

bool sim_wait_cond_slice(sim_timed_wait *wait)
{
    if (sim_clock_reached(wait->deadline_ns)) {
        wait->slice_ns = 0;
        return false;
    }
    if (cond_deadline_ns == wait->deadline_ns) {
        cond_slice_ns = cond_slice_ns < last_slice_ns ? cond_slice_ns * 2 : last_slice_ns;
    } else {
        cond_deadline_ns = wait->deadline_ns;
        cond_slice_ns = first_slice_ns;
    }
    wait->slice_ns = cond_slice_ns;
    sim_clock_wait_in_call(sim_clock_run_waits(), wait->slot, true);
    return true;
}

int64_t sim_wait_cond_slice_ns(const sim_timed_wait *wait)
{
    return wait->slice_ns;
}

bool sim_wait_step(sim_timed_wait *wait)
{
    sim_clock_wait_in_call(sim_clock_run_waits(), wait->slot, false);
    return wait->slot >= 0 && sim_clock_step();
}

bool sim_wait_reached(const sim_timed_wait *wait)
{
    return sim_clock_reached(wait->deadline_ns);
}

int64_t sim_wait_left_ns(const sim_timed_wait *wait)
{
    int64_t now = sim_clock_deadline_after(0);
    return wait->deadline_ns > now ? wait->deadline_ns - now : 0;
}

struct timespec sim_wait_real_deadline(clockid_t clock, int64_t slice_ns)
{
    struct timespec t;
    sim_real()->clock_gettime(clock, &t);
    int64_t ns = t.tv_nsec + slice_ns % ns_per_s;
    t.tv_sec += static_cast<time_t>(slice_ns / ns_per_s + ns / ns_per_s);
    t.tv_nsec = static_cast<long>(ns % ns_per_s);
    return t;
}
