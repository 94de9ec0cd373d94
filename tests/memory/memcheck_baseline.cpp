/* An extension module that holds what the tarvel module holds of the interpreter's kinds, and nothing of
 * its own, made and loaded as the tarvel module is (the stable ABI, single-phase initialisation, from a
 * file): a string constant, an exception class, a struct sequence type and a type made by
 * PyType_FromSpec, each added to the module. What the interpreter itself keeps or loses for such a module
 * is the memory test's baseline, so that it is not counted against the module. */
#include <Python.h>

namespace {

PyModuleDef baseline_module = {
    PyModuleDef_HEAD_INIT, "tarvel_memcheck_baseline", nullptr, -1, nullptr, nullptr, nullptr, nullptr, nullptr,
};

PyStructSequence_Field fields[] = {{"value", nullptr}, {nullptr, nullptr}};
PyStructSequence_Desc sequence = {"tarvel_memcheck_baseline.Sequence", nullptr, fields, 1};

PyType_Slot slots[] = {{0, nullptr}};
PyType_Spec type_description = {"tarvel_memcheck_baseline.Type", sizeof(PyObject), 0, Py_TPFLAGS_DEFAULT, slots};

bool add(PyObject *module, const char *name, PyObject *value)
{
    if (value == nullptr) {
        return false;
    }
    if (PyModule_AddObject(module, name, value) != 0) {
        Py_DECREF(value);
        return false;
    }
    return true;
}

}  // namespace

/* 1013 is PYTHON_API_VERSION, what PyModule_Create passes. */
PyMODINIT_FUNC PyInit_tarvel_memcheck_baseline()
{
    PyObject *module = PyModule_Create2(&baseline_module, 1013);
    if (module == nullptr) {
        return nullptr;
    }
    if (PyModule_AddStringConstant(module, "__version__", "0") != 0 ||
        !add(module, "Error",
             PyErr_NewExceptionWithDoc("tarvel_memcheck_baseline.Error", "doc", PyExc_OSError, nullptr)) ||
        !add(module, "Sequence", reinterpret_cast<PyObject *>(PyStructSequence_NewType(&sequence))) ||
        !add(module, "Type", PyType_FromSpec(&type_description))) {
        Py_DECREF(module);
        return nullptr;
    }
    return module;
}
