// The Indexable base class: instances keep their attributes as captured
// values in a map of their own, know (weakly) the attribute maps of every
// index that holds them, and update those indexes on each assignment before
// storing the new value.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "core/indexable_object.hpp"

namespace quorvane {

PyTypeObject* create_indexable_type(PyObject* module);

}  // namespace quorvane
