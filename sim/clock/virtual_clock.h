/* clock/, the simulated time: the virtual clock and the waits reckoned on it. It uses sys/.
 *
 * The simulator's clock. Off, it is the system's; on, it stands still while any thread of the run has
 * work, and moves on only when every thread of every process of the run waits, then straight to the
 * earliest deadline among their waits: so runs are fast, their time stamps repeat exactly, and sleeps of
 * several threads or processes at once overlap as they would in real time. */
#ifndef TARVEL_SIM_VIRTUAL_CLOCK_H_
#define TARVEL_SIM_VIRTUAL_CLOCK_H_

#include <atomic>
#include <stdint.h>
#include <time.h>

#include "clock/clock_waits.h"

/* The run's start and how far the virtual clock has gone since, in the mapping its processes share. */
struct sim_clock_state {
    int64_t realtime_start_ns;  /* calendar time at the start: the virtual clock's INSTANT */
    int64_t monotonic_start_ns; /* the system's monotonic time at the start */
    std::atomic<int64_t> elapsed_ns;
    sim_clock_waits waits;
};

/* A new run's clock, starting now; under the virtual clock the calendar starts at start_unix_ns. */
void sim_clock_state_init(sim_clock_state *clock, int64_t start_unix_ns);

/* This process's clock: the run's, virtual when on. */
void sim_clock_setup(bool on, sim_clock_state *clock);

bool sim_clock_is_virtual(void);

/* The process reads the clock: the value in nanoseconds (since the epoch for the calendar clocks), for a
 * clock the simulator keeps, after a tick of 1 us, so that two reads never show the same instant and a loop
 * that waits for the clock to move comes to an end. Returns false for clocks it does not keep (CPU time),
 * which pass through. */
bool sim_clock_read_ns(clockid_t clock, int64_t *now_ns);

/* The same instant as the caller's time_t holds it. A 32-bit time_t ends at 2038-01-19T03:14:07Z; past
 * that the read is refused, once with a message on standard error, and returns false with errno
 * EOVERFLOW, as the C library's own 32-bit calls do, instead of wrapping round to 1901. */
bool sim_clock_to_timespec(int64_t ns, struct timespec *t);

/* The calling thread sleeps for the time asked, or until the instant asked (abs_time), on the virtual
 * clock: it waits until the clock has got there. Returns 0 then, EINTR when a signal came first (with what
 * was left of a relative sleep in remaining_ns, where given), or -1 for clocks it does not keep. */
int sim_clock_sleep(clockid_t clock, bool abs_time, const struct timespec *request, struct timespec *remaining);
int sim_clock_sleep_ns(clockid_t clock, bool abs_time, int64_t request_ns, int64_t *remaining_ns);

/* The instant on clock (ns, as clock_gettime gives it) as the clock's elapsed time, and the deadline of a
 * timeout of timeout_ns from now; false for clocks it does not keep. */
bool sim_clock_deadline_of(clockid_t clock, int64_t instant_ns, int64_t *deadline);
int64_t sim_clock_deadline_after(int64_t timeout_ns);

/* Whether the virtual clock has reached deadline (the clock's elapsed time). */
bool sim_clock_reached(int64_t deadline);

/* The run's waits, where a thread that waits on the virtual clock takes a slot. */
sim_clock_waits *sim_clock_run_waits(void);

/* A thread waiting with a slot tries to move the clock on: when every thread of the run waits, the clock
 * goes to the earliest deadline, and the threads whose deadlines came are woken. Returns whether it moved.
 * still_waits, where given, looks a last time at the thread's own wait before the clock moves: false
 * (what it waits for has come) keeps the clock where it is. */
bool sim_clock_step(bool (*still_waits)(void *context) = nullptr, void *context = nullptr);

/* The calling thread holds the bus for ns, a message's time on the wire: the virtual clock moves on by
 * exactly that, without a tick and with no real wait; the system's clock is slept on (a signal does not
 * cut the wait short), as the adapter's transfer blocks its caller. */
void sim_clock_pass_ns(int64_t ns);

/* The bus clock for the chip's timing, in microseconds: the virtual monotonic clock, without a tick,
 * or the system's CLOCK_MONOTONIC when the clock is not virtual. */
uint64_t sim_clock_bus_us(void);

/* The instant for the world the chip measures (--scenario), read without a tick: seconds since the
 * run's start, and Unix seconds. */
double sim_clock_since_start_s(void);
double sim_clock_unix_s(void);

#endif
