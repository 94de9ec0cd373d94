/* tarvel.AirQuality and tarvel.AirQualityEstimate: the air-quality estimate of one sensor from its
 * readings, with the learned state kept in a folder that the programs reading that sensor share. */
#ifndef TARVEL_PYMODULE_AIR_QUALITY_H_
#define TARVEL_PYMODULE_AIR_QUALITY_H_

#define PY_SSIZE_T_CLEAN
#include <Python.h>

/* After Sensor and Reading, which an AirQuality takes. */
int tarvel_add_air_quality(PyObject *module);

#endif
