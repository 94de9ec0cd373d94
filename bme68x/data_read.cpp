/* The forced-mode result: field data 0, polled until the chip flags new data, then compensated. */
#include "bme68x.h"
#include "bme68x_compensation.h"
#include "bme68x_regs.h"
#include "register_access.h"

namespace {

/* Five polls of 10 ms: the caller has already waited the computed conversion time, this covers its jitter. */
constexpr int field_read_tries = 5;

uint32_t adc20(const uint8_t *msb)
{
    using bme68x_reg::field_get;
    using bme68x_reg::xlsb_bits;
    return static_cast<uint32_t>(msb[0]) * 4096u + static_cast<uint32_t>(msb[1]) * 16u + field_get(xlsb_bits, msb[2]);
}

uint16_t adc_gas(const uint8_t *msb)
{
    return static_cast<uint16_t>(msb[0] * 4 + bme68x_reg::field_get(bme68x_reg::gas_r_lsb_bits, msb[1]));
}

void compensate(const uint8_t *field, bool gas_high, struct bme68x_data *data, struct bme68x_dev *dev)
{
    using namespace bme68x_reg;

    const uint32_t temp_adc = adc20(&field[temp_msb_off]);
    const uint32_t pres_adc = adc20(&field[press_msb_off]);
    const uint16_t hum_adc = static_cast<uint16_t>(field[hum_msb_off] * 256 + field[hum_lsb_off]);

    /* Pressure and humidity take the t_fine of this reading's temperature. */
    data->temperature = bme68x_calc_temperature(temp_adc, &dev->calib, &dev->calib.t_fine);
    data->pressure = bme68x_calc_pressure(pres_adc, dev->calib.t_fine, &dev->calib);
    data->humidity = bme68x_calc_humidity(hum_adc, dev->calib.t_fine, &dev->calib);
    if (gas_high) {
        const uint8_t *gas = &field[gas_r_high_msb_off];
        data->gas_resistance = bme68x_calc_gas_resistance_high(adc_gas(gas), field_get(gas_range, gas[1]));
    } else {
        const uint8_t *gas = &field[gas_r_low_msb_off];
        data->gas_resistance = bme68x_calc_gas_resistance_low(adc_gas(gas), field_get(gas_range, gas[1]), &dev->calib);
    }
}

/* One poll: the status is taken from every read; with new data the heater settings of its set-point are
 * read back and the values compensated. */
int8_t read_field0(struct bme68x_data *data, bool *new_data, struct bme68x_dev *dev)
{
    using namespace bme68x_reg;

    const bool gas_high = dev->variant_id == BME68X_VARIANT_GAS_HIGH;
    uint8_t field[field0_len] = {0};
    int8_t rslt = BME68X_OK;
    *new_data = false;
    for (int tries = 0; tries < field_read_tries && rslt == BME68X_OK; tries++) {
        rslt = bme68x_get_regs(meas_status_0, field, field0_len, dev);
        const uint8_t gas_lsb = field[gas_high ? gas_r_high_lsb_off : gas_r_low_lsb_off];
        data->status = static_cast<uint8_t>((field[status_off] & new_data_0) | (gas_lsb & gas_valid_heat_stab));
        data->gas_index = field_get(gas_meas_index_0, field[status_off]);
        data->meas_index = field[meas_index_off];
        if (rslt != BME68X_OK) {
            break;
        }
        if (field[status_off] & new_data_0) {
            rslt = bme68x_get_reg(static_cast<uint8_t>(res_heat_0 + data->gas_index), &data->res_heat, dev);
            if (rslt == BME68X_OK) {
                rslt = bme68x_get_reg(static_cast<uint8_t>(idac_heat_0 + data->gas_index), &data->idac, dev);
            }
            if (rslt == BME68X_OK) {
                rslt = bme68x_get_reg(static_cast<uint8_t>(gas_wait_0 + data->gas_index), &data->gas_wait, dev);
            }
            if (rslt == BME68X_OK) {
                compensate(field, gas_high, data, dev);
                *new_data = true;
            }
            break;
        }
        dev->delay_us(BME68X_PERIOD_POLL, dev->intf_ptr);
    }
    return rslt;
}

}  // namespace

extern "C" {

int8_t bme68x_get_data(uint8_t op_mode, struct bme68x_data *data, uint8_t *n_data, struct bme68x_dev *dev)
{
    int8_t rslt = bme68x_check_dev(dev);
    if (rslt != BME68X_OK || data == nullptr) {
        return BME68X_E_NULL_PTR;
    }
    /* Only forced mode is implemented; the parallel and sequential fields are not read. */
    if (op_mode != BME68X_FORCED_MODE) {
        if (n_data != nullptr) {
            *n_data = 0;
        }
        return BME68X_W_DEFINE_OP_MODE;
    }
    bool new_data = false;
    rslt = read_field0(data, &new_data, dev);
    if (n_data == nullptr) {
        return BME68X_E_NULL_PTR;
    }
    *n_data = new_data ? 1 : 0;
    if (rslt == BME68X_OK && !new_data) {
        rslt = BME68X_W_NO_NEW_DATA;
    }
    return rslt;
}

}  // extern "C"
