/*
 * Turns a deadline on the virtual clock into a real one, then moves the virtual clock on by the
 * real time the wait took. sim_wait_until or sim_wait_for fills the record with both starting
 * instants. sim_wait_end reads them, so it may follow only a start that returned true.
 */
#include "timed_wait.h"

#include <limits>
#include <stdint.h>

#include "real_calls.h"
#include "virtual_clock.h"

namespace {

constexpr long ns_per_s = 1000000000;

/* a - b, or zero when b is later. */
struct timespec later_by(const struct timespec &a, const struct timespec &b) {
    if (a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec <= b.tv_nsec)) {
        return {0, 0};
    }
    struct timespec d = {a.tv_sec - b.tv_sec, a.tv_nsec - b.tv_nsec};
    // 5 s 200000000 ns less 3 s 700000000 ns gives 2 s and -500000000 ns; the borrow makes it 1 s
    // 500000000 ns.
    if (d.tv_nsec < 0) {
        d.tv_nsec += ns_per_s;
        --d.tv_sec;
    }
    return d;
}

/* a + d, held at the last second time_t can hold. */
struct timespec plus(const struct timespec &a, const struct timespec &d) {
    constexpr time_t last = std::numeric_limits<time_t>::max();
    struct timespec sum = {a.tv_sec, a.tv_nsec + d.tv_nsec};
    // Two valid nanosecond parts make at most 1999999998, so one carry is enough.
    if (sum.tv_nsec >= ns_per_s) {
        sum.tv_nsec -= ns_per_s;
        if (sum.tv_sec == last) {
            return {last, ns_per_s - 1};
        }
        ++sum.tv_sec;
    }
    if (d.tv_sec > last - sum.tv_sec) {
        return {last, ns_per_s - 1};
    }
    sum.tv_sec += d.tv_sec;
    return sum;
}

bool begin(sim_timed_wait *wait, clockid_t clock) {
    if (!sim_clock_read(clock, &wait->virtual_start)) {
        return false;
    }
    wait->clock = clock;
    // Monotonic whatever the wait's clock, so setting the system time cannot distort the measured
    // length.
    sim_real()->clock_gettime(CLOCK_MONOTONIC, &wait->real_start);
    return true;
}

}  // namespace

bool sim_wait_until(sim_timed_wait *wait, clockid_t clock, const struct timespec *deadline,
                    struct timespec *real_deadline) {
    if (!sim_clock_is_virtual() || deadline->tv_nsec < 0 || deadline->tv_nsec >= ns_per_s) {
        return false;
    }
    struct timespec real_now;
    // With the virtual clock at 100 s, the real one at 5000 s and a deadline of 103 s, the real
    // deadline is 5003 s; a deadline already passed gives the real time now.
    if (!begin(wait, clock) || sim_real()->clock_gettime(clock, &real_now) != 0) {
        return false;
    }
    *real_deadline = plus(real_now, later_by(*deadline, wait->virtual_start));
    return true;
}

bool sim_wait_for(sim_timed_wait *wait) {
    return sim_clock_is_virtual() && begin(wait, CLOCK_MONOTONIC);
}

void sim_wait_end(const sim_timed_wait *wait) {
    struct timespec real_end;
    sim_real()->clock_gettime(CLOCK_MONOTONIC, &real_end);
    struct timespec until = plus(wait->virtual_start, later_by(real_end, wait->real_start));
    sim_clock_sleep(wait->clock, true, &until);
}
