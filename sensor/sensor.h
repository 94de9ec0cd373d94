/* A sensor's records and the three forced-mode procedures, for the process's one sensor that both front
 * ends share and for the module's sensor objects, each of which has records of its own. */
#ifndef TARVEL_SENSOR_SENSOR_H_
#define TARVEL_SENSOR_SENSOR_H_

#include <stdint.h>
#include <time.h>

#include "bme68x.h"
#include "failure.h"
#include "offset_compensation.h"
#include "transport.h"

/* What sensor_configure sends, in the sensor library's codes. */
struct tarvel_settings {
    uint8_t os_temp; /* BME68X_OS_NONE (skipped) to BME68X_OS_16X */
    uint8_t os_pres;
    uint8_t os_hum;
    uint8_t filter;        /* BME68X_FILTER_OFF to BME68X_FILTER_SIZE_127 */
    bool heater;           /* heater on and gas measured */
    uint16_t heater_temp;  /* degrees Celsius */
    uint16_t heater_dur;   /* milliseconds */
    float temp_offset;     /* degrees Celsius added to the temperature, before pressure and humidity follow */
};

/* The fixed settings of the five functions and the console. */
constexpr tarvel_settings tarvel_default_settings = {
    BME68X_OS_2X, BME68X_OS_1X, BME68X_OS_16X, BME68X_FILTER_OFF, true, 300, 100, 0.0f,
};

/* Degrees Celsius and milliseconds that a heater set-point holds. */
constexpr uint16_t tarvel_heater_temp_min = 200;
constexpr uint16_t tarvel_heater_temp_max = 400;
constexpr uint16_t tarvel_heater_dur_max = 4032;

struct tarvel_sensor {
    zelk_bus *bus;
    bme68x_dev dev;
    bme68x_conf conf;
    bme68x_heatr_conf heatr_conf;
    bme68x_data data;
    uint8_t n_fields;
    uint32_t del_period;
    tarvel_settings settings;
    /* This sensor's settings are in the chip as far as it knows: configure has sent them, and no other
     * program is known to have reset the chip since. */
    bool configured;
    /* How many more times a reading that was not ready is read again, ten milliseconds apart and more,
     * before it fails: none for the five functions, a few for an object, as a slow chip needs. */
    uint8_t ready_retries;
    /* The device record hands the library's callbacks this sensor's bus, not the process's. */
    bool own_bus;
    zelk_wait_hooks hooks;
    tarvel_raw_images raw; /* what the temperature offset is computed from */
};

/* The measurement's time: the broken-down local time under the TZ in force, and the instant itself. */
struct tarvel_stamp {
    struct tm tm;
    struct timespec when;
};

/* A record that drives its own bus through intf_ptr, with the default settings. */
void tarvel_sensor_init(tarvel_sensor *sensor, zelk_bus *bus);

/* Binds the transport and initialises the chip (soft reset, identity, calibration). */
zelk_failure tarvel_sensor_setup(tarvel_sensor *sensor);
/* Sends sensor->settings: the measurement settings, then on_conf_accepted(context) when the library has
 * taken them, then the heater's. */
zelk_failure tarvel_sensor_configure(tarvel_sensor *sensor, void (*on_conf_accepted)(void *), void *context);
/* One forced measurement: trigger, the computed wait, the time stamp, the read; the reading in
 * sensor->data. */
zelk_failure tarvel_sensor_measure(tarvel_sensor *sensor, tarvel_stamp *stamp);

/* The process's one sensor, whose records keep the names both front ends know. */
extern tarvel_sensor tarvel_process_sensor;
extern struct bme68x_dev &tarvel;
extern struct bme68x_conf &conf;
extern struct bme68x_heatr_conf &heatr_conf;
extern struct bme68x_data &data;
extern uint8_t &n_fields;
extern uint32_t &del_period;

/* The procedures on the process's sensor, with the fixed settings, the time stamp from time(); intf_ptr
 * stays null. The front ends print a failure and end the process. */
zelk_failure sensor_setup_device();
zelk_failure sensor_configure_forced(void (*on_conf_accepted)() = nullptr);
zelk_failure sensor_measure_forced(struct tm *tm);

#endif
