// The pin set-up against a recording GPIO library, linked in place of the real one.
#include "pins.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {
// Replaces the GPIO functions with ones that append their name and arguments to gpio_calls, then
// runs zelk_wiringPi_init twice and compares the whole list, so that both the calls and their
// order count.
std::vector<std::string> gpio_calls;
}

extern "C" {
int wiringPiSetupGpio(void)
{
    gpio_calls.push_back("wiringPiSetupGpio");
    // Reports failure, yet the test expects the pin calls to follow and nothing to be printed: the
    // set-up ignores this result.
    return -1;
}
void pinMode(int pin, int mode)
{
    gpio_calls.push_back("pinMode " + std::to_string(pin) + " " + std::to_string(mode));
}
int softToneCreate(int pin)
{
    gpio_calls.push_back("softToneCreate " + std::to_string(pin));
    return -1;
}
void delayMicroseconds(unsigned int) {}
}

namespace {

TEST(pins, sets_up_leds_as_outputs_and_the_buzzer_as_tone_output_each_time)
{
    const std::vector<std::string> one_run = {"wiringPiSetupGpio", "pinMode 22 1", "pinMode 27 1", "pinMode 17 1",
                                              "softToneCreate 16"};
    gpio_calls.clear();
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    zelk_wiringPi_init();
    EXPECT_EQ(gpio_calls, one_run);
    zelk_wiringPi_init();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // The second run must repeat the full sequence, so a guard that initialises only once would
    // fail here.
    std::vector<std::string> two_runs = one_run;
    two_runs.insert(two_runs.end(), one_run.begin(), one_run.end());
    EXPECT_EQ(gpio_calls, two_runs);
}

}  // namespace
