/* Conversion timing of a TPHG cycle, shared by the duration the library reports and the bound of its wait for
 * sleep mode. Internal to the library. */
#ifndef BME68X_MEASUREMENT_TIMING_H_
#define BME68X_MEASUREMENT_TIMING_H_

#include <stdint.h>

#include "bme68x_defs.h"

namespace bme68x_timing {

/* One T, P or H ADC cycle; oversampling xN costs N cycles. */
constexpr uint32_t adc_cycle_us = 1963;
/* Switching between the T, P, H and gas phases. */
constexpr uint32_t tph_switching_us = 477 * 4;
/* The gas slot is part of every cycle, real or dummy, so the timing stays the same without gas. */
constexpr uint32_t gas_slot_us = 477 * 5;
/* Wake-up from sleep into forced mode. */
constexpr uint32_t wake_up_us = 1000;

/* ADC cycles per oversampling code 0..5 (skipped, x1 .. x16). */
constexpr uint8_t os_cycles[6] = {0, 1, 2, 4, 8, 16};
constexpr uint8_t os_code_max = BME68X_OS_16X;

constexpr uint32_t forced_dur_us(uint32_t cycles)
{
    return adc_cycle_us * cycles + tph_switching_us + gas_slot_us + wake_up_us;
}

/* gas_wait 0xFF: 63 ms times 64, the longest heating time the chip can be set to. */
constexpr uint32_t heater_dur_max_us = 4032u * 1000u;
/* Three channels at x16 plus the longest heating: 4,131,517 us. */
constexpr uint32_t longest_forced_cycle_us = forced_dur_us(3 * 16) + heater_dur_max_us;

}  // namespace bme68x_timing

#endif
