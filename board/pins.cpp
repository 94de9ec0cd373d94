/* GPIO set-up of the indicator LEDs and the buzzer; nothing drives them afterwards. */
#include "pins.h"

#include "softTone.h"
#include "wiringPi.h"

namespace {

/* Broadcom GPIO numbers (wiringPiSetupGpio numbering). */
constexpr int red_led_pin = 22;
constexpr int yellow_led_pin = 27;
constexpr int green_led_pin = 17;
constexpr int buzzer_pin = 16;

}  // namespace

void zelk_wiringPi_init()
{
    wiringPiSetupGpio();
    pinMode(red_led_pin, OUTPUT);
    pinMode(yellow_led_pin, OUTPUT);
    pinMode(green_led_pin, OUTPUT);
    softToneCreate(buzzer_pin);
}
