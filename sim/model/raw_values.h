/* The raw ADC values a chip with a given calibration reports for a given environment. */
#ifndef TARVEL_SIM_RAW_VALUES_H_
#define TARVEL_SIM_RAW_VALUES_H_

#include <stdint.h>

#include "bme68x_defs.h"
#include "model/environment.h"

struct sim_raw_values {
    uint32_t temp_adc;  /* 20 bits */
    uint32_t pres_adc;  /* 20 bits */
    uint16_t hum_adc;
    uint16_t gas_adc;   /* 10 bits */
    uint8_t gas_range;  /* 0..15 */
};

/* Each raw value is the one whose compensated result lies nearest the environment's value: temperature
 * first, since its t_fine enters pressure and humidity; a humidity at or beyond 0 or 100 % gives the raw
 * value nearest the clamp edge that still reads exactly 0 or 100; the gas range is the lowest one whose ADC
 * value stays within 0..1023, as the chip's auto-ranging settles. Values beyond what the ADC can show
 * saturate at its end. variant_id 0x01 selects the gas-high formula, anything else the gas-low one. */
void sim_raw_values_for(const sim_environment *env, const bme68x_calib_data *calib, uint8_t variant_id,
                        sim_raw_values *raw);

#endif
