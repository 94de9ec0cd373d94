/* The keyword arguments of tarvel.Sensor that choose its settings, checked before any bus traffic. */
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

/* Fills settings from values (null for a setting not given, which keeps its default): 0 and -1 with
 * ValueError or TypeError naming the setting. */
int tarvel_parse_settings(PyObject *const values[tarvel_setting_count], tarvel_settings *settings);

#endif
