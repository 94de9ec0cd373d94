/* Soft reset, chip identity, variant and calibration: what bme68x_init leaves in the device record. */
#include "bme68x.h"
#include "bme68x_compensation.h"
#include "bme68x_regs.h"
#include "calibration_layout.h"
#include "register_access.h"

namespace {

/* The three calibration blocks, one read each, into one image in the order the decoder expects. */
int8_t read_calibration(struct bme68x_dev *dev)
{
    using namespace bme68x_coeff;

    uint8_t coeff[BME68X_LEN_COEFF_ALL] = {0};
    int8_t rslt = bme68x_get_regs(block1_addr, &coeff[0], block1_len, dev);
    if (rslt == BME68X_OK) {
        rslt = bme68x_get_regs(block2_addr, &coeff[block1_len], block2_len, dev);
    }
    if (rslt == BME68X_OK) {
        rslt = bme68x_get_regs(block3_addr, &coeff[block1_len + block2_len], block3_len, dev);
    }
    if (rslt == BME68X_OK) {
        bme68x_decode_calib(coeff, &dev->calib);
    }
    return rslt;
}

}  // namespace

extern "C" {

int8_t bme68x_soft_reset(struct bme68x_dev *dev)
{
    int8_t rslt = bme68x_check_dev(dev);
    if (rslt != BME68X_OK) {
        return rslt;
    }
    rslt = bme68x_set_reg(bme68x_reg::reset, BME68X_SOFT_RESET_CMD, dev);
    /* Waited even after a failed write: the command may have reached the chip, which then needs its
     * start-up time before it answers again. */
    dev->delay_us(BME68X_PERIOD_RESET, dev->intf_ptr);
    return rslt;
}

int8_t bme68x_init(struct bme68x_dev *dev)
{
    int8_t rslt = bme68x_soft_reset(dev);
    if (rslt != BME68X_OK) {
        return rslt;
    }
    rslt = bme68x_get_reg(bme68x_reg::chip_id, &dev->chip_id, dev);
    if (rslt != BME68X_OK) {
        return rslt;
    }
    if (dev->chip_id != BME68X_CHIP_ID) {
        return BME68X_E_DEV_NOT_FOUND;
    }
    uint8_t variant = 0;
    rslt = bme68x_get_reg(bme68x_reg::variant_id, &variant, dev);
    if (rslt != BME68X_OK) {
        return rslt;
    }
    dev->variant_id = variant;
    return read_calibration(dev);
}

}  // extern "C"
