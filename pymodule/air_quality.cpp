/* tarvel.AirQuality and tarvel.AirQualityEstimate. */
#include "air_quality.h"

#include <limits.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>

#include "air_estimate.h"
#include "air_state_file.h"
#include "calls.h"
#include "reading.h"
#include "sensor_object.h"
#include "sensor_settings.h"

namespace {

// Set by tarvel_add_air_quality when the module is filled, and used by estimate_new for each
// estimate. The pointer holds a reference of its own beside the module's.
PyTypeObject *estimate_type;

// The order is that of the items array in estimate_new, which fills the fields by position; a
// field added or moved here must be added or moved there as well.
PyStructSequence_Field estimate_fields[] = {
    {"index", "0 to 500: about 25 in the clean air of the place, about 250 at half its gas resistance"},
    {"accuracy", "0 settling, 1 no change of air seen yet, 2 a change seen, 3 and a whole day's hours"},
    {"baseline", "ohms: the gas resistance of the place's clean air, compensated for humidity"},
    {"gas", "ohms: the smoothed gas resistance, compensated for humidity"},
    {"band", "the usual name of the index's band, from 'excellent' to 'extremely polluted'"},
    {nullptr, nullptr},
};

PyStructSequence_Desc estimate_desc = {
    "tarvel.AirQualityEstimate",
    "One estimate of an AirQuality: the index, its accuracy, the baseline and the gas resistance it compares,\n"
    "and the index's band.",
    estimate_fields,
    5,
};

// air_new starts an object as unset, a completed air_init makes it open and finish makes it
// closed. Calling __init__ again takes a closed object back to open. Readings and saves are
// accepted in the open state only.
enum class state : uint8_t {
    unset, /* never set up, or its set-up failed */
    open,
    closed,
};

// One AirQuality. The estimator, the state file, the last estimate and the message are worked on
// inside tarvel_without_interpreter with calls, where no Python object may be touched. The two str
// members are therefore handled outside those sections, with the interpreter lock held.
struct air_object {
    PyObject_HEAD tarvel_call_mutex calls;
    tarvel_air air;
    bool stateful; /* a state folder was given: file is set up, if perhaps in memory only */
    tarvel_air_state_file file;
    // A copy of the path, as the bytes object it came from is released at the end of air_init.
    // own_sensor compares it with a Sensor's path.
    char device[PATH_MAX];
    unsigned long address;
    bool estimated; /* last holds the estimate of the last usable reading */
    tarvel_air_estimate last;
    /* The last line about the state file; empty before any, and again once a write that failed succeeded. */
    char message[tarvel_air_state_message_size];
    PyObject *device_text; /* the device as a str, for messages */
    PyObject *state_path;  /* the state file's path as a str, or null */
    state now;
};

air_object *as_air(PyObject *self)
{
    return reinterpret_cast<air_object *>(self);
}

/* The state files' I/O, one call at a time in the process, and never in progress across a fork: a child
 * that inherited a sync under way would hold a copy of the folder's lock for as long as it lives, so that
 * its own syncs, and the parent's meanwhile, found the folder taken. fork waits for that call to end. */
pthread_mutex_t state_io = PTHREAD_MUTEX_INITIALIZER;

// Also the handler that runs before a fork, in the forking thread: it waits for a state file call
// in progress and keeps new ones out until the fork is done.
void take_state_io()
{
    pthread_mutex_lock(&state_io);
}

// Also the parent's handler after a fork, undoing the lock that take_state_io took before it.
void give_state_io()
{
    pthread_mutex_unlock(&state_io);
}

// The child's handler after a fork: its copy of the mutex is locked from take_state_io, and is set
// up anew instead of being unlocked.
void renew_state_io()
{
    pthread_mutex_init(&state_io, nullptr);
}

// Runs work while holding state_io. The unlock is a plain statement after the call, so work has to
// return normally. It must not call state_io_call itself either: the mutex is not recursive, and
// the second lock would wait for ever.
template <typename Work>
void state_io_call(Work work)
{
    take_state_io();
    work();
    give_state_io();
}

/* Keeps a line that a step of the state file gave; a write that succeeds after failing clears the
 * failure's line. With calls held. */
void keep_line(air_object *self, const char *line, bool was_failing)
{
    // An empty line means that the step had nothing to report. The old message then stays, unless
    // it was about a failing write and the writes work again.
    if (line[0] != '\0') {
        snprintf(self->message, sizeof self->message, "%s", line);
    } else if (was_failing && !self->file.write_failing) {
        self->message[0] = '\0';
    }
}

/* A sync of the state file at the time of the last usable reading; with force the merged state is written
 * however recently the file was. With calls held. */
void sync(air_object *self, bool force)
{
    if (!self->stateful) {
        return;
    }
    char line[tarvel_air_state_message_size] = "";
    // Read before the sync, which may change the flag; keep_line needs both values to see that a
    // failure has ended.
    const bool was_failing = self->file.write_failing;
    state_io_call(
        [self, force, &line] { tarvel_air_sync(&self->file, &self->air, self->air.last_s, force, line, sizeof line); });
    keep_line(self, line, was_failing);
}

/* What close() does: the learned state written, the folder let go. With calls held. */
void finish(air_object *self)
{
    // The write comes before the close, as it needs the file still set up. For an object that is
    // not open there is nothing to write, and only the flags change.
    if (self->now == state::open && self->stateful) {
        sync(self, true);
        tarvel_air_state_close(&self->file);
    }
    self->stateful = false;
    self->now = state::closed;
}

PyObject *air_new(PyTypeObject *type, PyObject *args, PyObject *kwds)
{
    // The allocation is zero-filled, so the str pointers start null and the flags false. air_repr,
    // air_dealloc and the first finish rely on that when __init__ has not run or has failed.
    PyObject *self = PyType_GenericNew(type, args, kwds);
    if (self == nullptr) {
        return nullptr;
    }
    air_object *air = as_air(self);
    tarvel_call_mutex_init(&air->calls);
    air->now = state::unset;
    return self;
}

/* humidity_slope: ln(ohm) per g/m3, a number from 0 (no compensation) to 1, far beyond any fit. */
bool parse_slope(PyObject *value, double *slope)
{
    *slope = tarvel_air_default_humidity_slope;
    // Null means that the argument was not given, and the default stands. An explicit None is not
    // null and ends in the TypeError below.
    if (value == nullptr) {
        return true;
    }
    // A Python bool is an int, so True passes this test and counts as 1.0.
    if (!PyFloat_Check(value) && !PyLong_Check(value)) {
        PyErr_Format(PyExc_TypeError, "humidity_slope must be a number, not %R", value);
        return false;
    }
    *slope = PyFloat_AsDouble(value);
    // -1.0 is both a possible value and the error return, so the pending exception decides. An int
    // too large for a double has its OverflowError replaced by the ValueError below; a real -1.0
    // fails the range test and gets the same ValueError, as does a NaN, which fails both
    // comparisons.
    if (*slope == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
    } else if (*slope >= 0 && *slope <= 1) {
        return true;
    }
    PyErr_Format(PyExc_ValueError, "humidity_slope must be 0 to 1 (per g/m3), not %R", value);
    return false;
}

/* The heater's settings, checked as a Sensor checks them. */
bool parse_heater(PyObject *temperature, PyObject *duration, tarvel_air_settings *settings)
{
    // The array has one entry for each Sensor setting. Only the two heater entries are filled; the
    // others stay null, just as an argument that was not given arrives here.
    PyObject *values[tarvel_setting_count] = {};
    values[5] = temperature;
    values[6] = duration;
    // Starts from the defaults, so that a heater setting left out still has a value to copy below.
    tarvel_settings chosen = tarvel_default_settings;
    if (tarvel_parse_settings(values, &chosen) != 0) {
        return false;
    }
    settings->heater_temperature_c = chosen.heater_temp;
    settings->heater_duration_ms = chosen.heater_dur;
    return true;
}

// Sets the object up in two stages. All arguments are checked and converted first, with the
// interpreter lock held, so a call with a bad argument leaves an earlier set-up working as before.
// Only then is the old state finished and the new one built, under calls and without the
// interpreter lock.
int air_init(PyObject *pyself, PyObject *args, PyObject *kwds)
{
    air_object *self = as_air(pyself);
    static const char *keywords[] = {"device",          "address",        "state", "heater_temperature",
                                     "heater_duration", "humidity_slope", nullptr};
    PyObject *device = nullptr;
    PyObject *address = nullptr;
    PyObject *folder = Py_None;
    PyObject *heater_temperature = nullptr;
    PyObject *heater_duration = nullptr;
    PyObject *slope = nullptr;
    // The $ makes what follows keyword-only: device and address may be given by position, while
    // state, the heater settings and the slope must be named.
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "|OO$OOOO:AirQuality", const_cast<char **>(keywords), &device,
                                     &address, &folder, &heater_temperature, &heater_duration, &slope)) {
        return -1;
    }

    PyObject *path_bytes = tarvel_parse_device(device);
    if (path_bytes == nullptr) {
        return -1;
    }
    unsigned long chosen;
    tarvel_air_settings settings;
    if (tarvel_parse_address(address, &chosen) != 0 || !parse_heater(heater_temperature, heater_duration, &settings) ||
        !parse_slope(slope, &settings.humidity_slope)) {
        Py_DECREF(path_bytes);
        return -1;
    }
    PyObject *folder_bytes = nullptr;
    // The converter takes str, bytes and path-like objects and hands back a new bytes reference,
    // which each exit from here on has to release.
    if (folder != Py_None && !PyUnicode_FSConverter(folder, &folder_bytes)) {
        Py_DECREF(path_bytes);
        return -1;
    }
    // Made before the object is touched, so that a failure here still leaves the earlier set-up
    // whole.
    PyObject *device_text = PyUnicode_DecodeFSDefault(PyBytes_AsString(path_bytes));
    if (device_text == nullptr) {
        Py_DECREF(path_bytes);
        Py_XDECREF(folder_bytes);
        return -1;
    }

    /* The strings stay valid without the interpreter lock: the bytes objects hold them. */
    const char *path = PyBytes_AsString(path_bytes);
    // Null stands for no state folder, and becomes stateful = false below.
    const char *state_folder = folder_bytes != nullptr ? PyBytes_AsString(folder_bytes) : nullptr;
    // Carries the file's path out of the section below, where no str can be made. It stays empty
    // without a folder, and state_path then reads None.
    char state_path[tarvel_air_state_path_size] = "";
    tarvel_without_interpreter(&self->calls, [self, path, chosen, &settings, state_folder, &state_path] {
        /* __init__ called again starts the object over: what it learned so far is saved first. */
        finish(self);
        snprintf(self->device, sizeof self->device, "%s", path);
        self->address = chosen;
        // An estimate made under the earlier set-up does not belong to the new one.
        self->estimated = false;
        self->message[0] = '\0';
        tarvel_air_init(&self->air, &settings);
        self->stateful = state_folder != nullptr;
        if (self->stateful) {
            char line[tarvel_air_state_message_size] = "";
            state_io_call([self, state_folder, path, chosen, &settings, &line] {
                // The learned state is loaded only if the open reports success. Both steps write
                // to the same line, so a reason given by either reaches state_message.
                if (tarvel_air_state_open(&self->file, state_folder, path, static_cast<unsigned>(chosen), &settings,
                                          line, sizeof line)) {
                    tarvel_air_state_load(&self->file, &self->air, line, sizeof line);
                }
            });
            // The message was emptied above and this file has no earlier failure to clear, hence
            // false: an empty line leaves the message empty.
            keep_line(self, line, false);
            memcpy(state_path, self->file.path, sizeof state_path);
        }
        // finish left the object closed; it becomes open only now that the estimator and the file
        // are ready.
        self->now = state::open;
    });
    Py_DECREF(path_bytes);
    Py_XDECREF(folder_bytes);
    Py_XDECREF(self->device_text);
    // The object takes over the reference made above, so it is not released here.
    self->device_text = device_text;
    // Cleared even when no new path follows, so that setting up again without a folder does not go
    // on showing the old file.
    Py_CLEAR(self->state_path);
    if (state_path[0] != '\0') {
        self->state_path = PyUnicode_DecodeFSDefault(state_path);
        if (self->state_path == nullptr) {
            return -1;
        }
    }
    return 0;
}

// Sets the ValueError for an object that is not open, and returns null so that callers can return
// the result directly. now is the state that the caller saw under calls, so the message fits the
// decision already taken even if another thread has changed the object since.
PyObject *closed_error(air_object *self, state now)
{
    if (now == state::closed && self->device_text != nullptr) {
        char address[8];
        snprintf(address, sizeof address, "0x%02lx", self->address);
        PyErr_Format(PyExc_ValueError, "the AirQuality of %R at %s is closed", self->device_text, address);
    } else {
        PyErr_SetString(PyExc_ValueError, "the AirQuality was never set up");
    }
    return nullptr;
}

// Builds the Python tuple from a plain copy of an estimate, so it needs the interpreter lock but
// not calls. The band is worked out here from the index, and is not stored with the estimate.
PyObject *estimate_new(const tarvel_air_estimate &estimate)
{
    PyObject *made = PyStructSequence_New(estimate_type);
    if (made == nullptr) {
        return nullptr;
    }
    PyObject *items[] = {
        PyFloat_FromDouble(estimate.index),
        PyLong_FromLong(estimate.accuracy),
        PyFloat_FromDouble(estimate.baseline_ohm),
        PyFloat_FromDouble(estimate.gas_ohm),
        PyUnicode_FromString(tarvel_air_band(estimate.index)),
    };
    bool complete = true;
    // PyStructSequence_SetItem takes over each reference. The loop goes on after a null item so
    // that the later items are handed over too, and releasing made then frees them all; stopping
    // early would leak the rest.
    for (Py_ssize_t i = 0; i < static_cast<Py_ssize_t>(sizeof items / sizeof items[0]); ++i) {
        complete = complete && items[i] != nullptr;
        PyStructSequence_SetItem(made, i, items[i]);
    }
    if (!complete) {
        Py_DECREF(made);
        return nullptr;
    }
    return made;
}

// Returns a new reference to the bare class name, such as "int", or null with an exception set.
PyObject *type_name(PyObject *object)
{
    PyObject *type = PyObject_Type(object);
    if (type == nullptr) {
        return nullptr;
    }
    PyObject *name = PyObject_GetAttrString(type, "__name__");
    Py_DECREF(type);
    return name;
}

// Always returns null, for the caller to pass on. If even the type's name cannot be had, the
// exception from that lookup stands in place of the TypeError.
PyObject *wrong_type(const char *what, const char *wanted, PyObject *object)
{
    PyObject *name = type_name(object);
    if (name != nullptr) {
        PyErr_Format(PyExc_TypeError, "%s must be %s, not %S", what, wanted, name);
        Py_DECREF(name);
    }
    return nullptr;
}

// The item is borrowed from the tuple, so nothing is released. A temperature of exactly -1.0 is a
// valid reading, which is why a value of -1.0 counts as a failure only with an exception pending.
bool field(PyObject *reading, Py_ssize_t i, double *value)
{
    *value = PyFloat_AsDouble(PyTuple_GetItem(reading, i));
    return *value != -1.0 || !PyErr_Occurred();
}

// The truth test gives 1, 0 or -1: the first two are answers, and -1 returns false with the
// exception set.
bool flag(PyObject *reading, Py_ssize_t i, bool *value)
{
    const int truth = PyObject_IsTrue(PyTuple_GetItem(reading, i));
    *value = truth > 0;
    return truth >= 0;
}

/* A Reading's fields as the estimate takes them; its time as Unix seconds, which is what
 * datetime.timestamp() gives for an aware time and takes the local zone for a naive one. */
bool take_reading(PyObject *reading, tarvel_air_input *in)
{
    PyObject *seconds = PyObject_CallMethod(PyTuple_GetItem(reading, 0), "timestamp", nullptr);
    if (seconds == nullptr) {
        return false;
    }
    in->time_s = PyFloat_AsDouble(seconds);
    Py_DECREF(seconds);
    // -1.0 is also a valid time, one second before the Unix epoch, so the pending exception
    // decides again.
    if (in->time_s == -1.0 && PyErr_Occurred()) {
        return false;
    }
    // Fields are taken by their position in a Reading, so these numbers must follow its field
    // order. The chain stops at the first failure, and no further conversion runs with an
    // exception pending.
    return field(reading, 1, &in->temperature_c) && field(reading, 3, &in->humidity_percent) &&
           field(reading, 4, &in->gas_ohm) && flag(reading, 7, &in->gas_valid) && flag(reading, 8, &in->heater_stable);
}

/* Whether the readings of sensor are this AirQuality's: null with ValueError for another sensor; Py_True
 * for its own with the same heater profile, Py_False (borrowed both) for another profile. */
PyObject *own_sensor(air_object *self, PyObject *sensor)
{
    tarvel_sensor_view view;
    if (!tarvel_sensor_view_of(sensor, &view)) {
        return wrong_type("sensor", "a tarvel.Sensor or None", sensor);
    }
    if (!view.set_up) {
        PyErr_SetString(PyExc_ValueError, "the Sensor was never set up");
        return nullptr;
    }
    // The paths are compared as text, so a symbolic link to the same node counts as another
    // device. On the same path, a Sensor at 0x76 is refused by an AirQuality at 0x77.
    if (strcmp(view.path, self->device) != 0 || view.address != self->address) {
        PyObject *other = PyUnicode_DecodeFSDefault(view.path);
        if (other != nullptr) {
            char address[8];
            char own[8];
            snprintf(address, sizeof address, "0x%02lx", view.address);
            snprintf(own, sizeof own, "0x%02lx", self->address);
            PyErr_Format(PyExc_ValueError, "the Sensor of %R at %s is not this AirQuality's, of %R at %s", other,
                         address, self->device_text, own);
            Py_DECREF(other);
        }
        return nullptr;
    }
    const tarvel_air_settings &own = self->air.settings;
    // With the view's heater flag false the profiles differ whatever the numbers are. For example,
    // a Sensor at 320 degrees for 100 ms does not match an AirQuality set to 300 degrees for 100
    // ms.
    const bool same = view.settings.heater && view.settings.heater_temp == own.heater_temperature_c &&
                      view.settings.heater_dur == own.heater_duration_ms;
    return same ? Py_True : Py_False;
}

// Python takes the text before the "--" line as the method's signature for inspect and help; $self
// marks the bound argument, which they leave out.
const char update_doc[] =
    "update($self, /, reading, sensor=None)\n--\n\n"
    "Takes one Reading and gives an AirQualityEstimate, or None for a reading without a valid gas\n"
    "measurement on a stable heater, which changes nothing. With sensor, the Sensor that made the reading:\n"
    "another sensor's raises ValueError, and one with other heater settings gives None and changes nothing.\n"
    "Every 60 s of the readings' time the state file is read and, when due, written.";

// Checks and converts the arguments with the interpreter lock held, then updates the estimator
// and, when due, the state file under calls without it. Results come back in local variables, from
// which exceptions and Python objects are made once the interpreter lock is held again.
PyObject *air_update(PyObject *pyself, PyObject *args, PyObject *kwds)
{
    air_object *self = as_air(pyself);
    static const char *keywords[] = {"reading", "sensor", nullptr};
    PyObject *reading;
    PyObject *sensor = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O|O:update", const_cast<char **>(keywords), &reading, &sensor)) {
        return nullptr;
    }
    // Comes first because take_reading indexes the object as a tuple, without checks of its own.
    if (!tarvel_is_reading(reading)) {
        return wrong_type("reading", "a tarvel.Reading", reading);
    }
    bool matches = true;
    // On an object that is not open the sensor is not compared, so the caller gets the error about
    // the closed or never set up AirQuality and not one about a mismatch.
    if (sensor != Py_None && self->now == state::open) {
        PyObject *own = own_sensor(self, sensor);
        if (own == nullptr) {
            return nullptr;
        }
        matches = own == Py_True;
    }
    tarvel_air_input in;
    if (!take_reading(reading, &in)) {
        return nullptr;
    }

    state now;
    bool usable = false;
    tarvel_air_estimate estimate;
    tarvel_without_interpreter(&self->calls, [self, matches, &in, &now, &usable, &estimate] {
        now = self->now;
        // The state is read again under calls, as another thread may have closed the object since
        // the check above. Returning here leaves usable false and estimate unset, which is why
        // estimate is read only after usable is tested.
        if (now != state::open || !matches) {
            return;
        }
        usable = tarvel_air_update(&self->air, &in, &estimate);
        if (!usable) {
            return;
        }
        // Only a usable reading gets this far; one that is turned down leaves the previous
        // estimate in place.
        self->last = estimate;
        self->estimated = true;
        // Whether a sync is due is judged by the reading's own time, not the system clock, so
        // replayed readings sync at the pace of their time stamps.
        if (self->stateful && tarvel_air_state_due(&self->file, in.time_s)) {
            sync(self, false);
        }
    });
    // Tested before usable, which is false for a closed object too: the other way round, a closed
    // AirQuality would return None instead of raising.
    if (now != state::open) {
        return closed_error(self, now);
    }
    if (!usable) {
        Py_RETURN_NONE;
    }
    return estimate_new(estimate);
}

const char save_doc[] =
    "save($self, /)\n--\n\n"
    "Writes the learned state to the state file now, merged with what other programs of the same sensor\n"
    "wrote there. Without a state folder it does nothing.";

PyObject *air_save(PyObject *pyself, PyObject *)
{
    air_object *self = as_air(pyself);
    state now;
    tarvel_without_interpreter(&self->calls, [self, &now] {
        now = self->now;
        if (now == state::open) {
            // Forced, so it writes however recent the last write was. A failed write raises
            // nothing here: its line is kept for state_message.
            sync(self, true);
        }
    });
    if (now != state::open) {
        return closed_error(self, now);
    }
    Py_RETURN_NONE;
}

const char close_doc[] =
    "close($self, /)\n--\n\n"
    "Saves the learned state and lets the state folder go. A closed AirQuality takes no more readings;\n"
    "closing again does nothing.";

PyObject *air_close(PyObject *pyself, PyObject *)
{
    air_object *self = as_air(pyself);
    tarvel_without_interpreter(&self->calls, [self] {
        // An object that was never set up stays unset, so later calls go on saying so and do not
        // call it closed.
        if (self->now == state::open) {
            finish(self);
        }
    });
    Py_RETURN_NONE;
}

PyObject *air_enter(PyObject *self, PyObject *)
{
    // The with statement gets the object itself, as a new reference that it owns.
    Py_INCREF(self);
    return self;
}

PyObject *air_exit(PyObject *self, PyObject *)
{
    // Returns None, which is false, so an exception raised inside the with block goes on to the
    // caller.
    return air_close(self, nullptr);
}

PyObject *air_estimate(PyObject *pyself, void *)
{
    air_object *self = as_air(pyself);
    bool estimated;
    tarvel_air_estimate last;
    // The flag and the estimate are copied together under calls, so that an update in another
    // thread cannot change one between the two reads. Closing resets neither, and the last
    // estimate can still be read afterwards.
    tarvel_without_interpreter(&self->calls, [self, &estimated, &last] {
        estimated = self->estimated;
        last = self->last;
    });
    if (!estimated) {
        Py_RETURN_NONE;
    }
    return estimate_new(last);
}

PyObject *air_state_path(PyObject *self, void *)
{
    // Still set after close(), which lets the file go but keeps its path; only another __init__
    // replaces it.
    PyObject *path = as_air(self)->state_path;
    if (path == nullptr) {
        Py_RETURN_NONE;
    }
    Py_INCREF(path);
    return path;
}

PyObject *air_state_message(PyObject *pyself, void *)
{
    air_object *self = as_air(pyself);
    char line[tarvel_air_state_message_size];
    // Copied under calls and turned into a str afterwards, as that needs the interpreter lock. The
    // file system decoding carries bytes that are not valid text through as surrogates.
    tarvel_without_interpreter(&self->calls, [self, &line] { memcpy(line, self->message, sizeof line); });
    if (line[0] == '\0') {
        Py_RETURN_NONE;
    }
    return PyUnicode_DecodeFSDefault(line);
}

PyObject *air_closed(PyObject *self, void *)
{
    // An object that was never set up reads False here, although it takes no readings either.
    return PyBool_FromLong(as_air(self)->now == state::closed);
}

PyObject *air_repr(PyObject *self)
{
    air_object *air = as_air(self);
    // Null until the first complete __init__, so this also covers an object whose set-up failed.
    if (air->device_text == nullptr) {
        return PyUnicode_FromString("<tarvel.AirQuality, not set up>");
    }
    char address[8];
    snprintf(address, sizeof address, "0x%02lx", air->address);
    return PyUnicode_FromFormat("<tarvel.AirQuality of %R at %s%s>", air->device_text, address,
                                air->now == state::closed ? ", closed" : "");
}

void air_dealloc(PyObject *self)
{
    air_object *air = as_air(self);
    /* Nobody else holds the object; what it learned since the last write is kept as close() keeps it. */
    tarvel_without_interpreter(&air->calls, [air] {
        // An object that is closed or was never set up has nothing left to write.
        if (air->now == state::open) {
            finish(air);
        }
    });
    Py_XDECREF(air->device_text);
    Py_XDECREF(air->state_path);
    // Instances of a type made by PyType_FromSpec hold a reference to that type. The type is
    // fetched before the object's memory goes, and released last, as the free function comes from
    // it; for a subclass it is the subclass's own.
    PyTypeObject *type = Py_TYPE(self);
    auto free_slot = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
    free_slot(self);
    Py_DECREF(type);
}

// air_update takes three arguments, unlike PyCFunction; METH_KEYWORDS makes Python call it with
// all three. The cast goes by way of void (*)() because compilers warn about a direct cast between
// such function types.
PyMethodDef air_methods[] = {
    {"update", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(air_update)), METH_VARARGS | METH_KEYWORDS,
     update_doc},
    {"save", air_save, METH_NOARGS, save_doc},
    {"close", air_close, METH_NOARGS, close_doc},
    {"__enter__", air_enter, METH_NOARGS, nullptr},
    {"__exit__", air_exit, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// The null setters make these attributes read-only.
PyGetSetDef air_getset[] = {
    {"estimate", air_estimate, nullptr, "the estimate of the last usable reading, or None before one", nullptr},
    {"state_path", air_state_path, nullptr, "the state file's path, or None without a state folder", nullptr},
    {"state_message", air_state_message, nullptr,
     "the last line about the state file (why it was not loaded, or cannot be written), or None", nullptr},
    {"closed", air_closed, nullptr, "whether close() was called", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

const char air_doc[] =
    "AirQuality(device='/dev/i2c-1', address=0x77, *, state=None, heater_temperature=300,\n"
    "           heater_duration=100, humidity_slope=0.05)\n--\n\n"
    "An air-quality estimate from the readings of one sensor: an index of 0 to 500 that is about 25 in the\n"
    "clean air of the place, learned over four days, and rises as gases lower the gas resistance. state is\n"
    "a folder (made when missing) where the learned state is kept and shared with the other programs that\n"
    "read the sensor; None keeps it in memory only. heater_temperature (200 to 400 degrees Celsius) and\n"
    "heater_duration (1 to 4032 ms) are the Sensor's; humidity_slope (0 to 1, per g/m3) compensates the\n"
    "gas resistance for the water vapour in the air.";

PyType_Slot air_slots[] = {
    {Py_tp_new, reinterpret_cast<void *>(air_new)},
    {Py_tp_init, reinterpret_cast<void *>(air_init)},
    {Py_tp_dealloc, reinterpret_cast<void *>(air_dealloc)},
    {Py_tp_repr, reinterpret_cast<void *>(air_repr)},
    {Py_tp_methods, air_methods},
    {Py_tp_getset, air_getset},
    {Py_tp_doc, const_cast<char *>(air_doc)},
    {0, nullptr},
};

// BASETYPE lets Python code subclass AirQuality. The item size is 0, as the object has no variable
// part.
PyType_Spec air_spec = {
    "tarvel.AirQuality", sizeof(air_object), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE, air_slots,
};

}  // namespace

int tarvel_add_air_quality(PyObject *module)
{
    // Fork handlers cannot be taken back, so they are registered once in a process even if the
    // module is filled again. Registered twice, take_state_io would lock the same mutex twice
    // before a fork and never return.
    static bool watching;
    if (!watching) {
        if (pthread_atfork(take_state_io, give_state_io, renew_state_io) != 0) {
            PyErr_NoMemory();
            return -1;
        }
        watching = true;
    }
    estimate_type = PyStructSequence_NewType(&estimate_desc);
    if (estimate_type == nullptr) {
        return -1;
    }
    // PyModule_AddObject takes over one reference when it succeeds; this extra one keeps
    // estimate_type valid even if the module's attribute is deleted.
    Py_INCREF(estimate_type);
    if (PyModule_AddObject(module, "AirQualityEstimate", reinterpret_cast<PyObject *>(estimate_type)) != 0) {
        Py_DECREF(estimate_type);
        return -1;
    }
    PyObject *type = PyType_FromSpec(&air_spec);
    if (type == nullptr) {
        return -1;
    }
    if (PyModule_AddObject(module, "AirQuality", type) != 0) {
        // On failure the reference was not taken over and is still ours to release.
        Py_DECREF(type);
        return -1;
    }
    return 0;
}
