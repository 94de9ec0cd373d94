/* GPIO set-up of the indicator LEDs and the buzzer. */
#ifndef TARVEL_BOARD_PINS_H_
#define TARVEL_BOARD_PINS_H_

void zelk_wiringPi_init();

#endif
