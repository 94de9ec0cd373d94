/* Register map of the BME68x as the library uses it over I2C (datasheet memory map): each
 * register's address, then its fields as masks. Internal to the library. */
#ifndef BME68X_REGS_H_
#define BME68X_REGS_H_

#include <stdint.h>

namespace bme68x_reg {

/* A field's value from its register byte, and a register byte with a field replaced. */
constexpr uint8_t field_get(uint8_t mask, uint8_t reg)
{
    return static_cast<uint8_t>((reg & mask) >> __builtin_ctz(mask));
}

constexpr uint8_t field_prep(uint8_t mask, uint8_t reg, uint8_t value)
{
    return static_cast<uint8_t>((reg & ~mask) | ((value << __builtin_ctz(mask)) & mask));
}

/* Field data 0: 17 bytes from meas_status_0 to the BME688 gas result. */
constexpr uint8_t meas_status_0 = 0x1d;
constexpr uint8_t new_data_0 = 0x80;
constexpr uint8_t gas_meas_index_0 = 0x0f;
constexpr uint8_t field0_len = 17;

/* Offsets inside the field-data block. */
enum field0_offset : int {
    status_off = 0,
    meas_index_off = 1,
    press_msb_off = 2,
    press_lsb_off = 3,
    press_xlsb_off = 4,
    temp_msb_off = 5,
    temp_lsb_off = 6,
    temp_xlsb_off = 7,
    hum_msb_off = 8,
    hum_lsb_off = 9,
    gas_r_low_msb_off = 13,  /* BME680 */
    gas_r_low_lsb_off = 14,
    gas_r_high_msb_off = 15, /* BME688 */
    gas_r_high_lsb_off = 16,
};
/* In gas_r_lsb, both variants. */
constexpr uint8_t gas_r_lsb_bits = 0xc0;
constexpr uint8_t gas_valid_heat_stab = 0x30;
constexpr uint8_t gas_range = 0x0f;
/* In press_xlsb and temp_xlsb. */
constexpr uint8_t xlsb_bits = 0xf0;

constexpr uint8_t idac_heat_0 = 0x50;
constexpr uint8_t res_heat_0 = 0x5a;
constexpr uint8_t gas_wait_0 = 0x64;

constexpr uint8_t ctrl_gas_0 = 0x70;
constexpr uint8_t heat_off = 0x08;
constexpr uint8_t ctrl_gas_1 = 0x71;
constexpr uint8_t odr_3 = 0x80;
constexpr uint8_t run_gas = 0x30;
constexpr uint8_t nb_conv = 0x0f;
constexpr uint8_t ctrl_hum = 0x72;
constexpr uint8_t osrs_h = 0x07;
constexpr uint8_t status = 0x73;
constexpr uint8_t ctrl_meas = 0x74;
constexpr uint8_t osrs_t = 0xe0;
constexpr uint8_t osrs_p = 0x1c;
constexpr uint8_t mode = 0x03;
constexpr uint8_t config = 0x75;
constexpr uint8_t odr_2_0 = 0xe0;
constexpr uint8_t filter = 0x1c;

constexpr uint8_t chip_id = 0xd0;
constexpr uint8_t reset = 0xe0;
constexpr uint8_t variant_id = 0xf0;

/* run_gas values: the BME680 enables gas with bit 4, the BME688 with bit 5. */
constexpr uint8_t run_gas_low = 1;
constexpr uint8_t run_gas_high = 2;

}  // namespace bme68x_reg

#endif
