/* The two variants of the chip, as its variant register (0xf0) and the sensor library tell them apart. */
#ifndef TARVEL_SIM_VARIANT_H_
#define TARVEL_SIM_VARIANT_H_

#include <stdint.h>

constexpr uint8_t sim_variant_gas_low = 0x00;  /* BME680 */
constexpr uint8_t sim_variant_gas_high = 0x01; /* BME688 */

/* The sensor library takes 0x01 for the gas-high variant and any other value for the gas-low one; the
 * simulated chip's calibration, gas registers and formulas follow the same test. */
constexpr bool sim_variant_is_gas_high(uint8_t variant_id)
{
    return variant_id == sim_variant_gas_high;
}

#endif
