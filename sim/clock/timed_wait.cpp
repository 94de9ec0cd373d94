/*
 * Brackets a blocking wait between a start call and sim_wait_end, which share the caller's
 * sim_timed_wait. The start call notes the virtual time and the system's monotonic time; for a
 * deadline it also works out the system time to wait until. sim_wait_end may follow only a start
 * that returned true, since a refused one can leave the record unfilled.
 */
#include "clock/timed_wait.h"

#include <limits>
#include <stdint.h>

#include "clock/virtual_clock.h"
#include "sys/kernel_calls.h"
#include "sys/real_calls.h"

namespace {

constexpr long ns_per_s = 1000000000;

/* a - b, or zero when b is later. */
struct timespec later_by(const struct timespec &a, const struct timespec &b)
{
    if (a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec <= b.tv_nsec)) {
        return {0, 0};
    }
    struct timespec d = {a.tv_sec - b.tv_sec, a.tv_nsec - b.tv_nsec};
    if (d.tv_nsec < 0) {
        // Borrows a second: 5.1 s less 3.9 s gives 2 s and -800000000 ns, which becomes 1 s and
        // 200000000 ns.
        d.tv_nsec += ns_per_s;
        --d.tv_sec;
    }
    return d;
}

/* a + d, held at the last second time_t can hold. */
struct timespec plus(const struct timespec &a, const struct timespec &d)
{
    constexpr time_t last = std::numeric_limits<time_t>::max();
    struct timespec sum = {a.tv_sec, a.tv_nsec + d.tv_nsec};
    if (sum.tv_nsec >= ns_per_s) {
        sum.tv_nsec -= ns_per_s;
        if (sum.tv_sec == last) {
            return {last, ns_per_s - 1};
        }
        ++sum.tv_sec;
    }
    // Compared by subtraction, because the sum itself could overflow time_t.
    if (d.tv_sec > last - sum.tv_sec) {
        return {last, ns_per_s - 1};
    }
    sum.tv_sec += d.tv_sec;
    return sum;
}

int64_t to_ns(const struct timespec &t)
{
    return sim_ns_of(t.tv_sec, t.tv_nsec);
}

/* A duration of ns (not negative), held at the longest that time_t can hold. */
struct timespec duration(int64_t ns)
{
    constexpr time_t last = std::numeric_limits<time_t>::max();
    if (ns / ns_per_s > last) {
        return {last, ns_per_s - 1};
    }
    return {static_cast<time_t>(ns / ns_per_s), static_cast<long>(ns % ns_per_s)};
}

bool begin(sim_timed_wait *wait, clockid_t clock)
{
    if (!sim_clock_read_ns(clock, &wait->virtual_start_ns)) {
        return false;
    }
    wait->clock = clock;
    sim_real()->clock_gettime(CLOCK_MONOTONIC, &wait->real_start);
    return true;
}

}  // namespace

bool sim_wait_until(sim_timed_wait *wait, clockid_t clock, const struct timespec *deadline,
                    struct timespec *real_deadline)
{
    if (!sim_valid_ns(deadline->tv_nsec)) {
        return false;
    }
    return sim_wait_until_ns(wait, clock, to_ns(*deadline), real_deadline);
}

bool sim_wait_until_ns(sim_timed_wait *wait, clockid_t clock, int64_t deadline_ns, struct timespec *real_deadline)
{
    struct timespec real_now;
    if (!sim_clock_is_virtual() || !begin(wait, clock) || sim_real()->clock_gettime(clock, &real_now) != 0) {
        return false;
    }
    // A deadline already past leaves zero, so the wait ends at once. With the virtual clock at 100
    // s, a deadline of 103 s and the system's clock at 40 s, real_deadline is 43 s.
    int64_t left_ns = deadline_ns > wait->virtual_start_ns ? deadline_ns - wait->virtual_start_ns : 0;
    *real_deadline = plus(real_now, duration(left_ns));
    return true;
}

bool sim_wait_for(sim_timed_wait *wait)
{
    return sim_clock_is_virtual() && begin(wait, CLOCK_MONOTONIC);
}

void sim_wait_end(const sim_timed_wait *wait)
{
    struct timespec real_end;
    sim_real()->clock_gettime(CLOCK_MONOTONIC, &real_end);
    // The target is an instant, not a further duration, so sleeps made elsewhere meanwhile are not
    // counted twice: from 10 s, a 2 s wait asks for 12 s and leaves a clock already at 15 s alone.
    sim_clock_sleep_ns(wait->clock, true, wait->virtual_start_ns + to_ns(later_by(real_end, wait->real_start)));
}
