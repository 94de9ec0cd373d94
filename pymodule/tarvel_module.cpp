/* The extension module tarvel: the Python front end of the sensor procedures. */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "air_quality.h"
#include "bus_open.h"
#include "calls.h"
#include "default_zone.h"
#include "derived_values.h"
#include "pins.h"
#include "sensor_object.h"
#include "sensor.h"
#include "transport.h"
#include "wiringPi.h"

namespace {

/* The calls of the five functions, on the process's one sensor. */
tarvel_call_mutex five_calls = {PTHREAD_MUTEX_INITIALIZER, 0};

/* The program's own output, written through sys.stdout and sys.stderr, is still in their buffers: it goes
 * to its files before the process ends inside this module. */
void flush_python_streams()
{
    static const char *const names[] = {"stdout", "stderr"};
    for (const char *name : names) {
        PyObject *stream = PySys_GetObject(name);
        if (stream == nullptr || stream == Py_None) {
            continue;
        }
        PyObject *result = PyObject_CallMethod(stream, "flush", nullptr);
        Py_XDECREF(result);
        PyErr_Clear();
    }
}

/* A device or sensor failure of the five functions ends the process, after the failed transfers' lines
 * and the step's. A signal whose handler raised during the wait for a turn is the one failure that
 * returns to Python instead, with the handler's exception. */
PyObject *end_process(const zelk_failure &failure, const zelk_transfer_notes &notes)
{
    if (failure.cause == zelk_cause_interrupted && PyErr_Occurred()) {
        return nullptr;
    }
    flush_python_streams();
    zelk_report(stderr, &notes, &failure);
    exit(-1);
}

/* putenv keeps the pointer it is given, so the default lives in static storage. */
char tz_default[] = TARVEL_DEFAULT_ZONE;

/* The copies of set_timezone's assignments that the module still owns. */
char **tz_copies;
size_t tz_copies_count;
size_t tz_copies_capacity;

bool in_environment(const char *text)
{
    /* clearenv leaves no array at all, and removing a name from it keeps it so. */
    if (environ == nullptr) {
        return false;
    }
    for (char **entry = environ; *entry != nullptr; ++entry) {
        if (*entry == text) {
            return true;
        }
    }
    return false;
}

/* Once putenv or setenv has replaced or removed an entry, its copy is no longer referred to. */
void release_unused_tz_copies()
{
    size_t kept = 0;
    for (size_t i = 0; i < tz_copies_count; ++i) {
        if (in_environment(tz_copies[i])) {
            tz_copies[kept++] = tz_copies[i];
        } else {
            free(tz_copies[i]);
        }
    }
    tz_copies_count = kept;
}

bool reserve_tz_copy_slot()
{
    if (tz_copies_count < tz_copies_capacity) {
        return true;
    }
    size_t capacity = tz_copies_capacity == 0 ? 4 : 2 * tz_copies_capacity;
    void *grown = realloc(tz_copies, capacity * sizeof *tz_copies);
    if (grown == nullptr) {
        return false;
    }
    tz_copies = static_cast<char **>(grown);
    tz_copies_capacity = capacity;
    return true;
}

const char tarvel_docstring[] = "Python interface for BME68X";
const char init_doc[] = "Initialize I2C and BME68X";
const char wiringPi_init_doc[] = "Initialize GPIO Pins, RED = 22, YLW = 27, GRN 17, BUZ = 16";
const char set_timezone_doc[] = "Change timezone (default = " TARVEL_DEFAULT_ZONE ")";
const char forced_mode_doc[] = "Sets up BME68X sensor for FORCED MODE measurement";
const char get_data_doc[] = "Returns Array of BME68X outputs (as array of type double): year, month, day, hour, min, "
                            "sec, temperature, pressure, humidity, gas resistance, status";

PyObject *tarvel_init(PyObject *, PyObject *args)
{
    tarvel_without_interpreter(&five_calls, [] { wiringPiSetupGpio(); });
    /* The environment is touched only with the interpreter lock held, as os.putenv touches it. */
    putenv(tz_default);
    release_unused_tz_copies();

    const char *i2c_port;
    int i2c_addr;
    if (!PyArg_ParseTuple(args, "si", &i2c_port, &i2c_addr)) {
        puts("Wrong arguments in init, string i2c_port, int i2c_addr");
        return nullptr;
    }

    /* i2c_port stays valid without the interpreter lock: args holds the string, and a str never changes.
     * A retry loop calls init again and again: each call takes the place of the previous one's bus
     * handle rather than adding one, which would end the program once the descriptors run out. */
    zelk_failure failure;
    zelk_transfer_notes notes = {};
    tarvel_without_interpreter(&five_calls, [i2c_port, i2c_addr, &failure, &notes] {
        failure = zelk_bus_open(&linux_device_bus, i2c_port, "i2c_open", static_cast<unsigned long>(i2c_addr),
                                "i2c_set_addr");
        if (failure.ok()) {
            failure = sensor_setup_device();
            notes = linux_device_bus.notes;
        }
    });
    if (!failure.ok()) {
        /* A failed open stores -1 in the handle, which is also the status the process ends with. */
        return end_process(failure, notes);
    }
    return Py_BuildValue("s", "Initialized I2C and BME68X");
}

PyObject *tarvel_wiringPi_init(PyObject *, PyObject *)
{
    tarvel_without_interpreter(&five_calls, [] { zelk_wiringPi_init(); });
    return Py_BuildValue("s", "Initialized GPIO Pins\nRED = 22, YLW = 27, GRN 17, BUZ = 16");
}

PyObject *tarvel_set_timezone(PyObject *, PyObject *args)
{
    const char *timezone;
    if (!PyArg_ParseTuple(args, "s", &timezone)) {
        printf("Wrong arguments in set_timezone, string timezone");
        return nullptr;
    }

    /* With the interpreter lock held throughout: another thread's os.putenv may grow environ meanwhile.
     * The Python string may go as soon as the call returns; the environment keeps the pointer. */
    char *copy = strdup(timezone);
    if (copy == nullptr || !reserve_tz_copy_slot()) {
        free(copy);
        return PyErr_NoMemory();
    }
    if (putenv(copy) != 0) {
        free(copy);
        if (errno == ENOMEM) {
            return PyErr_NoMemory();
        }
    } else {
        tz_copies[tz_copies_count++] = copy;
    }
    release_unused_tz_copies();
    return Py_BuildValue("s", "set timezone");
}

PyObject *tarvel_forced_mode(PyObject *, PyObject *)
{
    zelk_failure failure;
    zelk_transfer_notes notes;
    tarvel_without_interpreter(&five_calls, [&failure, &notes] {
        failure = sensor_configure_forced();
        notes = linux_device_bus.notes;
    });
    if (!failure.ok()) {
        return end_process(failure, notes);
    }
    return Py_BuildValue("s", "BME68X set to FORCED_MODE");
}

PyObject *tarvel_get_data(PyObject *, PyObject *)
{
    /* The reading is copied out before the mutex goes: the next call may overwrite data at once. */
    struct tm tm;
    struct bme68x_data reading;
    zelk_failure failure;
    zelk_transfer_notes notes;
    tarvel_without_interpreter(&five_calls, [&tm, &reading, &failure, &notes] {
        failure = sensor_measure_forced(&tm);
        reading = data;
        notes = linux_device_bus.notes;
    });
    if (!failure.ok()) {
        return end_process(failure, notes);
    }
    return Py_BuildValue("[i,i,i,i,i,i,d,d,d,d,i]", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                         tm.tm_sec, double{reading.temperature}, double{reading.pressure}, double{reading.humidity},
                         double{reading.gas_resistance}, int{reading.status});
}

PyMethodDef tarvel_methods[] = {
    {"init", tarvel_init, METH_VARARGS, init_doc},
    {"wiringPi_init", tarvel_wiringPi_init, METH_NOARGS, wiringPi_init_doc},
    {"set_timezone", tarvel_set_timezone, METH_VARARGS, set_timezone_doc},
    {"forced_mode", tarvel_forced_mode, METH_NOARGS, forced_mode_doc},
    {"get_data", tarvel_get_data, METH_VARARGS, get_data_doc},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef tarvel_module = {
    PyModuleDef_HEAD_INIT, "tarvel", tarvel_docstring, -1, tarvel_methods, nullptr, nullptr, nullptr, nullptr,
};

}  // namespace

/* 1013 is PYTHON_API_VERSION, what PyModule_Create passes. */
PyMODINIT_FUNC PyInit_tarvel()
{
    tarvel_watch_forks();
    tarvel_process_sensor.hooks = tarvel_python_hooks;
    PyObject *module = PyModule_Create2(&tarvel_module, 1013);
    if (module == nullptr) {
        return nullptr;
    }
    if (PyModule_AddStringConstant(module, "__version__", TARVEL_VERSION) != 0 || tarvel_add_sensor(module) != 0 ||
        tarvel_add_air_quality(module) != 0 || tarvel_add_derived_values(module) != 0) {
        Py_DECREF(module);
        return nullptr;
    }
    return module;
}
