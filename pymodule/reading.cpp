/* tarvel.Reading. */
#include "reading.h"

#include <stdio.h>
#include <string.h>

namespace {

// Set by tarvel_add_reading, which has to succeed before tarvel_is_reading or tarvel_reading_new
// is called, since both use it as it stands. It holds a reference of its own, apart from the
// module's.
PyTypeObject *reading_type;
PyObject *datetime_class;
PyObject *timezone_class;
PyObject *timedelta_class;

/* The zone of the last reading: readings come in one zone, mostly, and this saves making it each time. */
PyObject *last_zone;
long last_offset;
// Holds at most 15 characters. A longer name is stored cut, never compares equal, and so has its
// zone made afresh at each reading.
char last_zone_name[16];

// The order is the tuple's order: the items array in tarvel_reading_new fills the slots by
// position, so a field moved or added here has to move there too.
PyStructSequence_Field reading_fields[] = {
    {"time", "when the sensor measured: an aware datetime in the local time zone (TZ)"},
    {"temperature", "degrees Celsius"},
    {"pressure", "pascals"},
    {"humidity", "% relative humidity"},
    {"gas_resistance", "ohms"},
    {"status", "the status byte: 0x80 new data, 0x20 gas measurement valid, 0x10 heater stable"},
    {"new_data", "the sensor flagged the reading as new"},
    {"gas_valid", "the gas measurement is valid"},
    {"heater_stable", "the heater reached its temperature"},
    {nullptr, nullptr},
};

PyStructSequence_Desc reading_desc = {
    "tarvel.Reading",
    "One measurement of a Sensor: its time, temperature, pressure, humidity, gas resistance and status.",
    reading_fields,
    9,
};

// Returns a new reference, or null with an exception set. Offset and name must both match for the
// kept zone to serve, as two zones can share an offset under different names.
PyObject *zone(const struct tm &tm)
{
    const char *name = tm.tm_zone != nullptr ? tm.tm_zone : "";
    if (last_zone != nullptr && last_offset == tm.tm_gmtoff && strcmp(last_zone_name, name) == 0) {
        Py_INCREF(last_zone);
        return last_zone;
    }
    // Zero days and the offset in seconds; timedelta normalises a negative one, so -18000 becomes
    // -1 day and 68400 seconds.
    PyObject *offset = PyObject_CallFunction(timedelta_class, "(il)", 0, static_cast<long>(tm.tm_gmtoff));
    if (offset == nullptr) {
        return nullptr;
    }
    PyObject *made = PyObject_CallFunction(timezone_class, "(Os)", offset, name);
    Py_DECREF(offset);
    if (made == nullptr) {
        return nullptr;
    }
    // The old zone goes only once the new one exists, so a failure above leaves the kept zone,
    // offset and name agreeing.
    Py_XDECREF(last_zone);
    last_zone = made;
    last_offset = tm.tm_gmtoff;
    snprintf(last_zone_name, sizeof last_zone_name, "%s", name);
    Py_INCREF(made);
    return made;
}

/* At the first reading, not at import: a program of the five functions alone never needs datetime. */
bool import_datetime()
{
    if (datetime_class != nullptr) {
        return true;
    }
    PyObject *datetime = PyImport_ImportModule("datetime");
    if (datetime == nullptr) {
        return false;
    }
    timezone_class = PyObject_GetAttrString(datetime, "timezone");
    timedelta_class = PyObject_GetAttrString(datetime, "timedelta");
    datetime_class = PyObject_GetAttrString(datetime, "datetime");
    Py_DECREF(datetime);
    // All three are kept or none, which lets the test at the top look at datetime_class alone;
    // after a failure the next reading tries again.
    if (datetime_class == nullptr || timezone_class == nullptr || timedelta_class == nullptr) {
        Py_CLEAR(datetime_class);
        Py_CLEAR(timezone_class);
        Py_CLEAR(timedelta_class);
        return false;
    }
    return true;
}

PyObject *stamp_datetime(const tarvel_stamp &stamp)
{
    if (!import_datetime()) {
        return nullptr;
    }
    PyObject *tz = zone(stamp.tm);
    if (tz == nullptr) {
        return nullptr;
    }
    const struct tm &tm = stamp.tm;
    /* A leap second has no datetime of its own. */
    const int second = tm.tm_sec > 59 ? 59 : tm.tm_sec;
    // tm_year counts from 1900 and tm_mon from 0, so 124 and 0 give January 2024. Nanoseconds are
    // cut, not rounded: 999999999 gives 999999, still within datetime's microsecond range.
    PyObject *time =
        PyObject_CallFunction(datetime_class, "(iiiiiilO)", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                              tm.tm_min, second, static_cast<long>(stamp.when.tv_nsec / 1000), tz);
    Py_DECREF(tz);
    return time;
}

}  // namespace

int tarvel_add_reading(PyObject *module)
{
    reading_type = PyStructSequence_NewType(&reading_desc);
    if (reading_type == nullptr) {
        return -1;
    }
    // PyModule_AddObject takes over one reference when it succeeds and none when it fails, hence
    // the release in the failure branch.
    Py_INCREF(reading_type);
    if (PyModule_AddObject(module, "Reading", reinterpret_cast<PyObject *>(reading_type)) != 0) {
        Py_DECREF(reading_type);
        return -1;
    }
    return 0;
}

bool tarvel_is_reading(PyObject *object)
{
    return PyObject_TypeCheck(object, reading_type);
}

// Needs the interpreter lock. Returns a new reference, or null with an exception set. A status of
// 0xB0 makes all three flags True, 0x80 only new_data.
PyObject *tarvel_reading_new(const tarvel_stamp &stamp, const bme68x_data &data)
{
    PyObject *reading = PyStructSequence_New(reading_type);
    if (reading == nullptr) {
        return nullptr;
    }
    PyObject *time = stamp_datetime(stamp);
    if (time == nullptr) {
        Py_DECREF(reading);
        return nullptr;
    }
    /* The four measurements are the library's single-precision values, widened as get_data widens them. */
    PyObject *items[] = {
        time,
        PyFloat_FromDouble(double{data.temperature}),
        PyFloat_FromDouble(double{data.pressure}),
        PyFloat_FromDouble(double{data.humidity}),
        PyFloat_FromDouble(double{data.gas_resistance}),
        PyLong_FromLong(data.status),
        PyBool_FromLong(data.status & BME68X_NEW_DATA_MSK),
        PyBool_FromLong(data.status & BME68X_GASM_VALID_MSK),
        PyBool_FromLong(data.status & BME68X_HEAT_STAB_MSK),
    };
    bool made = true;
    // The loop goes on past a null item because each SetItem hands its reference to the reading;
    // releasing the reading then frees whatever was made.
    for (Py_ssize_t i = 0; i < static_cast<Py_ssize_t>(sizeof items / sizeof items[0]); ++i) {
        made = made && items[i] != nullptr;
        PyStructSequence_SetItem(reading, i, items[i]);
    }
    if (!made) {
        Py_DECREF(reading);
        return nullptr;
    }
    return reading;
}
