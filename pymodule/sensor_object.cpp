/* tarvel.Sensor. */
#include "sensor_object.h"

#include <limits.h>
#include <stdio.h>
#include <string.h>

#include "bus_open.h"
#include "calls.h"
#include "reading.h"
#include "sensor.h"
#include "sensor_error.h"
#include "sensor_settings.h"

namespace {

/* A reading the chip has not finished in its computed time is read again this often (a slow chip), each
 * time after a longer wait: at most about 0.6 s more before it fails. */
constexpr uint8_t ready_retries = 10;

// Decides what read() does: unopened and closed refuse, failed runs start first, ready measures at
// once. Once the object is made, it changes only with calls held, apart from the release in
// sensor_dealloc.
enum class state : uint8_t {
    unopened, /* never set up, or its set-up failed */
    ready,
    failed, /* a step failed: the next read starts again from the bus, as a chip that came back needs */
    closed,
};

// Holds its own reference to the type, for the check in tarvel_sensor_view_of.
PyTypeObject *sensor_type;

// The allocator zeroes the memory, so device is null and address 0 until an __init__ gets past its
// argument checks. The bus, path, address and settings change with calls held; device is replaced
// after that, with the interpreter lock held.
struct sensor_object {
    PyObject_HEAD tarvel_call_mutex calls;
    zelk_bus bus;
    tarvel_sensor sensor;
    char path[PATH_MAX];
    PyObject *device; /* the path as a str, for messages and the exception */
    unsigned long address;
    state now;
};

sensor_object *as_sensor(PyObject *self)
{
    return reinterpret_cast<sensor_object *>(self);
}

/* The bus opened afresh and the chip set up and configured: what a new object does, and what a failed one
 * does before its next reading. With calls held. */
zelk_failure start(sensor_object *self)
{
    // Each step runs only if the one before succeeded, so the failure returned is that of the
    // first step that went wrong.
    zelk_failure failure = zelk_bus_open(&self->bus, self->path, "i2c_open", self->address, "i2c_set_addr");
    if (failure.ok()) {
        failure = tarvel_sensor_setup(&self->sensor);
    }
    if (failure.ok()) {
        failure = tarvel_sensor_configure(&self->sensor, nullptr, nullptr);
    }
    // An interruption says nothing about the chip, so the state stays as it was: a failed object
    // that a signal interrupts here is still failed, and its next read() comes through start
    // again.
    self->now = failure.ok() ? state::ready : failure.cause == zelk_cause_interrupted ? self->now : state::failed;
    return failure;
}

// Puts the object in a state that close(), repr() and deallocation can handle even if __init__
// never runs or refuses its arguments.
PyObject *sensor_new(PyTypeObject *type, PyObject *args, PyObject *kwds)
{
    PyObject *self = PyType_GenericNew(type, args, kwds);
    if (self == nullptr) {
        return nullptr;
    }
    sensor_object *sensor = as_sensor(self);
    tarvel_call_mutex_init(&sensor->calls);
    sensor->bus = zelk_bus_initial();
    // Descriptor 0 would be a real file, so -1 stands for a bus not yet open when release runs on
    // an object that was never set up.
    sensor->bus.fd = -1;
    tarvel_sensor_init(&sensor->sensor, &sensor->bus);
    sensor->sensor.ready_retries = ready_retries;
    sensor->sensor.hooks = tarvel_python_hooks;
    sensor->now = state::unopened;
    return self;
}

// Needs calls held, or an object that nobody else can reach, as in sensor_dealloc. It runs in each
// state, so closing twice is allowed.
void release(sensor_object *self)
{
    zelk_bus_close(&self->bus);
    self->now = state::closed;
}

// Everything that can be refused is checked before calls is taken. Wrong arguments to a second
// __init__ therefore leave a working Sensor with its old bus, path and settings.
int sensor_init(PyObject *pyself, PyObject *args, PyObject *kwds)
{
    sensor_object *self = as_sensor(pyself);
    static const char *keywords[] = {"device", "address", TARVEL_SETTING_NAMES, nullptr};
    PyObject *device = nullptr;
    PyObject *address = nullptr;
    PyObject *values[tarvel_setting_count] = {};
    // The arguments after the dollar sign are keyword-only. Their eight O's, the names in
    // TARVEL_SETTING_NAMES and the entries of values must agree in number and order; a setting not
    // given stays null.
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "|OO$OOOOOOOO:Sensor", const_cast<char **>(keywords), &device,
                                     &address, &values[0], &values[1], &values[2], &values[3], &values[4], &values[5],
                                     &values[6], &values[7])) {
        return -1;
    }

    PyObject *path_bytes = tarvel_parse_device(device);
    if (path_bytes == nullptr) {
        return -1;
    }
    char *path = PyBytes_AsString(path_bytes);
    unsigned long chosen;
    if (tarvel_parse_address(address, &chosen) != 0) {
        Py_DECREF(path_bytes);
        return -1;
    }

    tarvel_settings settings = tarvel_default_settings;
    if (tarvel_parse_settings(values, &settings) != 0) {
        Py_DECREF(path_bytes);
        return -1;
    }

    PyObject *device_text = PyUnicode_DecodeFSDefault(path);
    if (device_text == nullptr) {
        Py_DECREF(path_bytes);
        return -1;
    }

    zelk_failure failure;
    tarvel_without_interpreter(&self->calls, [self, path, chosen, &settings, &failure] {
        /* __init__ called again starts the object over, on its new sensor. */
        if (self->now != state::unopened) {
            release(self);
        }
        // The path fits with its NUL because tarvel_parse_device refuses PATH_MAX bytes or more:
        // the default of 10 characters copies 11 bytes. path points into path_bytes, which is
        // therefore released only after this call.
        memcpy(self->path, path, strlen(path) + 1);
        self->address = chosen;
        self->sensor.settings = settings;
        failure = start(self);
        // A failed __init__ ends as unopened, not as failed, so read() refuses instead of
        // retrying. This also replaces the closed state that release left when an earlier set-up
        // was being replaced.
        if (!failure.ok()) {
            self->now = state::unopened;
        }
    });
    Py_DECREF(path_bytes);
    // Replaced even when start failed, so that the exception raised below and repr() name the
    // device just tried. On the first __init__ the old pointer is null.
    Py_XDECREF(self->device);
    self->device = device_text;
    if (!failure.ok()) {
        tarvel_raise_failure(failure, self->device, self->address);
        return -1;
    }
    return 0;
}

// Picks the message from the state the caller saw with calls held. An object closed before any
// __init__ has no device to name, so it is reported as never set up.
PyObject *closed_error(sensor_object *self, state now)
{
    if (now == state::closed && self->device != nullptr) {
        // tarvel_parse_address lets through at most 0x7f, so the text is four characters and a
        // NUL: 5 is written as 0x05.
        char address[8];
        snprintf(address, sizeof address, "0x%02lx", self->address);
        PyErr_Format(PyExc_ValueError, "the Sensor of %R at %s is closed", self->device, address);
    } else {
        PyErr_SetString(PyExc_ValueError, "the Sensor was never set up");
    }
    return nullptr;
}

// Python takes the text before the line of two dashes as the method's signature and shows the rest
// as its help.
const char read_doc[] =
    "read($self, /)\n--\n\n"
    "One forced measurement: a Reading. A failure raises SensorError, and the next read() starts again\n"
    "from opening the bus, so that a sensor that came back reads again.";

// The work on the bus runs with calls held and the interpreter lock let go. Python objects are
// made only afterwards, from the local copies that the lambda filled.
PyObject *sensor_read(PyObject *pyself, PyObject *)
{
    sensor_object *self = as_sensor(pyself);
    zelk_failure failure = zelk_ok;
    tarvel_stamp stamp = {};
    bme68x_data reading = {};
    state now;
    tarvel_without_interpreter(&self->calls, [self, &failure, &stamp, &reading, &now] {
        // The checks after the lambda use this copy, since another thread may close the object or
        // start it over as soon as calls is free.
        now = self->now;
        if (now == state::closed || now == state::unopened) {
            return;
        }
        // On success start leaves the state ready and the measurement follows in the same call. On
        // failure the measurement is skipped and start's failure is the one raised.
        if (now == state::failed) {
            failure = start(self);
        }
        if (failure.ok()) {
            failure = tarvel_sensor_measure(&self->sensor, &stamp);
            // An interrupted measurement leaves the object ready, so the next read() measures
            // again without reopening the bus.
            if (!failure.ok() && failure.cause != zelk_cause_interrupted) {
                self->now = state::failed;
            }
        }
        // Copied while calls is still held, because the next read() in another thread may
        // overwrite the sensor's data.
        reading = self->sensor.data;
    });
    if (now == state::closed || now == state::unopened) {
        return closed_error(self, now);
    }
    if (!failure.ok()) {
        return tarvel_raise_failure(failure, self->device, self->address);
    }
    return tarvel_reading_new(stamp, reading);
}

const char close_doc[] =
    "close($self, /)\n--\n\nLets the bus go. A closed Sensor reads no more; closing again does nothing.";

// Takes calls like a reading does, so a read() in progress in another thread ends before the bus
// is closed under it.
PyObject *sensor_close(PyObject *pyself, PyObject *)
{
    sensor_object *self = as_sensor(pyself);
    tarvel_without_interpreter(&self->calls, [self] { release(self); });
    Py_RETURN_NONE;
}

// The constructor has already opened the sensor, so entering a with block only hands back the same
// object with a new reference.
PyObject *sensor_enter(PyObject *self, PyObject *)
{
    Py_INCREF(self);
    return self;
}

// The exception details passed in are not used. The None that comes back is false, so an exception
// from the with block goes on to the caller.
PyObject *sensor_exit(PyObject *self, PyObject *)
{
    return sensor_close(self, nullptr);
}

// False for an object whose step failed or whose set-up did not succeed, as neither was closed.
PyObject *sensor_closed(PyObject *self, void *)
{
    return PyBool_FromLong(as_sensor(self)->now == state::closed);
}

PyObject *sensor_device(PyObject *self, void *)
{
    PyObject *device = as_sensor(self)->device;
    if (device == nullptr) {
        Py_RETURN_NONE;
    }
    Py_INCREF(device);
    return device;
}

PyObject *sensor_address(PyObject *self, void *)
{
    return PyLong_FromUnsignedLong(as_sensor(self)->address);
}

// The short form is for an object whose __init__ never got past its arguments, and so has no
// device to show.
PyObject *sensor_repr(PyObject *self)
{
    sensor_object *sensor = as_sensor(self);
    if (sensor->device == nullptr) {
        return PyUnicode_FromString("<tarvel.Sensor, not set up>");
    }
    char address[8];
    snprintf(address, sizeof address, "0x%02lx", sensor->address);
    return PyUnicode_FromFormat("<tarvel.Sensor %R at %s%s>", sensor->device, address,
                                sensor->now == state::closed ? ", closed" : "");
}

void sensor_dealloc(PyObject *self)
{
    sensor_object *sensor = as_sensor(self);
    /* Nobody else holds the object, so no call is in progress on it. */
    release(sensor);
    Py_XDECREF(sensor->device);
    // An instance of a type made from a spec holds a reference to that type. The type is fetched
    // before the memory goes and its reference dropped last, since tp_free comes from it.
    PyTypeObject *type = Py_TYPE(self);
    auto free_slot = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
    free_slot(self);
    Py_DECREF(type);
}

PyMethodDef sensor_methods[] = {
    {"read", sensor_read, METH_NOARGS, read_doc},
    {"close", sensor_close, METH_NOARGS, close_doc},
    {"__enter__", sensor_enter, METH_NOARGS, nullptr},
    {"__exit__", sensor_exit, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// The null setters make these attributes read-only; only __init__ changes the device and address.
PyGetSetDef sensor_getset[] = {
    {"closed", sensor_closed, nullptr, "whether close() was called", nullptr},
    {"device", sensor_device, nullptr, "the I2C character device", nullptr},
    {"address", sensor_address, nullptr, "the sensor's 7-bit I2C address", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

const char sensor_doc[] =
    "Sensor(device='/dev/i2c-1', address=0x77, *, temperature_oversampling=2, pressure_oversampling=1,\n"
    "       humidity_oversampling=16, iir_filter=0, heater=True, heater_temperature=300,\n"
    "       heater_duration=100, temperature_offset=0.0)\n--\n\n"
    "A BME68x on an I2C bus, opened, set up and configured. read() gives a Reading; a failure raises\n"
    "SensorError and the object reads again once the fault has gone. Oversampling is 0 (off), 1, 2, 4, 8\n"
    "or 16 samples; iir_filter 0 (off), 1, 3, 7, 15, 31, 63 or 127; the heater's target 200 to 400 degrees\n"
    "Celsius for 1 to 4032 ms; temperature_offset (degrees Celsius, -50 to 50) is added inside the\n"
    "compensation, so that pressure and humidity follow the corrected temperature. The defaults are the\n"
    "settings of forced_mode(). Other programs share the sensor as they share it with the module's functions.";

PyType_Slot sensor_slots[] = {
    {Py_tp_new, reinterpret_cast<void *>(sensor_new)},
    {Py_tp_init, reinterpret_cast<void *>(sensor_init)},
    {Py_tp_dealloc, reinterpret_cast<void *>(sensor_dealloc)},
    {Py_tp_repr, reinterpret_cast<void *>(sensor_repr)},
    {Py_tp_methods, sensor_methods},
    {Py_tp_getset, sensor_getset},
    {Py_tp_doc, const_cast<char *>(sensor_doc)},
    {0, nullptr},
};

// Python splits the name at its last dot into __module__ and __name__. Programs may subclass the
// type. It needs no garbage collector support, as the one object it refers to is a str, which
// cannot form a cycle.
PyType_Spec sensor_spec = {
    "tarvel.Sensor", sizeof(sensor_object), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE, sensor_slots,
};

}  // namespace

int tarvel_add_sensor(PyObject *module)
{
    if (tarvel_add_sensor_error(module) != 0 || tarvel_add_reading(module) != 0) {
        return -1;
    }
    PyObject *type = PyType_FromSpec(&sensor_spec);
    if (type == nullptr) {
        return -1;
    }
    sensor_type = reinterpret_cast<PyTypeObject *>(type);
    // PyModule_AddObject takes over a reference only when it succeeds. This extra one is for the
    // module and is given back on failure; the original stays with sensor_type.
    Py_INCREF(type);
    if (PyModule_AddObject(module, "Sensor", type) != 0) {
        Py_DECREF(type);
        return -1;
    }
    return 0;
}

// Subclasses of Sensor pass the check too. sensor_type must be set, so tarvel_add_sensor has to
// have run first.
bool tarvel_sensor_view_of(PyObject *object, tarvel_sensor_view *view)
{
    if (!PyObject_TypeCheck(object, sensor_type)) {
        return false;
    }
    sensor_object *self = as_sensor(object);
    /* __init__ called again in another thread changes all of these together, with calls held. */
    tarvel_without_interpreter(&self->calls, [self, view] {
        // A Sensor whose last read failed, or that was closed after its set-up, still counts as
        // set up: its path, address and settings remain valid to compare.
        view->set_up = self->now != state::unopened;
        if (view->set_up) {
            memcpy(view->path, self->path, sizeof view->path);
            view->address = self->address;
            view->settings = self->sensor.settings;
        }
    });
    return true;
}
