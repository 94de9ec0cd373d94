/* tarvel.Sensor: a sensor of its own for a program that goes on after a failure, reads several chips or
 * chooses its settings; with tarvel.Reading and tarvel.SensorError. */
#ifndef TARVEL_PYMODULE_SENSOR_OBJECT_H_
#define TARVEL_PYMODULE_SENSOR_OBJECT_H_

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <limits.h>

#include "sensor.h"

int tarvel_add_sensor(PyObject *module);

/* Which sensor a Sensor object reads and with which settings, for an AirQuality to check that readings
 * come from its own sensor and heater profile. */
struct tarvel_sensor_view {
    bool set_up; /* false for an object whose set-up never succeeded: then nothing else is filled */
    char path[PATH_MAX];
    unsigned long address;
    tarvel_settings settings;
};

/* Whether object is a tarvel.Sensor; if so, fills *view once a call in progress on it has ended (with the
 * interpreter lock let go meanwhile). */
bool tarvel_sensor_view_of(PyObject *object, tarvel_sensor_view *view);

#endif
