#include "clock/virtual_clock.h"

#include <atomic>
#include <errno.h>
#include <sched.h>
#include <unistd.h>

#include "sys/real_calls.h"

namespace {

constexpr int64_t ns_per_s = 1000000000;
/* Short enough never to show in a time stamp of whole seconds, long enough that a spinning reader
 * gets through a second in a million reads. */
constexpr int64_t read_tick_ns = 1000;

/* Virtual time stops after 50 years of sleeping: the latest start (2199) plus that still fits the 64-bit
 * nanosecond count, where a wrap would turn the clock back. */
constexpr int64_t max_elapsed_ns = INT64_C(50) * 366 * 86400 * ns_per_s;

static_assert(std::atomic<int64_t>::is_always_lock_free, "the clock is shared by processes, without a lock");

bool virtual_on = false;
/* The run's clock, in the mapping its processes share. */
sim_clock_state *state = nullptr;

int64_t to_ns(const struct timespec &t)
{
    return static_cast<int64_t>(t.tv_sec) * ns_per_s + t.tv_nsec;
}

/* A requested duration or instant, held to what the clock can reach. */
int64_t to_ns_bounded(const struct timespec &t, int64_t limit)
{
    return t.tv_sec >= limit / ns_per_s ? limit : to_ns(t);
}

std::atomic<bool> beyond_reported{false};

/* Moves the clock on to target, never back and never past its end. */
void advance_to(int64_t target)
{
    if (target > max_elapsed_ns) {
        target = max_elapsed_ns;
    }
    int64_t elapsed = state->elapsed_ns.load();
    while (target > elapsed && !state->elapsed_ns.compare_exchange_weak(elapsed, target)) {
    }
}

enum clock_family { CLOCK_FAMILY_REAL, CLOCK_FAMILY_MONOTONIC, CLOCK_FAMILY_OTHER };

clock_family family_of(clockid_t clock)
{
    switch (clock) {
    case CLOCK_REALTIME:
    case CLOCK_REALTIME_COARSE:
    case CLOCK_REALTIME_ALARM:
    case CLOCK_TAI:
        return CLOCK_FAMILY_REAL;
    case CLOCK_MONOTONIC:
    case CLOCK_MONOTONIC_RAW:
    case CLOCK_MONOTONIC_COARSE:
    case CLOCK_BOOTTIME:
    case CLOCK_BOOTTIME_ALARM:
        return CLOCK_FAMILY_MONOTONIC;
    default:
        return CLOCK_FAMILY_OTHER;
    }
}

int64_t start_of(clock_family family)
{
    return family == CLOCK_FAMILY_REAL ? state->realtime_start_ns : state->monotonic_start_ns;
}

}  // namespace

void sim_clock_state_init(sim_clock_state *clock, int64_t start_unix_ns)
{
    struct timespec now;
    sim_real()->clock_gettime(CLOCK_MONOTONIC, &now);
    clock->monotonic_start_ns = to_ns(now);
    clock->realtime_start_ns = start_unix_ns;
    clock->elapsed_ns.store(0);
}

void sim_clock_setup(bool on, sim_clock_state *clock)
{
    state = clock;
    virtual_on = on;
}

bool sim_clock_is_virtual(void)
{
    return virtual_on;
}

bool sim_clock_read_ns(clockid_t clock, int64_t *now_ns)
{
    clock_family family = family_of(clock);
    if (!virtual_on || family == CLOCK_FAMILY_OTHER) {
        return false;
    }
    int64_t elapsed = state->elapsed_ns.fetch_add(read_tick_ns) + read_tick_ns;
    *now_ns = start_of(family) + elapsed;
    return true;
}

bool sim_clock_to_timespec(int64_t ns, struct timespec *t)
{
    time_t seconds = static_cast<time_t>(ns / ns_per_s);
    if (seconds != ns / ns_per_s) {
        if (!beyond_reported.exchange(true)) {
            static const char message[] =
                "tarvel-sim: the virtual clock is past 2038-01-19T03:14:07Z, the end of this program's 32-bit "
                "time_t: its clock calls fail with EOVERFLOW\n";
            (void)!sim_real()->write(STDERR_FILENO, message, sizeof message - 1);
        }
        errno = EOVERFLOW;
        return false;
    }
    t->tv_sec = seconds;
    t->tv_nsec = static_cast<long>(ns % ns_per_s);
    return true;
}

bool sim_clock_sleep(clockid_t clock, bool abs_time, const struct timespec *request)
{
    int64_t limit = abs_time ? start_of(family_of(clock)) + max_elapsed_ns : max_elapsed_ns;
    return sim_clock_sleep_ns(clock, abs_time, to_ns_bounded(*request, limit));
}

bool sim_clock_sleep_ns(clockid_t clock, bool abs_time, int64_t request_ns)
{
    clock_family family = family_of(clock);
    if (!virtual_on || family == CLOCK_FAMILY_OTHER) {
        return false;
    }
    if (abs_time) {
        int64_t limit = start_of(family) + max_elapsed_ns;
        advance_to((request_ns < limit ? request_ns : limit) - start_of(family));
    } else {
        int64_t elapsed = state->elapsed_ns.load();
        advance_to(elapsed + (request_ns < max_elapsed_ns ? request_ns : max_elapsed_ns));
    }
    /* Other threads get their turn, as they would while this one slept. */
    sched_yield();
    return true;
}

void sim_clock_pass_ns(int64_t ns)
{
    if (ns <= 0) {
        return;
    }
    if (virtual_on) {
        /* By exactly ns, whatever reads and sleeps other processes make meanwhile, and never past the end. */
        int64_t elapsed = state->elapsed_ns.load();
        int64_t target;
        do {
            target = ns < max_elapsed_ns - elapsed ? elapsed + ns : max_elapsed_ns;
        } while (target > elapsed && !state->elapsed_ns.compare_exchange_weak(elapsed, target));
        return;
    }
    struct timespec deadline;
    sim_real()->clock_gettime(CLOCK_MONOTONIC, &deadline);
    const int64_t end = to_ns(deadline) + ns;
    deadline.tv_sec = static_cast<time_t>(end / ns_per_s);
    deadline.tv_nsec = static_cast<long>(end % ns_per_s);
    while (sim_real()->clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
    }
}

uint64_t sim_clock_bus_us(void)
{
    if (virtual_on) {
        return static_cast<uint64_t>((state->monotonic_start_ns + state->elapsed_ns.load()) / 1000);
    }
    struct timespec now;
    sim_real()->clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(to_ns(now) / 1000);
}

double sim_clock_since_start_s(void)
{
    return static_cast<double>(static_cast<int64_t>(sim_clock_bus_us() * 1000) - state->monotonic_start_ns) / 1e9;
}

double sim_clock_unix_s(void)
{
    if (virtual_on) {
        return static_cast<double>(state->realtime_start_ns + state->elapsed_ns.load()) / 1e9;
    }
    struct timespec now;
    sim_real()->clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<double>(to_ns(now)) / 1e9;
}
