/* The arguments of tarvel.Sensor, checked before any bus traffic: the sensor's device and address, and the
 * keyword arguments that choose its settings. AirQuality names its sensor and heater with the same checks. */
#ifndef TARVEL_PYMODULE_SENSOR_SETTINGS_H_
#define TARVEL_PYMODULE_SENSOR_SETTINGS_H_

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "sensor.h"

/* The setting's argument names, in the order tarvel_parse_settings takes their values. */
#define TARVEL_SETTING_NAMES                                                                                           \
    "temperature_oversampling", "pressure_oversampling", "humidity_oversampling", "iir_filter", "heater",              \
        "heater_temperature", "heater_duration", "temperature_offset"
constexpr int tarvel_setting_count = 8;

/* The device argument (null for the default, /dev/i2c-1) as bytes in the file system's encoding; null with
 * TypeError, or ValueError for a path with a NUL or too long for a path buffer. */
PyObject *tarvel_parse_device(PyObject *device);

/* The address argument (null for the default, 0x77): 0, or -1 with TypeError or ValueError. */
int tarvel_parse_address(PyObject *address, unsigned long *chosen);

/* Fills settings from values (null for a setting not given, which keeps its default): 0 and -1 with
 * ValueError or TypeError naming the setting. */
int tarvel_parse_settings(PyObject *const values[tarvel_setting_count], tarvel_settings *settings);

#endif
