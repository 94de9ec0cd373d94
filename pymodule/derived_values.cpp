/* The derived values' functions: each argument checked against the range its formula holds for, and named
 * in the exception when it is outside. */
#include "derived_values.h"

#include <math.h>
#include <stdio.h>

#include "derived.h"

namespace {

/* The ranges as the messages give them, from the constants the formulas use. */
char magnus_temperature_range[64];
char column_temperature_range[64];
char altitude_range[64];
const char pressure_range[] = "finite and above 0 (pascals)";
const char dew_point_humidity_range[] = "above 0 and at most 100 %";
const char humidity_range[] = "0 to 100 %";

void make_range_texts()
{
    snprintf(magnus_temperature_range, sizeof magnus_temperature_range, "finite and above %g (degrees Celsius)",
             tarvel_magnus_pole_c);
    snprintf(column_temperature_range, sizeof column_temperature_range, "finite and above %g (degrees Celsius)",
             tarvel_absolute_zero_c);
    snprintf(altitude_range, sizeof altitude_range, "%g to %g (metres)", tarvel_altitude_min_m, tarvel_altitude_max_m);
}

/* value as a double within range: an int or a float, or anything else that gives a float (a numpy scalar,
 * a Fraction), never a str, which float() would parse. An int too large for a float is outside every
 * range. False with TypeError or ValueError naming the argument. */
bool argument(PyObject *value, const char *name, const char *range, bool (*inside)(double), double *out)
{
    *out = PyFloat_AsDouble(value);
    if (*out == -1.0 && PyErr_Occurred()) {
        if (PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "%s must be a number, not %R", name, value);
            return false;
        }
        if (!PyErr_ExceptionMatches(PyExc_OverflowError)) {
            return false;
        }
        PyErr_Clear();
    } else if (inside(*out)) {
        return true;
    }
    PyErr_Format(PyExc_ValueError, "%s must be %s, not %R", name, range, value);
    return false;
}

/* Below its pole the Magnus form has no meaning. */
bool magnus_temperature(double t_c)
{
    return isfinite(t_c) && t_c > tarvel_magnus_pole_c;
}

/* The dew point needs some water vapour: at 0 % its logarithm has no value. */
bool dew_point_humidity(double rh)
{
    return rh > 0 && rh <= 100;
}

bool humidity(double rh)
{
    return rh >= 0 && rh <= 100;
}

const char dew_point_doc[] =
    "dew_point($module, /, temperature, humidity)\n--\n\n"
    "The dew point in degrees Celsius of air at temperature (degrees Celsius) and humidity (% relative\n"
    "humidity, above 0 and at most 100): the Magnus form with Sonntag's constants over water, fitted for -45\n"
    "to 60 degrees Celsius.";

PyObject *dew_point(PyObject *, PyObject *args, PyObject *kwds)
{
    static const char *keywords[] = {"temperature", "humidity", nullptr};
    PyObject *temperature;
    PyObject *relative;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "OO:dew_point", const_cast<char **>(keywords), &temperature,
                                     &relative)) {
        return nullptr;
    }
    double t_c;
    double rh;
    if (!argument(temperature, "temperature", magnus_temperature_range, magnus_temperature, &t_c) ||
        !argument(relative, "humidity", dew_point_humidity_range, dew_point_humidity, &rh)) {
        return nullptr;
    }
    /* Within the ranges just checked, which are the formula's own, it always gives a value. */
    double td_c = NAN;
    tarvel_dew_point(t_c, rh, &td_c);
    return PyFloat_FromDouble(td_c);
}

const char absolute_humidity_doc[] =
    "absolute_humidity($module, /, temperature, humidity)\n--\n\n"
    "Grams of water vapour per cubic metre of air at temperature (degrees Celsius) and humidity (% relative\n"
    "humidity, 0 to 100), from the saturation vapour pressure of the Magnus form with Sonntag's constants.";

PyObject *absolute_humidity(PyObject *, PyObject *args, PyObject *kwds)
{
    static const char *keywords[] = {"temperature", "humidity", nullptr};
    PyObject *temperature;
    PyObject *relative;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "OO:absolute_humidity", const_cast<char **>(keywords), &temperature,
                                     &relative)) {
        return nullptr;
    }
    double t_c;
    double rh;
    if (!argument(temperature, "temperature", magnus_temperature_range, magnus_temperature, &t_c) ||
        !argument(relative, "humidity", humidity_range, humidity, &rh)) {
        return nullptr;
    }
    return PyFloat_FromDouble(tarvel_absolute_humidity(t_c, rh));
}

bool station_pressure(double p_pa)
{
    return isfinite(p_pa) && p_pa > 0;
}

/* The standard atmosphere's troposphere, and a little below the sea. */
bool altitude(double h_m)
{
    return h_m >= tarvel_altitude_min_m && h_m <= tarvel_altitude_max_m;
}

bool column_temperature(double t_c)
{
    return isfinite(t_c) && t_c > tarvel_absolute_zero_c;
}

const char sea_level_pressure_doc[] =
    "sea_level_pressure($module, /, pressure, altitude, temperature=None)\n--\n\n"
    "The pressure (pascals) measured at altitude (metres above sea level, -500 to 9000) reduced to sea\n"
    "level, in pascals: through the International Standard Atmosphere, or with temperature (degrees\n"
    "Celsius) through an air column at that temperature.";

PyObject *sea_level_pressure(PyObject *, PyObject *args, PyObject *kwds)
{
    static const char *keywords[] = {"pressure", "altitude", "temperature", nullptr};
    PyObject *pressure;
    PyObject *height;
    PyObject *temperature = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "OO|O:sea_level_pressure", const_cast<char **>(keywords), &pressure,
                                     &height, &temperature)) {
        return nullptr;
    }
    double p_pa;
    double h_m;
    double t_c = NAN;
    if (!argument(pressure, "pressure", pressure_range, station_pressure, &p_pa) ||
        !argument(height, "altitude", altitude_range, altitude, &h_m) ||
        (temperature != Py_None &&
         !argument(temperature, "temperature", column_temperature_range, column_temperature, &t_c))) {
        return nullptr;
    }
    /* Within the ranges just checked, which are the standard atmosphere's own, it always gives a value. */
    double p0_pa = NAN;
    if (temperature == Py_None) {
        tarvel_sea_level_pressure(p_pa, h_m, &p0_pa);
        return PyFloat_FromDouble(p0_pa);
    }
    /* A station below the sea has the column up to sea level colder than itself: one within a few degrees
     * of absolute zero has none. */
    if (!tarvel_sea_level_pressure_at(p_pa, h_m, t_c, &p0_pa)) {
        PyErr_Format(PyExc_ValueError, "temperature %R at altitude %R leaves no air column down to sea level",
                     temperature, height);
        return nullptr;
    }
    return PyFloat_FromDouble(p0_pa);
}

template <typename Function>
PyCFunction with_keywords(Function function)
{
    /* METH_KEYWORDS functions are called with the keywords' dict as a third argument. */
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

PyMethodDef derived_methods[] = {
    {"dew_point", with_keywords(dew_point), METH_VARARGS | METH_KEYWORDS, dew_point_doc},
    {"absolute_humidity", with_keywords(absolute_humidity), METH_VARARGS | METH_KEYWORDS, absolute_humidity_doc},
    {"sea_level_pressure", with_keywords(sea_level_pressure), METH_VARARGS | METH_KEYWORDS, sea_level_pressure_doc},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

int tarvel_add_derived_values(PyObject *module)
{
    make_range_texts();
    return PyModule_AddFunctions(module, derived_methods);
}
