/* Checks shared by the operations that move registers. Internal to the library. */
#ifndef BME68X_REGISTER_ACCESS_H_
#define BME68X_REGISTER_ACCESS_H_

#include "bme68x_defs.h"

/* BME68X_OK when dev and its three callback slots are set, else BME68X_E_NULL_PTR. */
int8_t bme68x_check_dev(const struct bme68x_dev *dev);

/* One register through bme68x_get_regs / bme68x_set_regs. */
int8_t bme68x_get_reg(uint8_t reg_addr, uint8_t *value, struct bme68x_dev *dev);
int8_t bme68x_set_reg(uint8_t reg_addr, uint8_t value, struct bme68x_dev *dev);

#endif
