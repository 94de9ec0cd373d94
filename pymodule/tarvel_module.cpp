/* The extension module tarvel: the Python front end of the sensor procedures. */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "bus_open.h"
#include "default_zone.h"
#include "pins.h"
#include "sensor.h"
#include "transport.h"
#include "wiringPi.h"

namespace {

/* The module's state is the process's (the bus handle, the sensor's records, the zone copies): one call
 * works on it at a time, while the interpreter lock is let go so that other threads run meanwhile. A fork
 * waits for the call in progress, so that the child never starts with the mutex held by a thread it lacks. */
pthread_mutex_t call_mutex = PTHREAD_MUTEX_INITIALIZER;

void lock_calls()
{
    pthread_mutex_lock(&call_mutex);
}

void unlock_calls()
{
    pthread_mutex_unlock(&call_mutex);
}

/* Runs work with the interpreter lock let go and the module's mutex held: work may wait for the sensor,
 * and takes no Python object. */
template <typename Work>
void without_interpreter(Work work)
{
    PyThreadState *thread = PyEval_SaveThread();
    lock_calls();
    work();
    unlock_calls();
    PyEval_RestoreThread(thread);
}

/* putenv keeps the pointer it is given, so the default lives in static storage. */
char tz_default[] = TARVEL_DEFAULT_ZONE;

/* Whether linux_device_handle is the descriptor that init opened, and so init's to close. */
bool init_opened_handle;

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
    without_interpreter([] {
        wiringPiSetupGpio();
        putenv(tz_default);
        release_unused_tz_copies();
    });

    const char *i2c_port;
    int i2c_addr;
    if (!PyArg_ParseTuple(args, "si", &i2c_port, &i2c_addr)) {
        puts("Wrong arguments in init, string i2c_port, int i2c_addr");
        return nullptr;
    }

    /* i2c_port stays valid without the interpreter lock: args holds the string, and a str never changes. */
    without_interpreter([i2c_port, i2c_addr] {
        /* A retry loop calls init again and again: each call takes the place of the previous one's bus
         * handle rather than adding one, which would end the program once the descriptors run out. */
        if (init_opened_handle) {
            close(linux_device_handle);
            init_opened_handle = false;
        }
        const unsigned long address = static_cast<unsigned long>(i2c_addr);
        if (zelk_bus_open(&linux_device_handle, i2c_port, "i2c_open", &address, "i2c_set_addr") != 0) {
            exit(-1);
        }
        init_opened_handle = true;
        sensor_setup_device();
    });
    return Py_BuildValue("s", "Initialized I2C and BME68X");
}

PyObject *tarvel_wiringPi_init(PyObject *, PyObject *)
{
    without_interpreter([] { zelk_wiringPi_init(); });
    return Py_BuildValue("s", "Initialized GPIO Pins\nRED = 22, YLW = 27, GRN 17, BUZ = 16");
}

PyObject *tarvel_set_timezone(PyObject *, PyObject *args)
{
    const char *timezone;
    if (!PyArg_ParseTuple(args, "s", &timezone)) {
        printf("Wrong arguments in set_timezone, string timezone");
        return nullptr;
    }

    bool out_of_memory = false;
    without_interpreter([timezone, &out_of_memory] {
        /* The Python string may go as soon as the call returns; the environment keeps the pointer. */
        char *copy = strdup(timezone);
        if (copy == nullptr || !reserve_tz_copy_slot()) {
            free(copy);
            out_of_memory = true;
            return;
        }
        if (putenv(copy) != 0) {
            free(copy);
            out_of_memory = errno == ENOMEM;
            if (out_of_memory) {
                return;
            }
        } else {
            tz_copies[tz_copies_count++] = copy;
        }
        release_unused_tz_copies();
    });
    if (out_of_memory) {
        return PyErr_NoMemory();
    }
    return Py_BuildValue("s", "set timezone");
}

PyObject *tarvel_forced_mode(PyObject *, PyObject *)
{
    without_interpreter([] { sensor_configure_forced(); });
    return Py_BuildValue("s", "BME68X set to FORCED_MODE");
}

PyObject *tarvel_get_data(PyObject *, PyObject *)
{
    /* The reading is copied out before the mutex goes: the next call may overwrite data at once. */
    struct tm tm;
    struct bme68x_data reading;
    without_interpreter([&tm, &reading] {
        sensor_measure_forced(&tm);
        reading = data;
    });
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
    /* Once per process: a module imported again after its entry in sys.modules was removed keeps the one. */
    static bool fork_guarded;
    if (!fork_guarded && pthread_atfork(lock_calls, unlock_calls, unlock_calls) == 0) {
        fork_guarded = true;
    }
    return PyModule_Create2(&tarvel_module, 1013);
}
