/* Heater set-point 0 and gas measurement for forced mode. */
#include "bme68x.h"
#include "bme68x_compensation.h"
#include "bme68x_regs.h"
#include "register_access.h"

namespace {

/* Forced mode heats with set-point 0 only. */
constexpr uint8_t forced_set_point = 0;

}  // namespace

extern "C" {

// bme68x_init must have run before, since the heater resistance is worked out from dev->calib and
// the gas-run code is picked by dev->variant_id.
int8_t bme68x_set_heatr_conf(uint8_t op_mode, const struct bme68x_heatr_conf *conf, struct bme68x_dev *dev)
{
    using namespace bme68x_reg;

    if (conf == nullptr) {
        return BME68X_E_NULL_PTR;
    }
    // This also checks dev before its fields are used below, and it precedes the mode test, so a
    // refused op_mode still leaves the chip asleep.
    int8_t rslt = bme68x_set_op_mode(BME68X_SLEEP_MODE, dev);
    if (rslt != BME68X_OK) {
        return rslt;
    }
    /* Heater profiles of the parallel and sequential modes are not implemented. */
    if (op_mode != BME68X_FORCED_MODE) {
        return BME68X_W_DEFINE_OP_MODE;
    }
    rslt = bme68x_set_reg(res_heat_0, bme68x_calc_res_heat(conf->heatr_temp, dev->amb_temp, &dev->calib), dev);
    if (rslt == BME68X_OK) {
        rslt = bme68x_set_reg(gas_wait_0, bme68x_calc_gas_wait(conf->heatr_dur), dev);
    }
    uint8_t gas[2] = {0};
    if (rslt == BME68X_OK) {
        // Both registers are read first so that field_prep replaces only its own bits and the
        // others go back as read.
        rslt = bme68x_get_regs(ctrl_gas_0, gas, 2, dev);
    }
    if (rslt != BME68X_OK) {
        return rslt;
    }
    const bool heat_on = conf->enable == BME68X_ENABLE;
    const uint8_t gas_run = !heat_on ? 0 : dev->variant_id == BME68X_VARIANT_GAS_HIGH ? run_gas_high : run_gas_low;
    // The bit is inverted: BME68X_ENABLE clears heat_off, while any other value sets it.
    gas[0] = field_prep(heat_off, gas[0], heat_on ? 0 : 1);
    gas[1] = field_prep(nb_conv, gas[1], forced_set_point);
    gas[1] = field_prep(run_gas, gas[1], gas_run);
    const uint8_t addrs[2] = {ctrl_gas_0, ctrl_gas_1};
    return bme68x_set_regs(addrs, gas, 2, dev);
}

}  // extern "C"
