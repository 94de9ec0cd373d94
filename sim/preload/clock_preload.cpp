/* The time calls of the C library, taken over for the virtual clock (--virtual-clock). Without it they
 * pass straight through. glibc's sleep and usleep reach nanosleep inside the library, out of reach of
 * interposition, so they are taken over themselves. */
#include <errno.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include "clock/virtual_clock.h"
#include "preload/entry_points.h"
#include "preload/preload_setup.h"
#include "sys/real_calls.h"

// Answers the C library's clock readings and sleeps from the virtual clock, or hands them on to
// the real calls. Readings pass through sim_clock_read_ns as nanoseconds and are then converted to
// the caller's structure. Sleeps become a timespec for sim_clock_sleep, and its result is turned
// into each call's own way of failing: errno and -1, a returned error number, or the seconds left.
SIM_EXPORT int clock_gettime(clockid_t clock, struct timespec *now)
{
    sim_preload_ready();
    int64_t ns;
    if (sim_unchecked(now) != nullptr && sim_clock_read_ns(clock, &ns)) {
        return sim_clock_to_timespec(ns, now) ? 0 : -1;
    }
    return sim_real()->clock_gettime(clock, now);
}

SIM_EXPORT int gettimeofday(struct timeval *tv, void *tz)
{
    sim_preload_ready();
    int64_t ns;
    if (sim_unchecked(tv) != nullptr && sim_clock_read_ns(CLOCK_REALTIME, &ns)) {
        // Converted in a local first, so a failed conversion leaves the caller's tv unwritten.
        struct timespec now;
        if (!sim_clock_to_timespec(ns, &now)) {
            return -1;
        }
        tv->tv_sec = now.tv_sec;
        // The division drops the part below a microsecond: 123456789 ns gives 123456 us.
        tv->tv_usec = static_cast<suseconds_t>(now.tv_nsec / 1000);
        // The virtual clock has no time zone, so the real call fills tz alone and its result
        // stands.
        return tz == nullptr ? 0 : sim_real()->gettimeofday(nullptr, tz);
    }
    return sim_real()->gettimeofday(tv, tz);
}

SIM_EXPORT time_t time(time_t *result)
{
    sim_preload_ready();
    int64_t ns;
    if (!sim_clock_read_ns(CLOCK_REALTIME, &ns)) {
        return sim_real()->time(result);
    }
    struct timespec now;
    if (!sim_clock_to_timespec(ns, &now)) {
        return static_cast<time_t>(-1);
    }
    if (result != nullptr) {
        *result = now.tv_sec;
    }
    return now.tv_sec;
}

SIM_EXPORT int nanosleep(const struct timespec *request, struct timespec *remaining)
{
    sim_preload_ready();
    if (!sim_clock_is_virtual()) {
        return sim_real()->nanosleep(request, remaining);
    }
    // Has to come before sim_valid_request, which takes the request by reference and reads it.
    if (request == nullptr) {
        errno = EFAULT;
        return -1;
    }
    if (!sim_valid_request(*request)) {
        errno = EINVAL;
        return -1;
    }
    if (sim_clock_sleep(CLOCK_MONOTONIC, false, request, remaining) == EINTR) {
        errno = EINTR;
        return -1;
    }
    return 0;
}

SIM_EXPORT int clock_nanosleep(clockid_t clock, int flags, const struct timespec *request, struct timespec *remaining)
{
    sim_preload_ready();
    if (!sim_clock_is_virtual() || request == nullptr) {
        return sim_real()->clock_nanosleep(clock, flags, request, remaining);
    }
    if (!sim_valid_request(*request)) {
        return EINVAL;
    }
    // A negative result means the virtual clock did not take this sleep, and the real call does
    // it. Zero or above is returned as it is, since clock_nanosleep gives its error number and
    // leaves errno alone.
    int result = sim_clock_sleep(clock, (flags & TIMER_ABSTIME) != 0, request, remaining);
    return result >= 0 ? result : sim_real()->clock_nanosleep(clock, flags, request, remaining);
}

SIM_EXPORT int usleep(useconds_t us)
{
    sim_preload_ready();
    if (!sim_clock_is_virtual()) {
        return sim_real()->usleep(us);
    }
    // 2500000 us gives 2 s and 500000000 ns. The remainder keeps the nanoseconds below a second,
    // so no check of the request is needed.
    struct timespec request = {static_cast<time_t>(us / 1000000), static_cast<long>(us % 1000000) * 1000};
    if (sim_clock_sleep(CLOCK_MONOTONIC, false, &request, nullptr) == EINTR) {
        errno = EINTR;
        return -1;
    }
    return 0;
}

SIM_EXPORT unsigned int sleep(unsigned int seconds)
{
    sim_preload_ready();
    if (!sim_clock_is_virtual()) {
        return sim_real()->sleep(seconds);
    }
    /* As the C library's: a signal ends it early, with the seconds left, rounded up. */
    struct timespec request = {static_cast<time_t>(seconds), 0};
    struct timespec remaining = {0, 0};
    if (sim_clock_sleep(CLOCK_MONOTONIC, false, &request, &remaining) == EINTR) {
        // 2 s and 300000000 ns left give 3; exactly 2 s left give 2.
        return static_cast<unsigned int>(remaining.tv_sec) + (remaining.tv_nsec > 0 ? 1 : 0);
    }
    return 0;
}
