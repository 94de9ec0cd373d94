/* Stand-in for the GPIO library on machines without it: the set-up calls have no pins to act on. */
#include "softTone.h"
#include "wiringPi.h"

#include <errno.h>
#include <time.h>

int wiringPiSetupGpio(void)
{
    return 0;
}

void pinMode(int, int) {}

int softToneCreate(int)
{
    return 0;
}

/* Sleeps instead of spinning; a signal cuts the sleep short, so it resumes with the time that is left. */
void delayMicroseconds(unsigned int howLong)
{
    struct timespec left = {static_cast<time_t>(howLong / 1000000u), static_cast<long>(howLong % 1000000u) * 1000};
    while (clock_nanosleep(CLOCK_MONOTONIC, 0, &left, &left) == EINTR) {
    }
}
