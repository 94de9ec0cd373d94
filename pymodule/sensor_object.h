/* tarvel.Sensor: a sensor of its own for a program that goes on after a failure, reads several chips or
 * chooses its settings; with tarvel.Reading and tarvel.SensorError. */
#ifndef TARVEL_PYMODULE_SENSOR_OBJECT_H_
#define TARVEL_PYMODULE_SENSOR_OBJECT_H_

#define PY_SSIZE_T_CLEAN
#include <Python.h>

int tarvel_add_sensor(PyObject *module);

#endif
