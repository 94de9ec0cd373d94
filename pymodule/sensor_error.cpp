/* tarvel.SensorError. */
#include "sensor_error.h"

#include <errno.h>
#include <limits.h>

namespace {

// Set once by tarvel_add_sensor_error and used by tarvel_raise_failure from then on. The global
// keeps a reference apart from the module's, so the class outlives the removal of the module's
// attribute.
PyObject *sensor_error;

const char sensor_error_doc[] =
    "A step of a Sensor failed. str() is the line that the module's functions print for the same failure;\n"
    "errno is the system's error number where the failure has one (None otherwise), step the step's name,\n"
    "device and address the sensor's.";

/* The errno a failure carries, or 0 where its cause is none. */
int error_number(const zelk_failure &failure)
{
    // Causes outside this list give 0, which tarvel_raise_failure turns into None. A lock timeout
    // is given ETIMEDOUT here instead of the failure's own error field.
    switch (failure.cause) {
    case zelk_cause_errno:
    case zelk_cause_lock:
    case zelk_cause_lock_reopen:
    case zelk_cause_interrupted:
        return failure.error;
    case zelk_cause_lock_timeout:
        return ETIMEDOUT;
    default:
        return 0;
    }
}

// Takes over the caller's reference to value, on success and on failure alike. A null value means
// that making it failed with an exception set, so calls can be nested without a check between
// them.
bool set(PyObject *exception, const char *name, PyObject *value)
{
    if (value == nullptr) {
        return false;
    }
    int result = PyObject_SetAttrString(exception, name, value);
    Py_DECREF(value);
    return result == 0;
}

PyObject *none()
{
    Py_INCREF(Py_None);
    return Py_None;
}

}  // namespace

int tarvel_add_sensor_error(PyObject *module)
{
    sensor_error = PyErr_NewExceptionWithDoc("tarvel.SensorError", sensor_error_doc, PyExc_OSError, nullptr);
    if (sensor_error == nullptr) {
        return -1;
    }
    Py_INCREF(sensor_error);
    if (PyModule_AddObject(module, "SensorError", sensor_error) != 0) {
        Py_DECREF(sensor_error);
        return -1;
    }
    return 0;
}

PyObject *tarvel_raise_failure(const zelk_failure &failure, PyObject *device, unsigned long address)
{
    // An interrupted failure with no exception pending goes on and is raised as a SensorError like
    // the others.
    if (failure.cause == zelk_cause_interrupted && PyErr_Occurred()) {
        return nullptr;
    }
    char text[2 * PATH_MAX];
    zelk_failure_text(&failure, text, sizeof text);
    PyObject *exception = PyObject_CallFunction(sensor_error, "s", text);
    if (exception == nullptr) {
        return nullptr;
    }
    /* errno alone, not strerror: with both set, OSError's str() would be "[Errno n] text" instead. */
    const int error = error_number(failure);
    Py_INCREF(device);
    if (set(exception, "errno", error != 0 ? PyLong_FromLong(error) : none()) &&
        set(exception, "step", PyUnicode_FromString(failure.step)) && set(exception, "device", device) &&
        set(exception, "address", PyLong_FromUnsignedLong(address))) {
        // Reached only with all four attributes in place; otherwise the exception that stopped set
        // stays raised. PyErr_SetObject takes its own reference, so the one from the constructor
        // call is dropped below either way.
        PyErr_SetObject(sensor_error, exception);
    }
    Py_DECREF(exception);
    return nullptr;
}
