/* The forced-mode procedures on a sensor's records: the process's one sensor, which both front ends
 * share, or a record of the module's own. */
#include "sensor.h"

#include <errno.h>

#include "bus_open.h"

tarvel_sensor tarvel_process_sensor = {
    &linux_device_bus, {}, {}, {}, {}, 0, 0, tarvel_default_settings, false, 0, false, {}, {},
};
struct bme68x_dev &tarvel = tarvel_process_sensor.dev;
struct bme68x_conf &conf = tarvel_process_sensor.conf;
struct bme68x_heatr_conf &heatr_conf = tarvel_process_sensor.heatr_conf;
struct bme68x_data &data = tarvel_process_sensor.data;
uint8_t &n_fields = tarvel_process_sensor.n_fields;
uint32_t &del_period = tarvel_process_sensor.del_period;

namespace {

/* Ambient temperature, degrees Celsius, from which the library derives the heater's resistance set-point. */
constexpr int8_t ambient_temperature = 22;

/* The library sets no errno: only after a bus failure does it hold the error of the transfer, which the
 * bus has noted. Any other result gets a cause of its own instead of a stale error number. */
zelk_failure library_failure(const tarvel_sensor *sensor, const char *step, int8_t rslt)
{
    zelk_failure failure = {};
    failure.step = step;
    failure.rslt = rslt;
    switch (rslt) {
    case BME68X_E_COM_FAIL:
        /* The library gives the same code when the chip never came back to sleep mode: no transfer failed
         * then. */
        if (sensor->dev.intf_rslt != 0) {
            const zelk_transfer_notes &notes = sensor->bus->notes;
            failure.cause = zelk_cause_errno;
            failure.error = notes.count > 0 ? notes.note[notes.count - 1].error : errno;
        } else {
            failure.cause = zelk_cause_not_sleeping;
        }
        break;
    case BME68X_E_DEV_NOT_FOUND:
        failure.cause = zelk_cause_wrong_chip;
        failure.chip_id = sensor->dev.chip_id;
        break;
    case BME68X_W_NO_NEW_DATA:
        failure.cause = zelk_cause_no_new_data;
        break;
    case BME68X_E_NULL_PTR:
        failure.cause = zelk_cause_not_set_up;
        break;
    default:
        failure.cause = zelk_cause_library;
        break;
    }
    return failure;
}

/* gas_wait_0 as the datasheet encodes a heating time of duration_ms: six bits of milliseconds under a
 * factor of 1, 4, 16 or 64 in the top two. 100 ms is 0x59. */
uint8_t gas_wait_code(uint16_t duration_ms)
{
    if (duration_ms >= 0xFC0) {
        return 0xFF;
    }
    uint8_t factor = 0;
    while (duration_ms > 0x3F) {
        duration_ms /= 4;
        ++factor;
    }
    return static_cast<uint8_t>(duration_ms + factor * 64);
}

/* Starts a sequence on the sensor: its descriptor made sure of, its turn taken. */
zelk_failure begin(tarvel_sensor *sensor, const char *step)
{
    sensor->bus->notes.count = 0;
    zelk_failure failure = zelk_bus_check(sensor->bus, step);
    if (failure.ok()) {
        failure = zelk_bus_lock_take(&sensor->bus->lock, step, &sensor->hooks);
    }
    return failure;
}

void end(tarvel_sensor *sensor)
{
    zelk_bus_unlock(&sensor->bus->lock);
}

zelk_failure configure(tarvel_sensor *sensor, void (*on_conf_accepted)(void *), void *context)
{
    const tarvel_settings &settings = sensor->settings;
    sensor->conf.os_hum = settings.os_hum;
    sensor->conf.os_temp = settings.os_temp;
    sensor->conf.os_pres = settings.os_pres;
    sensor->conf.filter = settings.filter;
    sensor->conf.odr = BME68X_ODR_NONE;
    int8_t conf_rslt = bme68x_set_conf(&sensor->conf, &sensor->dev);
    if (conf_rslt != BME68X_OK) {
        return library_failure(sensor, "set BME68X config", conf_rslt);
    }

    if (on_conf_accepted != nullptr) {
        on_conf_accepted(context);
    }

    /* Without the heater there is no heating time to wait for. */
    sensor->heatr_conf.enable = settings.heater ? BME68X_ENABLE : BME68X_DISABLE;
    sensor->heatr_conf.heatr_temp = settings.heater ? settings.heater_temp : 0;
    sensor->heatr_conf.heatr_dur = settings.heater ? settings.heater_dur : 0;
    int8_t heatr_conf_rslt = bme68x_set_heatr_conf(BME68X_FORCED_MODE, &sensor->heatr_conf, &sensor->dev);
    if (heatr_conf_rslt != BME68X_OK) {
        return library_failure(sensor, "bme68x_set_heatr_conf", heatr_conf_rslt);
    }
    sensor->configured = true;
    return zelk_ok;
}

zelk_failure read_data(tarvel_sensor *sensor)
{
    int8_t rslt = bme68x_get_data(BME68X_FORCED_MODE, &sensor->data, &sensor->n_fields, &sensor->dev);
    /* The library has polled for 50 ms already; each further try waits longer before its polls. */
    for (uint8_t retry = 0; rslt == BME68X_W_NO_NEW_DATA && retry < sensor->ready_retries; ++retry) {
        sensor->dev.delay_us(BME68X_PERIOD_POLL * (retry + 1u), sensor->dev.intf_ptr);
        rslt = bme68x_get_data(BME68X_FORCED_MODE, &sensor->data, &sensor->n_fields, &sensor->dev);
    }
    if (rslt != BME68X_OK) {
        return library_failure(sensor, "bme68x_get_data", rslt);
    }
    const float offset = sensor->settings.temp_offset;
    if (offset != 0.0f) {
        bme68x_data &data = sensor->data;
        if (!tarvel_compensate_with_offset(&sensor->raw, offset, &data.temperature, &data.pressure, &data.humidity)) {
            return library_failure(sensor, "bme68x_get_data", BME68X_E_NULL_PTR);
        }
    }
    return zelk_ok;
}

zelk_failure measure(tarvel_sensor *sensor, tarvel_stamp *stamp)
{
    int8_t rslt = bme68x_set_op_mode(BME68X_FORCED_MODE, &sensor->dev);
    if (rslt != BME68X_OK) {
        return library_failure(sensor, "bme68x_set_op_mode", rslt);
    }

    /* The conversion time leaves out the heating; heatr_dur is in milliseconds. */
    sensor->del_period = bme68x_get_meas_dur(BME68X_FORCED_MODE, &sensor->conf, &sensor->dev) +
                         uint32_t{sensor->heatr_conf.heatr_dur} * 1000u;
    sensor->dev.delay_us(sensor->del_period, sensor->dev.intf_ptr);

    /* localtime, not localtime_r: only localtime is bound to read TZ again, and set_timezone may change it. */
    time_t t;
    if (sensor->own_bus) {
        clock_gettime(CLOCK_REALTIME, &stamp->when);
        t = stamp->when.tv_sec;
    } else {
        t = time(nullptr);
        stamp->when = {t, 0};
    }
    const struct tm *now = localtime(&t);
    if (now == nullptr) {
        return zelk_fail_errno("localtime", errno);
    }
    stamp->tm = *now;

    return read_data(sensor);
}

}  // namespace

void tarvel_sensor_init(tarvel_sensor *sensor, zelk_bus *bus)
{
    *sensor = {};
    sensor->bus = bus;
    sensor->settings = tarvel_default_settings;
    sensor->own_bus = true;
    bus->read_tap = tarvel_raw_tap;
    bus->tap_context = &sensor->raw;
}

zelk_failure tarvel_sensor_setup(tarvel_sensor *sensor)
{
    bme68x_dev &dev = sensor->dev;
    dev.intf = BME68X_I2C_INTF;
    dev.amb_temp = ambient_temperature;
    dev.read = sensor->own_bus ? zelk_bus_read : zelk_read;
    dev.write = sensor->own_bus ? zelk_bus_write : zelk_write;
    dev.delay_us = zelk_delay_us;
    if (sensor->own_bus) {
        dev.intf_ptr = sensor->bus;
    }

    static const char step[] = "initialize BME68X";
    zelk_failure failure = begin(sensor, step);
    if (!failure.ok()) {
        return failure;
    }
    sensor->raw = {};
    int8_t init_rslt = bme68x_init(&dev);
    /* The soft reset has put the chip's settings back to their reset values. */
    sensor->configured = false;
    end(sensor);
    if (init_rslt != BME68X_OK) {
        return library_failure(sensor, step, init_rslt);
    }
    return zelk_ok;
}

zelk_failure tarvel_sensor_configure(tarvel_sensor *sensor, void (*on_conf_accepted)(void *), void *context)
{
    zelk_failure failure = begin(sensor, "set BME68X config");
    if (!failure.ok()) {
        return failure;
    }
    failure = configure(sensor, on_conf_accepted, context);
    end(sensor);
    return failure;
}

zelk_failure tarvel_sensor_measure(tarvel_sensor *sensor, tarvel_stamp *stamp)
{
    zelk_failure failure = begin(sensor, "bme68x_set_op_mode");
    if (!failure.ok()) {
        return failure;
    }
    failure = measure(sensor, stamp);
    /* Another program's set-up resets the chip, which leaves gas_wait_0 at 0 and the oversampling off: that
     * reading was not taken with this program's settings. They go back in and the reading is taken again.
     * Without the heater nothing in the reading tells. */
    if (failure.ok() && sensor->configured && sensor->heatr_conf.enable == BME68X_ENABLE &&
        sensor->data.gas_wait != gas_wait_code(sensor->heatr_conf.heatr_dur)) {
        failure = configure(sensor, nullptr, nullptr);
        if (failure.ok()) {
            failure = measure(sensor, stamp);
        }
    }
    end(sensor);
    return failure;
}

zelk_failure sensor_setup_device()
{
    return tarvel_sensor_setup(&tarvel_process_sensor);
}

namespace {

void run_step(void *step)
{
    reinterpret_cast<void (*)()>(step)();
}

}  // namespace

zelk_failure sensor_configure_forced(void (*on_conf_accepted)())
{
    return tarvel_sensor_configure(&tarvel_process_sensor, on_conf_accepted != nullptr ? run_step : nullptr,
                                   reinterpret_cast<void *>(on_conf_accepted));
}

zelk_failure sensor_measure_forced(struct tm *tm)
{
    tarvel_stamp stamp = {};
    zelk_failure failure = tarvel_sensor_measure(&tarvel_process_sensor, &stamp);
    /* The stamp is taken before the read, and the front ends print it only after a reading. */
    *tm = stamp.tm;
    return failure;
}
