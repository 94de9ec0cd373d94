// The stand-in's wait: a signal during the sleep does not shorten it.
#include "transport.h"

#include <signal.h>
#include <string.h>
#include <sys/time.h>
#include <time.h>

#include <gtest/gtest.h>

namespace {

// Interrupts zelk_delay_us with a repeating SIGALRM and measures the wait on the monotonic clock;
// the handler's count in alarms proves that signals really arrived.
volatile sig_atomic_t alarms;

void on_alarm(int)
{
    alarms = alarms + 1;
}

int64_t monotonic_us()
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t{now.tv_sec} * 1000000 + now.tv_nsec / 1000;
}

TEST(delay, waits_the_whole_duration_through_signals)
{
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = on_alarm; // no SA_RESTART: the sleep returns EINTR
    ASSERT_EQ(sigaction(SIGALRM, &action, nullptr), 0);
    // The first signal comes after 5 ms and then one every 5 ms, so about a dozen can hit the 60
    // ms wait.
    struct itimerval every_5ms = {{0, 5000}, {0, 5000}};
    ASSERT_EQ(setitimer(ITIMER_REAL, &every_5ms, nullptr), 0);

    int64_t start = monotonic_us();
    zelk_delay_us(60000, nullptr);
    int64_t waited = monotonic_us() - start;

    struct itimerval off = {{0, 0}, {0, 0}};
    // Stops the timer before the checks, so no signal interrupts later code.
    setitimer(ITIMER_REAL, &off, nullptr);
    EXPECT_GT(alarms, 0);
    EXPECT_GE(waited, 60000);
}

}  // namespace
