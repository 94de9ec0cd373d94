// A sensor library that accepts every request and reads back one fixed reading, so that the module's
// output path can be checked against values the real chip cannot be made to produce exactly.
#include "bme68x.h"

extern "C" {

int8_t bme68x_init(struct bme68x_dev *dev)
{
    dev->chip_id = BME68X_CHIP_ID;
    dev->variant_id = BME68X_VARIANT_GAS_HIGH;
    return BME68X_OK;
}

int8_t bme68x_set_conf(struct bme68x_conf *, struct bme68x_dev *)
{
    return BME68X_OK;
}

int8_t bme68x_set_heatr_conf(uint8_t, const struct bme68x_heatr_conf *, struct bme68x_dev *)
{
    return BME68X_OK;
}

int8_t bme68x_set_op_mode(const uint8_t, struct bme68x_dev *)
{
    return BME68X_OK;
}

uint32_t bme68x_get_meas_dur(const uint8_t, struct bme68x_conf *, struct bme68x_dev *)
{
    return 42590;
}

int8_t bme68x_get_data(uint8_t, struct bme68x_data *data, uint8_t *n_data, struct bme68x_dev *)
{
    data->status = 0xf0;
    data->temperature = 23.45f;
    data->pressure = 100852.31f;
    data->humidity = 100.0f;
    data->gas_resistance = 1.0e-3f;
    *n_data = 1;
    return BME68X_OK;
}
}
