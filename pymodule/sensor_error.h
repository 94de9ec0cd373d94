/* tarvel.SensorError: a failed step of a sensor object, as an OSError. */
#ifndef TARVEL_PYMODULE_SENSOR_ERROR_H_
#define TARVEL_PYMODULE_SENSOR_ERROR_H_

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "failure.h"

int tarvel_add_sensor_error(PyObject *module);

/* Raises failure of the sensor at address on device (a str) and returns null. Its text is the line the
 * five functions print for the same failure. A signal handler's exception, raised while the call waited
 * for its turn, is left as it is. */
PyObject *tarvel_raise_failure(const zelk_failure &failure, PyObject *device, unsigned long address);

#endif
