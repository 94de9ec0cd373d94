/* The one sensor of the process and the forced-mode procedures that both front ends run on it. */
#include "sensor.h"

#include <stdio.h>
#include <stdlib.h>

#include "bus_lock.h"
#include "transport.h"

struct bme68x_dev tarvel;
struct bme68x_conf conf;
struct bme68x_heatr_conf heatr_conf;
struct bme68x_data data;
uint8_t n_fields;
uint32_t del_period;

namespace {

/* Ambient temperature, degrees Celsius, from which the library derives the heater's resistance set-point. */
constexpr int8_t ambient_temperature = 22;
/* Heater target, degrees Celsius, and heating time, milliseconds. */
constexpr uint16_t heater_temperature = 300;
constexpr uint16_t heater_duration_ms = 100;

[[noreturn]] void fail(const char *step)
{
    perror(step);
    exit(-1);
}

/* The library sets no errno: only after a bus failure does it hold the error of the transfer, which the
 * transport has just reported. Any other result gets a text of its own instead of a stale error number. */
[[noreturn]] void fail_library(const char *step, int8_t rslt)
{
    switch (rslt) {
    case BME68X_E_COM_FAIL:
        /* The library gives the same code when the chip never came back to sleep mode: no transfer failed,
         * so errno says nothing of it. */
        if (tarvel.intf_rslt != 0) {
            fail(step);
        }
        fprintf(stderr, "%s: the sensor did not return to sleep mode\n", step);
        break;
    case BME68X_E_DEV_NOT_FOUND:
        fprintf(stderr, "%s: not a BME68x (chip identity 0x%02x; a BME68x reads 0x%02x)\n", step,
                static_cast<unsigned>(tarvel.chip_id), static_cast<unsigned>(BME68X_CHIP_ID));
        break;
    case BME68X_W_NO_NEW_DATA:
        fprintf(stderr, "%s: no new data\n", step);
        break;
    case BME68X_E_NULL_PTR:
        fprintf(stderr, "%s: sensor not set up\n", step);
        break;
    default:
        fprintf(stderr, "%s: sensor library result %d\n", step, rslt);
        break;
    }
    exit(-1);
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

/* Whether this process's settings are in the sensor as far as it knows: sensor_configure_forced has sent
 * them, and no other program is known to have reset the chip since. */
bool configured;

void configure(void (*on_conf_accepted)())
{
    conf.os_hum = BME68X_OS_16X;
    conf.os_temp = BME68X_OS_2X;
    conf.os_pres = BME68X_OS_1X;
    conf.filter = BME68X_FILTER_OFF;
    conf.odr = BME68X_ODR_NONE;
    int8_t conf_rslt = bme68x_set_conf(&conf, &tarvel);
    if (conf_rslt != BME68X_OK) {
        fail_library("set BME68X config", conf_rslt);
    }

    if (on_conf_accepted != nullptr) {
        on_conf_accepted();
    }

    heatr_conf.enable = BME68X_ENABLE;
    heatr_conf.heatr_temp = heater_temperature;
    heatr_conf.heatr_dur = heater_duration_ms;
    int8_t heatr_conf_rslt = bme68x_set_heatr_conf(BME68X_FORCED_MODE, &heatr_conf, &tarvel);
    if (heatr_conf_rslt != BME68X_OK) {
        fail_library("bme68x_set_heatr_conf", heatr_conf_rslt);
    }
    configured = true;
}

void measure(struct tm *tm)
{
    int8_t rslt = bme68x_set_op_mode(BME68X_FORCED_MODE, &tarvel);
    if (rslt != BME68X_OK) {
        fail_library("bme68x_set_op_mode", rslt);
    }

    /* The conversion time leaves out the heating; heatr_dur is in milliseconds. */
    del_period = bme68x_get_meas_dur(BME68X_FORCED_MODE, &conf, &tarvel) + uint32_t{heatr_conf.heatr_dur} * 1000u;
    tarvel.delay_us(del_period, tarvel.intf_ptr);

    /* localtime, not localtime_r: only localtime is bound to read TZ again, and set_timezone may change it. */
    time_t t = time(nullptr);
    const struct tm *now = localtime(&t);
    if (now == nullptr) {
        fail("localtime");
    }
    *tm = *now;

    rslt = bme68x_get_data(BME68X_FORCED_MODE, &data, &n_fields, &tarvel);
    if (rslt != BME68X_OK) {
        fail_library("bme68x_get_data", rslt);
    }
}

}  // namespace

void sensor_setup_device()
{
    tarvel.intf = BME68X_I2C_INTF;
    tarvel.amb_temp = ambient_temperature;
    tarvel.read = zelk_read;
    tarvel.write = zelk_write;
    tarvel.delay_us = zelk_delay_us;

    zelk_bus_lock("initialize BME68X");
    int8_t init_rslt = bme68x_init(&tarvel);
    /* The soft reset has put the chip's settings back to their reset values. */
    configured = false;
    zelk_bus_unlock();
    if (init_rslt != BME68X_OK) {
        fail_library("initialize BME68X", init_rslt);
    }
}

void sensor_configure_forced(void (*on_conf_accepted)())
{
    zelk_bus_lock("set BME68X config");
    configure(on_conf_accepted);
    zelk_bus_unlock();
}

void sensor_measure_forced(struct tm *tm)
{
    zelk_bus_lock("bme68x_set_op_mode");
    measure(tm);
    /* Another program's set-up resets the chip, which leaves gas_wait_0 at 0 and the oversampling off: that
     * reading was not taken with this program's settings. They go back in and the reading is taken again. */
    if (configured && data.gas_wait != gas_wait_code(heatr_conf.heatr_dur)) {
        configure(nullptr);
        measure(tm);
    }
    zelk_bus_unlock();
}
