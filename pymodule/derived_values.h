/* tarvel.dew_point, tarvel.absolute_humidity and tarvel.sea_level_pressure: values derived from a reading. */
#ifndef TARVEL_PYMODULE_DERIVED_VALUES_H_
#define TARVEL_PYMODULE_DERIVED_VALUES_H_

#define PY_SSIZE_T_CLEAN
#include <Python.h>

int tarvel_add_derived_values(PyObject *module);

#endif
