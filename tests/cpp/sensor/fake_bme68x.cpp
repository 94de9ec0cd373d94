// The scripted sensor library, and a time() the tests set, linked in place of the real ones.
#include "fake_bme68x.h"

#include <errno.h>

// Replays a scripted sensor: a test fills fake.script, and the library functions log their names
// in fake.calls, keep arguments for later checks and answer from the script. Scripted register
// reads go through the caller's own dev->read, so its transport really runs. All state sits in
// this one global, so it carries over until fake_bme68x_reset.
fake_bme68x_state fake;

void fake_bme68x_reset()
{
    fake = fake_bme68x_state{};
}

namespace {

// The hook runs before the calling function looks at the script, so it can still change the answer
// to that very call.
void called(const char *name)
{
    fake.calls.push_back(name);
    if (fake.on_call) {
        fake.on_call(name);
    }
}

int8_t finish(int8_t rslt, struct bme68x_dev *dev)
{
    // Warnings such as BME68X_W_NO_NEW_DATA set errno too; it replaces what a failed read left
    // there. Success leaves errno alone.
    if (rslt != 0) {
        errno = fake.script.error_number;
    }
    dev->intf_rslt = rslt == BME68X_E_COM_FAIL && fake.script.transfer_failed ? -1 : 0;
    return rslt;
}

// false once a read has failed: the library stops at the first failed transfer.
bool read_through(const std::vector<fake_register_read> &reads, struct bme68x_dev *dev)
{
    for (const fake_register_read &r : reads) {
        std::vector<uint8_t> bytes(r.len);
        if (dev->read(r.reg, bytes.data(), r.len, dev->intf_ptr) != 0) {
            return false;
        }
        // Reached only after a successful read, so a failed read's bytes are not recorded.
        fake.bytes_read.push_back(bytes);
    }
    return true;
}

}  // namespace

extern "C" {

time_t time(time_t *t)
{
    // Logged directly, so on_call does not run for time.
    fake.calls.push_back("time");
    if (t != nullptr) {
        *t = fake.clock;
    }
    return fake.clock;
}

int8_t bme68x_init(struct bme68x_dev *dev)
{
    called("bme68x_init");
    fake.dev_at_init = *dev;
    if (!read_through(fake.script.init_reads, dev)) {
        return finish(BME68X_E_COM_FAIL, dev);
    }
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
    called("bme68x_set_conf");
    fake.conf_ptr = conf;
    fake.conf_at_set_conf = *conf;
    return finish(fake.script.set_conf_rslt, dev);
}

int8_t bme68x_set_heatr_conf(uint8_t op_mode, const struct bme68x_heatr_conf *conf, struct bme68x_dev *dev)
{
    called("bme68x_set_heatr_conf");
    fake.heatr_op_mode = op_mode;
    fake.heatr_conf_ptr = conf;
    fake.heatr_conf_at_set = *conf;
    return finish(fake.script.set_heatr_conf_rslt, dev);
}

int8_t bme68x_set_op_mode(const uint8_t op_mode, struct bme68x_dev *dev)
{
    called("bme68x_set_op_mode");
    fake.op_mode = op_mode;
    return finish(fake.script.set_op_mode_rslt, dev);
}

uint32_t bme68x_get_meas_dur(const uint8_t op_mode, struct bme68x_conf *, struct bme68x_dev *)
{
    called("bme68x_get_meas_dur");
    fake.meas_dur_op_mode = op_mode;
    return fake.script.meas_dur;
}

int8_t bme68x_get_data(uint8_t op_mode, struct bme68x_data *data, uint8_t *n_data, struct bme68x_dev *dev)
{
    called("bme68x_get_data");
    fake.get_data_op_mode = op_mode;
    if (!read_through(fake.script.get_data_reads, dev)) {
        *n_data = 0;
        return finish(BME68X_E_COM_FAIL, dev);
    }
    // Counts down per call: with 2, two calls report no new data and the third goes on. The
    // scripted reads have already run each time.
    if (fake.script.readings_not_ready > 0) {
        --fake.script.readings_not_ready;
        *n_data = 0;
        return finish(BME68X_W_NO_NEW_DATA, dev);
    }
    *n_data = fake.script.get_data_n_fields;
    if (fake.script.get_data_rslt == 0) {
        *data = fake.script.reading;
        data->gas_wait = fake.script.gas_wait;
        // With 1, the first successful call returns a zeroed record with status 0x80, discarding
        // the reading and gas_wait just stored; the next returns the scripted reading.
        if (fake.script.readings_after_reset > 0) {
            --fake.script.readings_after_reset;
            *data = {};
            data->status = 0x80;
        }
    }
    return finish(fake.script.get_data_rslt, dev);
}
}
