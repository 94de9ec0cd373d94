/* The simulated process's clock. Off, it is the system's; on, it stands still except where the process
 * sleeps or reads it, so runs are fast and their time stamps repeat exactly. */
#ifndef TARVEL_SIM_VIRTUAL_CLOCK_H_
#define TARVEL_SIM_VIRTUAL_CLOCK_H_

#include <stdint.h>
#include <time.h>

/* on: calendar time starts at start_unix_ns; monotonic time goes on from the system's present value. */
void sim_clock_setup(bool on, int64_t start_unix_ns);

bool sim_clock_is_virtual(void);

/* The process reads the clock: the value, for a clock the simulator keeps, after a tick of 1 us, so that
 * two reads never show the same instant and a loop that waits for the clock to move comes to an end.
 * Returns false for clocks it does not keep (CPU time), which pass through. */
bool sim_clock_read(clockid_t clock, struct timespec *now);

/* The process sleeps: the clock moves on by the time asked, or to the instant asked (abs_time). Returns
 * false for clocks it does not keep. */
bool sim_clock_sleep(clockid_t clock, bool abs_time, const struct timespec *request);

/* The bus clock for the chip's timing, in microseconds: the virtual monotonic clock, without a tick,
 * or the system's CLOCK_MONOTONIC when the clock is not virtual. */
uint64_t sim_clock_bus_us(void);

/* The instant for the world the chip measures (--scenario), read without a tick: seconds since the
 * clock's start, and Unix seconds. */
double sim_clock_since_start_s(void);
double sim_clock_unix_s(void);

#endif
