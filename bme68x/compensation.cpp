/* Calibration decoding and floating-point compensation of the BME68x.
 * Single precision throughout and in the evaluation order below: together with -ffp-contract=off this gives
 * the same bits as the vendor's floating-point build. */
#include "bme68x_compensation.h"

#include "bme68x_regs.h"
#include "calibration_layout.h"

namespace {

uint16_t le16(const uint8_t *coeff, int lsb)
{
    return static_cast<uint16_t>(coeff[lsb] | (coeff[lsb + 1] << 8));
}

int8_t as_s8(uint8_t byte)
{
    return static_cast<int8_t>(byte);
}

/* Percent corrections of the gas-low variant's resistance, per gas range. */
constexpr float gas_range_k1[16] = {0.0f, 0.0f, 0.0f,  0.0f,  0.0f, -1.0f, 0.0f, -0.8f,
                                    0.0f, 0.0f, -0.2f, -0.5f, 0.0f, -1.0f, 0.0f, 0.0f};
constexpr float gas_range_k2[16] = {0.0f,  0.0f, 0.0f, 0.0f, 0.1f, 0.7f, 0.0f, -0.8f,
                                    -0.1f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f};

/* gas_range_r is a 4-bit field; anything larger cannot come from the chip. */
constexpr uint8_t gas_range_max = 15;

/* The heater is specified up to 400 degrees Celsius; higher targets heat to that. */
constexpr uint16_t heater_temp_max = 400;

/* gas_wait_x holds at most 63 ms times 64 (0xFF). */
constexpr uint16_t gas_wait_max_ms = 0xfc0;

}  // namespace

extern "C" {

void bme68x_decode_calib(const uint8_t coeff[BME68X_LEN_COEFF_ALL], struct bme68x_calib_data *calib)
{
    using namespace bme68x_coeff;
    using bme68x_reg::field_get;

    calib->par_t1 = le16(coeff, t1_lsb);
    calib->par_t2 = static_cast<int16_t>(le16(coeff, t2_lsb));
    calib->par_t3 = as_s8(coeff[t3]);

    calib->par_p1 = le16(coeff, p1_lsb);
    calib->par_p2 = static_cast<int16_t>(le16(coeff, p2_lsb));
    calib->par_p3 = as_s8(coeff[p3]);
    calib->par_p4 = static_cast<int16_t>(le16(coeff, p4_lsb));
    calib->par_p5 = static_cast<int16_t>(le16(coeff, p5_lsb));
    calib->par_p6 = as_s8(coeff[p6]);
    calib->par_p7 = as_s8(coeff[p7]);
    calib->par_p8 = static_cast<int16_t>(le16(coeff, p8_lsb));
    calib->par_p9 = static_cast<int16_t>(le16(coeff, p9_lsb));
    calib->par_p10 = coeff[p10];

    /* 0xE2 carries the low nibble of par_h2 in its upper half and that of par_h1 in its lower half. */
    calib->par_h1 = static_cast<uint16_t>(coeff[h1_msb] * 16 + field_get(h1_lsb_mask, coeff[h1_h2_lsb]));
    calib->par_h2 = static_cast<uint16_t>(coeff[h2_msb] * 16 + field_get(h2_lsb_mask, coeff[h1_h2_lsb]));
    calib->par_h3 = as_s8(coeff[h3]);
    calib->par_h4 = as_s8(coeff[h4]);
    calib->par_h5 = as_s8(coeff[h5]);
    calib->par_h6 = coeff[h6];
    calib->par_h7 = as_s8(coeff[h7]);

    calib->par_gh1 = as_s8(coeff[gh1]);
    calib->par_gh2 = static_cast<int16_t>(le16(coeff, gh2_lsb));
    calib->par_gh3 = as_s8(coeff[gh3]);

    calib->res_heat_val = as_s8(coeff[res_heat_val]);
    calib->res_heat_range = field_get(res_heat_range_mask, coeff[res_heat_range]);
    /* A signed nibble in bits 7:4: the byte with its low nibble cleared, read as signed, over 16. */
    calib->range_sw_err = static_cast<int8_t>(as_s8(coeff[range_sw_err] & range_sw_err_mask) / 16);

    calib->t_fine = 0.0f;
}

/* Degrees Celsius: adc 493274 with calibration B gives 23.09997. */
float bme68x_calc_temperature(uint32_t temp_adc, const struct bme68x_calib_data *calib, float *t_fine)
{
    const float a = (static_cast<float>(temp_adc) / 16384.0f) - (static_cast<float>(calib->par_t1) / 1024.0f);
    const float var1 = a * static_cast<float>(calib->par_t2);
    const float b = (static_cast<float>(temp_adc) / 131072.0f) - (static_cast<float>(calib->par_t1) / 8192.0f);
    const float var2 = (b * b) * (static_cast<float>(calib->par_t3) * 16.0f);
    *t_fine = var1 + var2;
    return *t_fine / 5120.0f;
}

/* Pa: adc 356239 at t_fine 118271.84 with calibration B gives 100120.13. */
float bme68x_calc_pressure(uint32_t pres_adc, float t_fine, const struct bme68x_calib_data *calib)
{
    float var1 = (t_fine / 2.0f) - 64000.0f;
    float var2 = (var1 * var1) * (static_cast<float>(calib->par_p6) / 131072.0f);
    var2 = var2 + ((var1 * static_cast<float>(calib->par_p5)) * 2.0f);
    var2 = (var2 / 4.0f) + (static_cast<float>(calib->par_p4) * 65536.0f);
    var1 = ((((static_cast<float>(calib->par_p3) * var1) * var1) / 16384.0f) +
            (static_cast<float>(calib->par_p2) * var1)) /
           524288.0f;
    var1 = (1.0f + (var1 / 32768.0f)) * static_cast<float>(calib->par_p1);

    /* The vendor tests the integer part of var1 for zero; |var1| < 1 is the same test without the undefined
     * conversion of a float outside the int range. */
    if (!(var1 >= 1.0f || var1 <= -1.0f)) {
        return 0.0f;
    }
    float p = 1048576.0f - static_cast<float>(pres_adc);
    p = ((p - (var2 / 4096.0f)) * 6250.0f) / var1;
    const float w1 = ((static_cast<float>(calib->par_p9) * p) * p) / 2147483648.0f;
    const float w2 = p * (static_cast<float>(calib->par_p8) / 32768.0f);
    const float w3 = (((p / 256.0f) * (p / 256.0f)) * (p / 256.0f)) * (static_cast<float>(calib->par_p10) / 131072.0f);
    return p + ((((w1 + w2) + w3) + (static_cast<float>(calib->par_p7) * 128.0f)) / 16.0f);
}

/* % relative humidity, 0..100: adc 20074 at t_fine 118271.84 with calibration B gives 44.99908. */
float bme68x_calc_humidity(uint16_t hum_adc, float t_fine, const struct bme68x_calib_data *calib)
{
    const float tc = t_fine / 5120.0f;
    const float var1 = static_cast<float>(hum_adc) - ((static_cast<float>(calib->par_h1) * 16.0f) +
                                                      ((static_cast<float>(calib->par_h3) / 2.0f) * tc));
    const float var2 = var1 * ((static_cast<float>(calib->par_h2) / 262144.0f) *
                               ((1.0f + ((static_cast<float>(calib->par_h4) / 16384.0f) * tc)) +
                                (((static_cast<float>(calib->par_h5) / 1048576.0f) * tc) * tc)));
    const float var3 = static_cast<float>(calib->par_h6) / 16384.0f;
    const float var4 = static_cast<float>(calib->par_h7) / 2097152.0f;
    const float h = var2 + (((var3 + (var4 * tc)) * var2) * var2);
    if (h > 100.0f) {
        return 100.0f;
    }
    if (h < 0.0f) {
        return 0.0f;
    }
    return h;
}

/* Ohm, BME680: adc 600 in range 5 with range_sw_err -2 gives 232709.34. */
float bme68x_calc_gas_resistance_low(uint16_t gas_res_adc, uint8_t gas_range, const struct bme68x_calib_data *calib)
{
    if (gas_range > gas_range_max) {
        return 0.0f;
    }
    /* 1340 + 5 * range_sw_err stays within 700..1975 for any signed byte, and the divisor below within
     * 0.26..95 for any 16-bit adc, so neither division can meet zero. */
    const float var1 = 1340.0f + (5.0f * static_cast<float>(calib->range_sw_err));
    const float var2 = var1 * (1.0f + (gas_range_k1[gas_range] / 100.0f));
    const float var3 = 1.0f + (gas_range_k2[gas_range] / 100.0f);
    return 1.0f / (((var3 * 0.000000125f) * static_cast<float>(1u << gas_range)) *
                   (((static_cast<float>(gas_res_adc) - 512.0f) / var2) + 1.0f));
}

/* Ohm, BME688: adc 0 in range 0 gives 102400000, in range 15 gives 3125. */
float bme68x_calc_gas_resistance_high(uint16_t gas_res_adc, uint8_t gas_range)
{
    if (gas_range > gas_range_max) {
        return 0.0f;
    }
    const uint32_t var1 = UINT32_C(262144) >> gas_range;
    /* At least 2560 for adc 0, so never zero. */
    const int32_t var2 = 4096 + 3 * (static_cast<int32_t>(gas_res_adc) - 512);
    return (1000000.0f * static_cast<float>(var1)) / static_cast<float>(var2);
}

/* res_heat_0 byte: 300 degrees Celsius at 22 ambient with calibration B gives 0x70. */
uint8_t bme68x_calc_res_heat(uint16_t temp, int8_t amb_temp, const struct bme68x_calib_data *calib)
{
    if (temp > heater_temp_max) {
        temp = heater_temp_max;
    }
    const float var1 = (static_cast<float>(calib->par_gh1) / 16.0f) + 49.0f;
    const float var2 = ((static_cast<float>(calib->par_gh2) / 32768.0f) * 0.0005f) + 0.00235f;
    const float var3 = static_cast<float>(calib->par_gh3) / 1024.0f;
    const float var4 = var1 * (1.0f + (var2 * static_cast<float>(temp)));
    const float var5 = var4 + (var3 * static_cast<float>(amb_temp));
    /* 4 + res_heat_range >= 4 and 1 + res_heat_val * 0.002 >= 0.744 for any byte: no zero divisor. */
    const float x = 3.4f * (((var5 * (4.0f / (4.0f + static_cast<float>(calib->res_heat_range)))) *
                             (1.0f / (1.0f + (static_cast<float>(calib->res_heat_val) * 0.002f)))) -
                            25.0f);
    /* Real calibrations give about 10..140; outside 0..255 the byte conversion would be undefined. */
    if (!(x >= 0.0f)) {
        return 0;
    }
    if (x >= 255.0f) {
        return 255;
    }
    return static_cast<uint8_t>(x);
}

/* gas_wait_0 byte: 100 ms gives 0x59, 150 ms gives 0x65 (148 ms, 37 times 4). */
uint8_t bme68x_calc_gas_wait(uint16_t dur)
{
    if (dur >= gas_wait_max_ms) {
        return 0xff;
    }
    uint8_t factor = 0;
    /* Bits 5:0 hold 0..63 ms, bits 7:6 a multiplier of 1, 4, 16 or 64. */
    while (dur > 0x3f) {
        dur = static_cast<uint16_t>(dur / 4);
        factor++;
    }
    return static_cast<uint8_t>(dur + (factor * 64));
}

}  // extern "C"
