/* Register map of the simulated BME68x (datasheet memory map), as the chip itself sees it:
 * each register's address, then its fields as masks, then field values. */
#ifndef TARVEL_SIM_CHIP_REGISTERS_H_
#define TARVEL_SIM_CHIP_REGISTERS_H_

#include <stdint.h>

namespace sim_reg {

constexpr uint8_t field_get(uint8_t mask, uint8_t reg)
{
    return static_cast<uint8_t>((reg & mask) >> __builtin_ctz(mask));
}

constexpr uint8_t field_prep(uint8_t mask, uint8_t value)
{
    return static_cast<uint8_t>((value << __builtin_ctz(mask)) & mask);
}

/* Field data 0, read-only: 17 bytes from meas_status_0. */
constexpr uint8_t meas_status_0 = 0x1d;
constexpr uint8_t new_data_0 = 0x80;
constexpr uint8_t gas_measuring = 0x40;
constexpr uint8_t measuring = 0x20;
constexpr uint8_t gas_meas_index_0 = 0x0f;
constexpr uint8_t sub_meas_index_0 = 0x1e;
constexpr uint8_t press_msb = 0x1f;
constexpr uint8_t temp_msb = 0x22;
constexpr uint8_t hum_msb = 0x25;
constexpr uint8_t gas_r_msb_low = 0x2a;  /* BME680 */
constexpr uint8_t gas_r_msb_high = 0x2c; /* BME688 */
/* In gas_r_lsb, both variants. */
constexpr uint8_t gas_r_lsb_bits = 0xc0;
constexpr uint8_t gas_valid_r = 0x20;
constexpr uint8_t heat_stab_r = 0x10;
constexpr uint8_t gas_range_r = 0x0f;
constexpr uint8_t field0_last = 0x2d;

/* Heater set-points 0..9. */
constexpr uint8_t idac_heat_0 = 0x50;
constexpr uint8_t res_heat_0 = 0x5a;
constexpr uint8_t gas_wait_0 = 0x64;
constexpr uint8_t gas_wait_multiplier = 0xc0; /* times 1, 4, 16, 64 */
constexpr uint8_t gas_wait_base = 0x3f;       /* ms */
constexpr uint8_t heater_set_points = 10;
constexpr uint8_t gas_wait_shared = 0x6e;

constexpr uint8_t ctrl_gas_0 = 0x70;
constexpr uint8_t heat_off = 0x08;
constexpr uint8_t ctrl_gas_1 = 0x71;
constexpr uint8_t run_gas_h = 0x20; /* BME688 */
constexpr uint8_t run_gas_l = 0x10; /* BME680 */
constexpr uint8_t nb_conv = 0x0f;
constexpr uint8_t ctrl_hum = 0x72;
constexpr uint8_t osrs_h = 0x07;
constexpr uint8_t status = 0x73; /* spi_mem_page, SPI only */
constexpr uint8_t ctrl_meas = 0x74;
constexpr uint8_t osrs_t = 0xe0;
constexpr uint8_t osrs_p = 0x1c;
constexpr uint8_t mode = 0x03;
constexpr uint8_t mode_forced = 1;
constexpr uint8_t config = 0x75;

constexpr uint8_t chip_id = 0xd0;
constexpr uint8_t reset = 0xe0;
constexpr uint8_t reset_cmd = 0xb6;
constexpr uint8_t variant_id = 0xf0;

}  // namespace sim_reg

#endif
