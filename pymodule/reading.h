/* tarvel.Reading: one measurement of a Sensor, as a named tuple of typed fields. */
#ifndef TARVEL_PYMODULE_READING_H_
#define TARVEL_PYMODULE_READING_H_

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "sensor.h"

int tarvel_add_reading(PyObject *module);

/* Whether object is a tarvel.Reading, as a Sensor makes it or a program builds it from its fields. */
bool tarvel_is_reading(PyObject *object);

/* A new Reading of data, measured at stamp; null with an exception set. */
PyObject *tarvel_reading_new(const tarvel_stamp &stamp, const bme68x_data &data);

#endif
