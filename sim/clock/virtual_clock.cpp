#include "clock/virtual_clock.h"

#include <atomic>
#include <errno.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "clock/census.h"
#include "clock/replies.h"
#include "sys/real_calls.h"

namespace {

constexpr int64_t ns_per_s = 1000000000;
/* Short enough never to show in a time stamp of whole seconds, long enough that a spinning reader
 * gets through a second in a million reads. */
constexpr int64_t read_tick_ns = 1000;

/* Virtual time stops after 50 years of sleeping: the latest start (2199) plus that still fits the 64-bit
 * nanosecond count, where a wrap would turn the clock back. */
constexpr int64_t max_elapsed_ns = INT64_C(50) * 366 * 86400 * ns_per_s;

/* A waiting thread looks again whether the run waits after this long, twice as long each time after, up
 * to the last: for when the last thread to wait blocks in a call that the simulator does not see. */
constexpr int64_t first_pause_ns = 50000;
constexpr int64_t last_pause_ns = 5000000;
/* A look takes far less; a stepper past this has died while it looked. */
constexpr int64_t stale_stepper_ns = 200000000;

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

int64_t real_now_ns()
{
    struct timespec now;
    sim_real()->clock_gettime(CLOCK_MONOTONIC, &now);
    return to_ns(now);
}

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

uint32_t generation_now()
{
    return state->waits.generation.load();
}

/* Waits for the clock to move on, or for a signal (EINTR), for at most wait_ns of real time. */
int await_step(uint32_t generation, int64_t wait_ns)
{
    struct timespec wait = {static_cast<time_t>(wait_ns / ns_per_s), static_cast<long>(wait_ns % ns_per_s)};
    long r = syscall(SYS_futex, &state->waits.generation, FUTEX_WAIT, generation, &wait, nullptr, 0);
    return r < 0 && errno == EINTR ? EINTR : 0;
}

}  // namespace

void sim_clock_state_init(sim_clock_state *clock, int64_t start_unix_ns)
{
    struct timespec now;
    sim_real()->clock_gettime(CLOCK_MONOTONIC, &now);
    clock->monotonic_start_ns = to_ns(now);
    clock->realtime_start_ns = start_unix_ns;
    clock->elapsed_ns.store(0);
    clock->waits.generation.store(0);
    clock->waits.stepper.store(0);
    for (sim_clock_wait &w : clock->waits.slots) {
        w.tid.store(0);
    }
    for (sim_clock_process &p : clock->waits.processes) {
        p.pid.store(0);
    }
}

void sim_clock_setup(bool on, sim_clock_state *clock)
{
    state = clock;
    virtual_on = on;
    if (on) {
        sim_clock_install_kick();
        sim_clock_replies_setup(sim_clock_join(&clock->waits));
        static pthread_once_t at_fork = PTHREAD_ONCE_INIT;
        pthread_once(&at_fork, [] {
            pthread_atfork(nullptr, nullptr, [] { sim_clock_replies_setup(sim_clock_join(&state->waits)); });
        });
    }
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

int sim_clock_sleep(clockid_t clock, bool abs_time, const struct timespec *request, struct timespec *remaining)
{
    int64_t limit = abs_time ? start_of(family_of(clock)) + max_elapsed_ns : max_elapsed_ns;
    int64_t left_ns = 0;
    int result = sim_clock_sleep_ns(clock, abs_time, to_ns_bounded(*request, limit), &left_ns);
    if (result == EINTR && remaining != nullptr && !abs_time) {
        remaining->tv_sec = static_cast<time_t>(left_ns / ns_per_s);
        remaining->tv_nsec = static_cast<long>(left_ns % ns_per_s);
    }
    return result;
}

bool sim_clock_deadline_of(clockid_t clock, int64_t instant_ns, int64_t *deadline)
{
    clock_family family = family_of(clock);
    if (!virtual_on || family == CLOCK_FAMILY_OTHER) {
        return false;
    }
    int64_t limit = start_of(family) + max_elapsed_ns;
    *deadline = (instant_ns < limit ? instant_ns : limit) - start_of(family);
    return true;
}

int64_t sim_clock_deadline_after(int64_t timeout_ns)
{
    int64_t elapsed = state->elapsed_ns.load();
    return timeout_ns < max_elapsed_ns - elapsed ? elapsed + timeout_ns : max_elapsed_ns;
}

bool sim_clock_reached(int64_t deadline)
{
    return state->elapsed_ns.load() >= deadline;
}

sim_clock_waits *sim_clock_run_waits(void)
{
    return &state->waits;
}

bool sim_clock_step(bool (*still_waits)(void *context), void *context)
{
    sim_clock_waits &waits = state->waits;
    const int32_t self = sim_clock_tid();
    const int64_t now = real_now_ns();
    int32_t holder = waits.stepper.load();
    /* A stepper that died while it looked is taken over once its look would long be over. */
    if (holder != 0 && now - waits.stepper_since_ns.load() < stale_stepper_ns) {
        return false;
    }
    if (!waits.stepper.compare_exchange_strong(holder, self)) {
        return false;
    }
    waits.stepper_since_ns.store(now);
    bool moved = false;
    const uint32_t generation = waits.generation.load();
    const uint32_t begun = waits.begun.load();
    const int64_t elapsed = state->elapsed_ns.load();
    bool some_due = false;
    int64_t earliest = sim_clock_earliest(&waits, elapsed, &some_due);
    if (some_due && sim_census_let_go_gone(&waits, elapsed)) {
        earliest = sim_clock_earliest(&waits, elapsed, &some_due);
    }
    /* A wait begun meanwhile may have an earlier deadline. */
    if (!some_due && earliest != sim_clock_never && sim_census_all_wait(&waits, elapsed, generation) &&
        waits.begun.load() == begun && (still_waits == nullptr || still_waits(context))) {
        advance_to(earliest);
        sim_clock_wake_due(&waits, state->elapsed_ns.load());
        moved = true;
    }
    waits.stepper.store(0);
    return moved;
}

int sim_clock_sleep_ns(clockid_t clock, bool abs_time, int64_t request_ns, int64_t *remaining_ns)
{
    int64_t deadline;
    if (abs_time) {
        if (!sim_clock_deadline_of(clock, request_ns, &deadline)) {
            return -1;
        }
    } else {
        if (!virtual_on || family_of(clock) == CLOCK_FAMILY_OTHER) {
            return -1;
        }
        deadline = sim_clock_deadline_after(request_ns);
    }
    const int slot = sim_clock_wait_begin(&state->waits, deadline, SIM_WAIT_SLEEP);
    if (slot < 0) {
        /* No slot left for it: the clock moves on by the sleep at once, as where threads never wait. */
        advance_to(deadline);
        sim_clock_wake_due(&state->waits, state->elapsed_ns.load());
        return 0;
    }
    int64_t pause_ns = first_pause_ns;
    int result = 0;
    while (!sim_clock_reached(deadline)) {
        const uint32_t generation = generation_now();
        if (sim_clock_step()) {
            pause_ns = first_pause_ns;
            continue;
        }
        if (sim_clock_reached(deadline)) {
            break;
        }
        if (await_step(generation, pause_ns) == EINTR) {
            result = EINTR;
            break;
        }
        pause_ns = pause_ns < last_pause_ns ? pause_ns * 2 : last_pause_ns;
    }
    sim_clock_wait_end(&state->waits, slot);
    if (result == EINTR && remaining_ns != nullptr) {
        int64_t elapsed = state->elapsed_ns.load();
        *remaining_ns = deadline > elapsed ? deadline - elapsed : 0;
    }
    return result;
}

void sim_clock_pass_ns(int64_t ns)
{
    if (ns <= 0) {
        return;
    }
    if (virtual_on) {
        /* By exactly ns, whatever reads and sleeps other processes make meanwhile, and never past the end;
         * the waits whose deadlines fall within it end. */
        int64_t elapsed = state->elapsed_ns.load();
        int64_t target;
        do {
            target = ns < max_elapsed_ns - elapsed ? elapsed + ns : max_elapsed_ns;
        } while (target > elapsed && !state->elapsed_ns.compare_exchange_weak(elapsed, target));
        sim_clock_wake_due(&state->waits, target);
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
