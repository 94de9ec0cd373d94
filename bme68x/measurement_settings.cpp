/* Oversampling, filter and output data rate in ctrl_gas_1..config, and the conversion time they give. */
#include "bme68x.h"
#include "bme68x_regs.h"
#include "measurement_timing.h"
#include "register_access.h"

namespace {

/* ctrl_gas_1, ctrl_hum, status, ctrl_meas, config: read and written as one block. */
constexpr uint8_t conf_first_reg = bme68x_reg::ctrl_gas_1;
constexpr uint8_t conf_len = 5;
enum conf_offset : int { gas_1_off = 0, hum_off = 1, meas_off = 3, config_off = 4 };

/* Settings past the codes the chip knows are set to the largest one, and the caller is told. */
void clamp_setting(uint8_t *value, uint8_t max, struct bme68x_dev *dev)
{
    if (*value > max) {
        *value = max;
        dev->info_msg |= BME68X_I_PARAM_CORR;
    }
}

void clamp_oversampling(struct bme68x_conf *conf, struct bme68x_dev *dev)
{
    clamp_setting(&conf->os_temp, bme68x_timing::os_code_max, dev);
    clamp_setting(&conf->os_pres, bme68x_timing::os_code_max, dev);
    clamp_setting(&conf->os_hum, bme68x_timing::os_code_max, dev);
}

}  // namespace

extern "C" {

int8_t bme68x_set_conf(struct bme68x_conf *conf, struct bme68x_dev *dev)
{
    using namespace bme68x_reg;

    uint8_t current_mode = BME68X_SLEEP_MODE;
    int8_t rslt = bme68x_get_op_mode(&current_mode, dev);
    if (rslt == BME68X_OK) {
        /* The chip ignores control writes while it measures (datasheet), so it is put to sleep first. */
        rslt = bme68x_set_op_mode(BME68X_SLEEP_MODE, dev);
    }
    if (rslt != BME68X_OK) {
        return rslt;
    }
    if (conf == nullptr) {
        return BME68X_E_NULL_PTR;
    }
    uint8_t regs[conf_len] = {0};
    rslt = bme68x_get_regs(conf_first_reg, regs, conf_len, dev);
    if (rslt != BME68X_OK) {
        return rslt;
    }
    dev->info_msg = 0;
    clamp_setting(&conf->filter, BME68X_FILTER_SIZE_127, dev);
    clamp_oversampling(conf, dev);
    clamp_setting(&conf->odr, BME68X_ODR_NONE, dev);

    regs[config_off] = field_prep(filter, regs[config_off], conf->filter);
    regs[meas_off] = field_prep(osrs_t, regs[meas_off], conf->os_temp);
    regs[meas_off] = field_prep(osrs_p, regs[meas_off], conf->os_pres);
    regs[hum_off] = field_prep(osrs_h, regs[hum_off], conf->os_hum);
    /* The output-rate code is split: odr<3> in ctrl_gas_1, odr<2:0> in config; "none" is odr<3> alone. */
    const bool odr_none = conf->odr == BME68X_ODR_NONE;
    regs[config_off] = field_prep(odr_2_0, regs[config_off], odr_none ? 0 : conf->odr);
    regs[gas_1_off] = field_prep(odr_3, regs[gas_1_off], odr_none ? 1 : 0);

    const uint8_t addrs[conf_len] = {ctrl_gas_1, ctrl_hum, status, ctrl_meas, config};
    rslt = bme68x_set_regs(addrs, regs, conf_len, dev);
    if (rslt == BME68X_OK && current_mode != BME68X_SLEEP_MODE) {
        rslt = bme68x_set_op_mode(current_mode, dev);
    }
    return rslt;
}

int8_t bme68x_get_conf(struct bme68x_conf *conf, struct bme68x_dev *dev)
{
    using namespace bme68x_reg;

    if (conf == nullptr) {
        return BME68X_E_NULL_PTR;
    }
    uint8_t regs[conf_len] = {0};
    const int8_t rslt = bme68x_get_regs(conf_first_reg, regs, conf_len, dev);
    if (rslt != BME68X_OK) {
        return rslt;
    }
    conf->os_hum = field_get(osrs_h, regs[hum_off]);
    conf->os_temp = field_get(osrs_t, regs[meas_off]);
    conf->os_pres = field_get(osrs_p, regs[meas_off]);
    conf->filter = field_get(filter, regs[config_off]);
    conf->odr = field_get(odr_3, regs[gas_1_off]) ? BME68X_ODR_NONE : field_get(odr_2_0, regs[config_off]);
    return BME68X_OK;
}

uint32_t bme68x_get_meas_dur(const uint8_t op_mode, struct bme68x_conf *conf, struct bme68x_dev *dev)
{
    using namespace bme68x_timing;

    if (conf == nullptr || bme68x_check_dev(dev) != BME68X_OK) {
        return 0;
    }
    clamp_oversampling(conf, dev);
    const uint32_t cycles = os_cycles[conf->os_temp] + os_cycles[conf->os_pres] + os_cycles[conf->os_hum];
    uint32_t dur = forced_dur_us(cycles);
    /* In parallel mode the chip does not sleep between cycles, so there is no wake-up. */
    if (op_mode == BME68X_PARALLEL_MODE) {
        dur -= wake_up_us;
    }
    return dur;
}

}  // extern "C"
