/* The settings of a Sensor, from its keyword arguments. */
#include "sensor_settings.h"

#include <limits.h>
#include <math.h>
#include <string.h>

namespace {

/* A value's place in codes is its library code. */
const long oversampling_samples[] = {0, 1, 2, 4, 8, 16};
// For example, iir_filter=15 is at index 4 and is stored as code 4.
const long filter_sizes[] = {0, 1, 3, 7, 15, 31, 63, 127};

/* The largest offset that still leaves a temperature the compensation is meant for. */
constexpr double max_offset_c = 50.0;

// Accepts bool as well, which is a subclass of int: True reads as 1.
bool integer(PyObject *value, const char *name, long *out)
{
    if (!PyLong_Check(value)) {
        PyErr_Format(PyExc_TypeError, "%s must be an int, not %R", name, value);
        return false;
    }
    int overflow = 0;
    *out = PyLong_AsLongAndOverflow(value, &overflow);
    // Python reports an overflow without raising. Clamping to the end of long keeps the value
    // outside the callers' lists and ranges, so they refuse it with their own message, which shows
    // the number as it was given.
    if (overflow != 0) {
        *out = overflow > 0 ? LONG_MAX : LONG_MIN;
    }
    // A result of -1 may be a real value, so only a pending exception marks a failure.
    return !PyErr_Occurred();
}

// Stores the value's index in allowed, not the value: an oversampling of 16 is stored as 5. n
// comes from the array itself, and code is left alone unless a match is found.
template <size_t n>
bool coded(PyObject *value, const char *name, const long (&allowed)[n], const char *allowed_text, uint8_t *code)
{
    long v;
    if (!integer(value, name, &v)) {
        return false;
    }
    for (size_t i = 0; i < n; ++i) {
        if (allowed[i] == v) {
            *code = static_cast<uint8_t>(i);
            return true;
        }
    }
    PyErr_Format(PyExc_ValueError, "%s must be %s, not %R", name, allowed_text, value);
    return false;
}

// Both ends are allowed. min and max must lie within 0 to 65535, because the cast to uint16_t
// relies on this check alone.
bool ranged(PyObject *value, const char *name, long min, long max, const char *unit, uint16_t *out)
{
    long v;
    if (!integer(value, name, &v)) {
        return false;
    }
    if (v < min || v > max) {
        PyErr_Format(PyExc_ValueError, "%s must be %ld to %ld (%s), not %R", name, min, max, unit, value);
        return false;
    }
    *out = static_cast<uint16_t>(v);
    return true;
}

}  // namespace

// Returns a new reference that the caller must release. A str, bytes or path-like object will do.
PyObject *tarvel_parse_device(PyObject *device)
{
    PyObject *path_bytes = nullptr;
    if (device == nullptr) {
        path_bytes = PyBytes_FromString("/dev/i2c-1");
    } else if (!PyUnicode_FSConverter(device, &path_bytes)) {
        return nullptr;
    }
    if (path_bytes == nullptr) {
        return nullptr;
    }
    const char *path = PyBytes_AsString(path_bytes);
    // PATH_MAX counts the closing NUL, so a path of exactly that many bytes is already too long.
    // If path is null, PyBytes_AsString has set its own exception, which is kept.
    if (path == nullptr || strlen(path) >= PATH_MAX) {
        if (path != nullptr) {
            PyErr_SetString(PyExc_ValueError, "device: the path is too long");
        }
        Py_DECREF(path_bytes);
        return nullptr;
    }
    return path_bytes;
}

int tarvel_parse_address(PyObject *address, unsigned long *chosen)
{
    *chosen = 0x77;
    if (address == nullptr) {
        return 0;
    }
    if (!PyLong_Check(address)) {
        PyErr_Format(PyExc_TypeError, "address must be an int, not %R", address);
        return -1;
    }
    int overflow = 0;
    const long value = PyLong_AsLongAndOverflow(address, &overflow);
    // An int too large for long comes back as -1 with overflow set. Of the others, 127 is the last
    // accepted and 128 is refused.
    if (overflow != 0 || value < 0 || value > 0x7f) {
        PyErr_Format(PyExc_ValueError, "address must be a 7-bit I2C address, 0 to 0x7f, not %R", address);
        return -1;
    }
    *chosen = static_cast<unsigned long>(value);
    return 0;
}

// The indexes below follow TARVEL_SETTING_NAMES, so reordering the names means changing them too.
// A failure can leave earlier settings already written; sensor_init passes a local copy and
// discards it then.
int tarvel_parse_settings(PyObject *const values[tarvel_setting_count], tarvel_settings *settings)
{
    static const char *const names[] = {TARVEL_SETTING_NAMES};
    static const char oversampling_text[] = "0 (off), 1, 2, 4, 8 or 16";
    // In the order of values[0] to values[2], so that one index picks the value, its name and its
    // field.
    uint8_t *const oversampling[] = {&settings->os_temp, &settings->os_pres, &settings->os_hum};
    for (int i = 0; i < 3; ++i) {
        if (values[i] != nullptr &&
            !coded(values[i], names[i], oversampling_samples, oversampling_text, oversampling[i])) {
            return -1;
        }
    }
    if (values[3] != nullptr &&
        !coded(values[3], names[3], filter_sizes, "0 (off), 1, 3, 7, 15, 31, 63 or 127", &settings->filter)) {
        return -1;
    }
    if (values[4] != nullptr) {
        // Any object is taken by its truth value; a negative result means that asking for it
        // raised an exception.
        int on = PyObject_IsTrue(values[4]);
        if (on < 0) {
            return -1;
        }
        settings->heater = on != 0;
    }
    if (values[5] != nullptr && !ranged(values[5], names[5], tarvel_heater_temp_min, tarvel_heater_temp_max,
                                        "degrees Celsius", &settings->heater_temp)) {
        return -1;
    }
    if (values[6] != nullptr &&
        !ranged(values[6], names[6], 1, tarvel_heater_dur_max, "milliseconds", &settings->heater_dur)) {
        return -1;
    }
    if (values[7] != nullptr) {
        if (!PyFloat_Check(values[7]) && !PyLong_Check(values[7])) {
            PyErr_Format(PyExc_TypeError, "%s must be a number, not %R", names[7], values[7]);
            return -1;
        }
        const double offset = PyFloat_AsDouble(values[7]);
        // -1.0 is both a valid offset and PyFloat_AsDouble's error result, so the pending
        // exception tells them apart.
        if (PyErr_Occurred()) {
            return -1;
        }
        // NaN compares false with everything and would pass the size test alone, hence isfinite.
        // An offset of exactly 50 or -50 is accepted.
        if (!isfinite(offset) || fabs(offset) > max_offset_c) {
            PyErr_Format(PyExc_ValueError, "%s must be -50 to 50 (degrees Celsius), not %R", names[7], values[7]);
            return -1;
        }
        settings->temp_offset = static_cast<float>(offset);
    }
    return 0;
}
