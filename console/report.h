/* The console's printed report: sensor variant, measurement settings and one line per reading. */
#ifndef TARVEL_CONSOLE_REPORT_H_
#define TARVEL_CONSOLE_REPORT_H_

#include <stdint.h>
#include <stdio.h>
#include <time.h>

#include "bme68x.h"

/* "BME68X is initialized" and the variant line; 0 is the gas-low variant, any other value the gas-high. */
void tarvel_print_variant(FILE *out, uint32_t variant_id);

/* The settings as the sensor library accepted them, under the heading "BME68X CONF". */
void tarvel_print_conf(FILE *out, const struct bme68x_conf *accepted);

/* One reading line: local time stamp, reading number and the compensated values. */
void tarvel_print_reading(FILE *out, const struct tm *stamp, uint16_t number, const struct bme68x_data *reading);

#endif
