// The scripted sensor library, and a time() the tests set, linked in place of the real ones.
#include "fake_bme68x.h"

#include <errno.h>

fake_bme68x_state fake;

void fake_bme68x_reset()
{
    fake = fake_bme68x_state{};
}

namespace {

int8_t finish(int8_t rslt, struct bme68x_dev *dev)
{
    if (rslt != 0) {
        errno = fake.script.error_number;
    }
    dev->intf_rslt = rslt == BME68X_E_COM_FAIL && fake.script.transfer_failed ? -1 : 0;
    return rslt;
}

}  // namespace

extern "C" {

time_t time(time_t *t)
{
    fake.calls.push_back("time");
    if (t != nullptr) {
        *t = fake.clock;
    }
    return fake.clock;
}

int8_t bme68x_init(struct bme68x_dev *dev)
{
    fake.calls.push_back("bme68x_init");
    fake.dev_at_init = *dev;
    if (fake.script.init_rslt == 0) {
        dev->chip_id = BME68X_CHIP_ID;
        dev->variant_id = BME68X_VARIANT_GAS_HIGH;
    } else if (fake.script.init_rslt == BME68X_E_DEV_NOT_FOUND) {
        dev->chip_id = 0x60; // a BME280's identity, as the library leaves it in the record
    }
    return finish(fake.script.init_rslt, dev);
}

int8_t bme68x_set_conf(struct bme68x_conf *conf, struct bme68x_dev *dev)
{
    fake.calls.push_back("bme68x_set_conf");
    fake.conf_ptr = conf;
    fake.conf_at_set_conf = *conf;
    return finish(fake.script.set_conf_rslt, dev);
}

int8_t bme68x_set_heatr_conf(uint8_t op_mode, const struct bme68x_heatr_conf *conf, struct bme68x_dev *dev)
{
    fake.calls.push_back("bme68x_set_heatr_conf");
    fake.heatr_op_mode = op_mode;
    fake.heatr_conf_ptr = conf;
    fake.heatr_conf_at_set = *conf;
    return finish(fake.script.set_heatr_conf_rslt, dev);
}

int8_t bme68x_set_op_mode(const uint8_t op_mode, struct bme68x_dev *dev)
{
    fake.calls.push_back("bme68x_set_op_mode");
    fake.op_mode = op_mode;
    return finish(fake.script.set_op_mode_rslt, dev);
}

uint32_t bme68x_get_meas_dur(const uint8_t op_mode, struct bme68x_conf *, struct bme68x_dev *)
{
    fake.calls.push_back("bme68x_get_meas_dur");
    fake.meas_dur_op_mode = op_mode;
    return fake.script.meas_dur;
}

int8_t bme68x_get_data(uint8_t op_mode, struct bme68x_data *data, uint8_t *n_data, struct bme68x_dev *dev)
{
    fake.calls.push_back("bme68x_get_data");
    fake.get_data_op_mode = op_mode;
    *n_data = fake.script.get_data_n_fields;
    if (fake.script.get_data_rslt == 0) {
        *data = fake.script.reading;
        /* The heating time read back: 100 ms in the datasheet's code, or the reset value. */
        data->gas_wait = 0x59;
        if (fake.script.readings_after_reset > 0) {
            --fake.script.readings_after_reset;
            *data = {};
            data->status = 0x80;
        }
    }
    return finish(fake.script.get_data_rslt, dev);
}
}
