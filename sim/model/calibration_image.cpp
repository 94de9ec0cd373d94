/* Coefficients within the ranges public dumps of real BME680 and BME688 chips show, and their register
 * layout (datasheet memory map). */
#include "model/calibration_image.h"

#include <string.h>

#include "config/variant.h"

namespace {

/* Calibration registers by the datasheet's names; a pair is the address of its lsb, the msb follows. */
enum calibration_register : uint8_t {
    // These three sit in block 3, which starts at 0x00 but comes last in the joined image.
    res_heat_val = 0x00,
    res_heat_range = 0x02,  /* bits 5:4 */
    range_sw_err = 0x04,    /* bits 7:4, a signed nibble */
    par_t2 = 0x8a,
    par_t3 = 0x8c,
    par_p1 = 0x8e,
    par_p2 = 0x90,
    par_p3 = 0x92,
    par_p4 = 0x94,
    par_p5 = 0x96,
    // par_p7 comes before par_p6 in the register file, so the addresses here do not follow the
    // coefficients' numbers.
    par_p7 = 0x98,
    par_p6 = 0x99,
    par_p8 = 0x9c,
    par_p9 = 0x9e,
    par_p10 = 0xa0,
    par_h2_msb = 0xe1,
    par_h2_h1_lsb = 0xe2,   /* par_h2 bits 3:0 in 7:4, par_h1 bits 3:0 in 3:0 */
    par_h1_msb = 0xe3,
    par_h3 = 0xe4,
    par_h4 = 0xe5,
    par_h5 = 0xe6,
    par_h6 = 0xe7,
    par_h7 = 0xe8,
    // par_t1 lies in block 2, apart from par_t2 and par_t3 at the start of block 1.
    par_t1 = 0xe9,
    par_gh2 = 0xeb,
    par_gh1 = 0xed,
    par_gh3 = 0xee,
};

// The empty braces zero every member that is not assigned below.
bme68x_calib_data gas_low_sample()
{
    bme68x_calib_data c{};
    c.par_t1 = 26198;
    c.par_t2 = 26455;
    c.par_t3 = 3;
    c.par_p1 = 35812;
    c.par_p2 = -10361;
    c.par_p3 = 88;
    c.par_p4 = 6511;
    c.par_p5 = -117;
    c.par_p6 = 30;
    c.par_p7 = 31;
    c.par_p8 = -1502;
    c.par_p9 = -2970;
    c.par_p10 = 30;
    c.par_h1 = 781;
    c.par_h2 = 1009;
    c.par_h3 = 0;
    c.par_h4 = 45;
    c.par_h5 = 20;
    c.par_h6 = 120;
    c.par_h7 = -100;
    c.par_gh1 = -31;
    c.par_gh2 = -9874;
    c.par_gh3 = 18;
    c.res_heat_range = 1;
    c.res_heat_val = 44;
    // Has to fit a signed nibble, -8 to 7, because only four bits of it reach the register.
    c.range_sw_err = -1;
    return c;
}

bme68x_calib_data gas_high_sample()
{
    bme68x_calib_data c{};
    c.par_t1 = 26310;
    c.par_t2 = 26334;
    c.par_t3 = 3;
    c.par_p1 = 36105;
    c.par_p2 = -10388;
    c.par_p3 = 88;
    c.par_p4 = 8845;
    c.par_p5 = -51;
    c.par_p6 = 30;
    c.par_p7 = 39;
    c.par_p8 = -2730;
    c.par_p9 = -3320;
    c.par_p10 = 30;
    c.par_h1 = 712;
    c.par_h2 = 1017;
    c.par_h3 = 0;
    c.par_h4 = 45;
    c.par_h5 = 20;
    c.par_h6 = 120;
    c.par_h7 = -100;
    c.par_gh1 = -29;
    c.par_gh2 = -12650;
    c.par_gh3 = 18;
    c.res_heat_range = 1;
    c.res_heat_val = 47;
    c.range_sw_err = 1;
    return c;
}

// Both sets are const and live as long as the program, so the pointers that
// sim_calibration_for_variant hands out stay valid and are never freed.
const bme68x_calib_data gas_low_calibration = gas_low_sample();
const bme68x_calib_data gas_high_calibration = gas_high_sample();

// Fills two neighbouring registers, so lsb_addr must be below 0xFF. For par_p1 = 35812 (0x8BE4),
// 0x8E gets 0xE4 and 0x8F gets 0x8B.
void put_le16(uint8_t regs[256], uint8_t lsb_addr, uint16_t value)
{
    regs[lsb_addr] = static_cast<uint8_t>(value & 0xff);
    regs[lsb_addr + 1] = static_cast<uint8_t>(value >> 8);
}

// Keeps the two's complement bits of a negative value: -100 becomes 0x9C.
uint8_t byte_of(int8_t value)
{
    return static_cast<uint8_t>(value);
}

}  // namespace

// Block 1 fills image bytes 0 to 22, block 2 bytes 23 to 36 and block 3 bytes 37 to 41. Registers
// that hold no coefficient are copied too, which keeps the offsets fixed.
void sim_calibration_image_from_registers(const uint8_t regs[256], uint8_t image[BME68X_LEN_COEFF_ALL])
{
    memcpy(image, &regs[sim_calibration_block1_addr], sim_calibration_block1_len);
    memcpy(image + sim_calibration_block1_len, &regs[sim_calibration_block2_addr], sim_calibration_block2_len);
    memcpy(image + sim_calibration_block1_len + sim_calibration_block2_len, &regs[sim_calibration_block3_addr],
           sim_calibration_block3_len);
}

const bme68x_calib_data *sim_calibration_for_variant(uint8_t variant_id)
{
    return sim_variant_is_gas_high(variant_id) ? &gas_high_calibration : &gas_low_calibration;
}

// Addresses inside the blocks that hold no coefficient, such as 0x8D or 0x9A, are left untouched,
// so sim_chip_power_on clears regs first.
void sim_calibration_write_registers(const bme68x_calib_data *calib, uint8_t regs[256])
{
    put_le16(regs, par_t1, calib->par_t1);
    put_le16(regs, par_t2, static_cast<uint16_t>(calib->par_t2));
    regs[par_t3] = byte_of(calib->par_t3);

    put_le16(regs, par_p1, calib->par_p1);
    // The cast keeps the bit pattern: -10361 becomes 0xD787, stored as 0x87 then 0xD7.
    put_le16(regs, par_p2, static_cast<uint16_t>(calib->par_p2));
    regs[par_p3] = byte_of(calib->par_p3);
    put_le16(regs, par_p4, static_cast<uint16_t>(calib->par_p4));
    put_le16(regs, par_p5, static_cast<uint16_t>(calib->par_p5));
    regs[par_p6] = byte_of(calib->par_p6);
    regs[par_p7] = byte_of(calib->par_p7);
    put_le16(regs, par_p8, static_cast<uint16_t>(calib->par_p8));
    put_le16(regs, par_p9, static_cast<uint16_t>(calib->par_p9));
    regs[par_p10] = calib->par_p10;

    /* par_h1 and par_h2 are 12-bit values sharing one register for their low nibbles. */
    regs[par_h1_msb] = static_cast<uint8_t>(calib->par_h1 >> 4);
    regs[par_h2_msb] = static_cast<uint8_t>(calib->par_h2 >> 4);
    // With par_h1 = 781 (0x30D) and par_h2 = 1009 (0x3F1), the high parts are 0x30 and 0x3F, and
    // this register gets 0x1D.
    regs[par_h2_h1_lsb] = static_cast<uint8_t>(((calib->par_h2 & 0x0f) << 4) | (calib->par_h1 & 0x0f));
    regs[par_h3] = byte_of(calib->par_h3);
    regs[par_h4] = byte_of(calib->par_h4);
    regs[par_h5] = byte_of(calib->par_h5);
    regs[par_h6] = calib->par_h6;
    regs[par_h7] = byte_of(calib->par_h7);

    regs[par_gh1] = byte_of(calib->par_gh1);
    put_le16(regs, par_gh2, static_cast<uint16_t>(calib->par_gh2));
    regs[par_gh3] = byte_of(calib->par_gh3);

    regs[res_heat_val] = byte_of(calib->res_heat_val);
    regs[res_heat_range] = static_cast<uint8_t>((calib->res_heat_range & 0x03) << 4);
    // The mask drops the sign extension before the shift: -1 gives 0xF0 and 1 gives 0x10.
    regs[range_sw_err] = static_cast<uint8_t>((calib->range_sw_err & 0x0f) << 4);
}
