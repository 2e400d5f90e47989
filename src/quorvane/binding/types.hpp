// Creating the module's type objects from specifications.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace quorvane::py {

// Creates a type whose name carries no module qualifier. The interpreter
// warns about such names at creation; the warning is silenced there (an
// importer running with warnings as errors must still be able to import us)
// and the type's __module__ is set to the module's name instead.
PyTypeObject* make_type(PyObject* module, PyType_Spec* spec);

}  // namespace quorvane::py
