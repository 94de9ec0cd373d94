/* The time zone of the time stamps unless a program sets another: the console puts it into the environment
 * at start, the module at every init. A macro, so that the module's doc text is built from it. */
#ifndef TARVEL_SENSOR_DEFAULT_ZONE_H_
#define TARVEL_SENSOR_DEFAULT_ZONE_H_

#define TARVEL_DEFAULT_ZONE "TZ=Europe/Berlin"

#endif
