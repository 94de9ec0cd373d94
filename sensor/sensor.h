/* The one sensor of the process: its records and the three procedures both front ends run. */
#ifndef TARVEL_SENSOR_SENSOR_H_
#define TARVEL_SENSOR_SENSOR_H_

#include <stdint.h>
#include <time.h>

#include "bme68x.h"

extern struct bme68x_dev tarvel;
extern struct bme68x_conf conf;
extern struct bme68x_heatr_conf heatr_conf;
extern struct bme68x_data data;
extern uint8_t n_fields;
extern uint32_t del_period;

/* Each returns only on success; a failure is reported under the step's name and ends the process with -1. */
void sensor_setup_device();
void sensor_configure_forced(void (*on_conf_accepted)() = nullptr);
void sensor_measure_forced(struct tm *tm);

#endif
