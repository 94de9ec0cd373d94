/* Stand-in for the GPIO library's interface on machines without it. */
#ifndef TARVEL_WIRINGPI_H_
#define TARVEL_WIRINGPI_H_

#define INPUT  0
#define OUTPUT 1

#ifdef __cplusplus
extern "C" {
#endif

int wiringPiSetupGpio(void);
void pinMode(int pin, int mode);
void delayMicroseconds(unsigned int howLong);

#ifdef __cplusplus
}
#endif

#endif
