// Python.h as every source of the module includes it: the `#` formats' lengths as Py_ssize_t.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>
