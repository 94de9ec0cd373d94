/* An extension module that holds nothing, made and loaded as the tarvel module is (the stable ABI,
 * single-phase initialisation, from a file): what the interpreter itself keeps or loses for such a module
 * is the memory test's baseline, so that it is not counted against the module. */
#include <Python.h>

namespace {

PyModuleDef baseline_module = {
    PyModuleDef_HEAD_INIT, "tarvel_memcheck_baseline", nullptr, -1, nullptr, nullptr, nullptr, nullptr, nullptr,
};

}  // namespace

/* 1013 is PYTHON_API_VERSION, what PyModule_Create passes. */
PyMODINIT_FUNC PyInit_tarvel_memcheck_baseline()
{
    return PyModule_Create2(&baseline_module, 1013);
}
