/* Operations of the BME68x sensor library. Every operation takes the device record last. */
#ifndef BME68X_H_
#define BME68X_H_

#include "bme68x_defs.h"

#ifdef __cplusplus
extern "C" {
#endif

int8_t bme68x_init(struct bme68x_dev *dev);
int8_t bme68x_soft_reset(struct bme68x_dev *dev);

/* len is the number of registers: 1..10 for a write. */
int8_t bme68x_set_regs(const uint8_t *reg_addr, const uint8_t *reg_data, uint32_t len, struct bme68x_dev *dev);
int8_t bme68x_get_regs(uint8_t reg_addr, uint8_t *reg_data, uint32_t len, struct bme68x_dev *dev);

int8_t bme68x_set_op_mode(const uint8_t op_mode, struct bme68x_dev *dev);
int8_t bme68x_get_op_mode(uint8_t *op_mode, struct bme68x_dev *dev);

int8_t bme68x_set_conf(struct bme68x_conf *conf, struct bme68x_dev *dev);
int8_t bme68x_get_conf(struct bme68x_conf *conf, struct bme68x_dev *dev);

int8_t bme68x_set_heatr_conf(uint8_t op_mode, const struct bme68x_heatr_conf *conf, struct bme68x_dev *dev);

/* Conversion time in microseconds for conf, heating time not included. */
uint32_t bme68x_get_meas_dur(const uint8_t op_mode, struct bme68x_conf *conf, struct bme68x_dev *dev);

int8_t bme68x_get_data(uint8_t op_mode, struct bme68x_data *data, uint8_t *n_data, struct bme68x_dev *dev);

#ifdef __cplusplus
}
#endif

#endif
