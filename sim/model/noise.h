/* The sensor's typical noise (--noise SEED), drawn from a seeded sequence so that a run repeats: normal
 * deviates with the datasheet's RMS figures, 0.005 degrees Celsius, 0.12 Pa, 0.01 % relative humidity and
 * 1.5 % of the gas resistance. */
#ifndef TARVEL_SIM_NOISE_H_
#define TARVEL_SIM_NOISE_H_

#include <stdint.h>

#include "model/environment.h"

/* Adds one draw of noise to each value; *state is the sequence's, started at the seed. */
void sim_noise_add(uint64_t *state, sim_environment *environment);

#endif
