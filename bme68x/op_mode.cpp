/* Operating mode in ctrl_meas. The datasheet delays mode changes to the end of a running cycle, so the chip is
 * first brought to sleep and, if it is still in a cycle, waited for. */
#include "bme68x.h"
#include "bme68x_regs.h"
#include "measurement_timing.h"
#include "register_access.h"

namespace {

static_assert(BME68X_PERIOD_POLL > 0, "the wait for sleep mode needs a nonzero poll period");

/* A chip still in a forced cycle returns to sleep by itself at the latest after the longest cycle it can be
 * set to; past that, a mode that never reads back as sleep is a fault of the chip or the bus, not a wait. */
constexpr uint32_t sleep_wait_passes_max =
    (bme68x_timing::longest_forced_cycle_us + BME68X_PERIOD_POLL - 1) / BME68X_PERIOD_POLL;

}  // namespace

extern "C" {

int8_t bme68x_set_op_mode(const uint8_t op_mode, struct bme68x_dev *dev)
{
    using namespace bme68x_reg;

    int8_t rslt = bme68x_check_dev(dev);
    if (rslt != BME68X_OK) {
        return rslt;
    }
    uint8_t meas = 0;
    for (uint32_t pass = 0;; pass++) {
        rslt = bme68x_get_reg(ctrl_meas, &meas, dev);
        if (rslt != BME68X_OK) {
            return rslt;
        }
        if (field_get(mode, meas) == BME68X_SLEEP_MODE) {
            break;
        }
        if (pass == sleep_wait_passes_max) {
            return BME68X_E_COM_FAIL;
        }
        rslt = bme68x_set_reg(ctrl_meas, field_prep(mode, meas, BME68X_SLEEP_MODE), dev);
        dev->delay_us(BME68X_PERIOD_POLL, dev->intf_ptr);
        if (rslt != BME68X_OK) {
            return rslt;
        }
    }
    if (op_mode == BME68X_SLEEP_MODE) {
        return BME68X_OK;
    }
    return bme68x_set_reg(ctrl_meas, field_prep(mode, meas, op_mode), dev);
}

int8_t bme68x_get_op_mode(uint8_t *op_mode, struct bme68x_dev *dev)
{
    if (op_mode == nullptr) {
        return BME68X_E_NULL_PTR;
    }
    uint8_t meas = 0;
    const int8_t rslt = bme68x_get_reg(bme68x_reg::ctrl_meas, &meas, dev);
    if (rslt == BME68X_OK) {
        *op_mode = bme68x_reg::field_get(bme68x_reg::mode, meas);
    }
    return rslt;
}

}  // extern "C"
