#include "model/noise.h"

#include <cmath>

namespace {

constexpr double temperature_rms = 0.005; /* degrees Celsius */
constexpr double pressure_rms = 0.12;     /* Pa */
constexpr double humidity_rms = 0.01;     /* % relative humidity */
constexpr double gas_rms_share = 0.015;   /* of the resistance */

/* splitmix64: a full-period 64-bit sequence from any seed, zero included. */
uint64_t next(uint64_t *state)
{
    uint64_t z = (*state += UINT64_C(0x9e3779b97f4a7c15));
    z = (z ^ (z >> 30)) * UINT64_C(0xbf58476d1ce4e5b9);
    z = (z ^ (z >> 27)) * UINT64_C(0x94d049bb133111eb);
    return z ^ (z >> 31);
}

/* In (0, 1]: 53 random bits, never 0, whose logarithm the Box-Muller transform takes. */
double uniform(uint64_t *state)
{
    return static_cast<double>((next(state) >> 11) + 1) * 0x1.0p-53;
}

/* A standard normal deviate (Box-Muller; the second of each pair is let go, for a sequence that
 * depends on nothing but the draws made). */
double normal(uint64_t *state)
{
    const double radius = std::sqrt(-2.0 * std::log(uniform(state)));
    return radius * std::cos(2.0 * M_PI * uniform(state));
}

}  // namespace

void sim_noise_add(uint64_t *state, sim_environment *environment)
{
    environment->temperature += temperature_rms * normal(state);
    environment->pressure += pressure_rms * normal(state);
    environment->humidity += humidity_rms * normal(state);
    environment->gas_resistance *= 1.0 + gas_rms_share * normal(state);
}
