// Entry point of the Quorvane extension module: creates the module once per
// process and registers its members in a fixed order.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <string>

#include "binding/args.hpp"
#include "binding/errors.hpp"
#include "binding/methods.hpp"
#include "binding/py_ref.hpp"
#include "core/value.hpp"
#include "python/index.hpp"
#include "python/indexable.hpp"
#include "python/query_expr.hpp"
#include "python/text.hpp"
#include "support/stack.hpp"

namespace quorvane {
namespace {

// Converts one argument of sum_as_string to an unsigned 64-bit integer.
std::uint64_t to_u64(PyObject* value, const char* name) {
  py::PyRef number;
  if (PyLong_Check(value)) {
    number = py::PyRef::new_ref(value);
  } else {
    number = py::PyRef::steal(PyNumber_Index(value));
    if (!number) {
      if (PyErr_ExceptionMatches(PyExc_TypeError)) {
        PyErr_Clear();
        py::raise_format(PyExc_TypeError, "argument '%s': '%s' object cannot be interpreted as an integer", name,
                         Py_TYPE(value)->tp_name);
      }
      py::throw_error_set();
    }
  }
  unsigned long long result = PyLong_AsUnsignedLongLong(number.get());
  if (result == static_cast<unsigned long long>(-1) && PyErr_Occurred()) py::throw_error_set();
  return result;
}

PyObject* sum_as_string(const py::Args& a) {
  std::uint64_t sum = to_u64(a[0], "a") + to_u64(a[1], "b");  // wraps modulo 2^64
  std::string text = std::to_string(sum);
  return py::check(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
}

PyMethodDef sum_as_string_def = py::method<"", "sum_as_string(a, b)\n--\n\nFormats the sum of two numbers as string.",
                                           py::Borrow::None, py::Gil::Held, sum_as_string>();

// Fork handlers. The after-fork ones are plain functions: an entry point
// would wait for the very fork they end.
PyObject* before_fork(PyObject*, PyObject*) {
  return py::guarded<PyObject*>(nullptr, [] {
    py::prepare_fork();
    Py_RETURN_NONE;
  });
}
PyObject* after_fork_in_parent(PyObject*, PyObject*) {
  py::after_fork_in_parent();
  Py_RETURN_NONE;
}
PyObject* after_fork_in_child(PyObject*, PyObject*) {
  py::after_fork_in_child();
  Py_RETURN_NONE;
}

PyMethodDef fork_handler_defs[] = {
    {"before", before_fork, METH_NOARGS, "Holds back new index calls and waits (bounded) for running ones before a fork."},
    {"after_in_parent", after_fork_in_parent, METH_NOARGS, "Lets index calls run again in the parent after a fork."},
    {"after_in_child", after_fork_in_child, METH_NOARGS, "Lets index calls run again in the child, with the process-wide state renewed."},
};

int register_fork_handlers() {
  py::PyRef os = py::PyRef::steal(PyImport_ImportModule("os"));
  if (!os) return -1;
  py::PyRef register_at_fork = py::PyRef::steal(PyObject_GetAttrString(os.get(), "register_at_fork"));
  py::PyRef kwargs = py::PyRef::steal(PyDict_New());
  if (!register_at_fork || !kwargs) return -1;
  for (PyMethodDef& def : fork_handler_defs) {
    py::PyRef handler = py::PyRef::steal(PyCFunction_NewEx(&def, nullptr, nullptr));
    if (!handler || PyDict_SetItemString(kwargs.get(), def.ml_name, handler.get()) < 0) return -1;
  }
  py::PyRef empty = py::PyRef::steal(PyTuple_New(0));
  if (!empty) return -1;
  py::PyRef result = py::PyRef::steal(PyObject_Call(register_at_fork.get(), empty.get(), kwargs.get()));
  return result ? 0 : -1;
}

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "Quorvane",
    "A live, searchable in-memory index of Python objects, implemented natively.",
    0,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

// Process-wide cells: the interpreter that first loaded the module, and the
// module object once created.
std::int64_t g_interpreter_id = -1;
PyObject* g_module = nullptr;

int add_type(PyObject* module, PyTypeObject* type) {
  if (!type) return -1;
  return PyModule_AddObjectRef(module, type->tp_name, reinterpret_cast<PyObject*>(type));
}

int initialise(PyObject* module) {
  if (!init_value_caches() || !init_text_caches()) return -1;
  py::PyRef module_name = py::PyRef::steal(PyModule_GetNameObject(module));
  if (!module_name) return -1;
  py::PyRef fn = py::PyRef::steal(PyCFunction_NewEx(&sum_as_string_def, nullptr, module_name.get()));
  if (!fn || PyModule_AddObjectRef(module, "sum_as_string", fn.get()) < 0) return -1;
  if (add_type(module, create_index_type(module)) < 0) return -1;
  if (add_type(module, create_indexable_type(module)) < 0) return -1;
  if (add_type(module, create_filtered_index_type(module)) < 0) return -1;
  if (add_type(module, create_query_expr_type(module)) < 0) return -1;
  if (!create_index_iterator_type(module)) return -1;
  if (!py::g_internal_fault) {
    py::g_internal_fault = PyErr_NewExceptionWithDoc(
        "Quorvane.InternalFault",
        "An invariant of the index was found broken. Derives from BaseException so that ordinary "
        "error handling does not swallow it.",
        PyExc_BaseException, nullptr);
    if (!py::g_internal_fault) return -1;
  }
  if (PyModule_AddObjectRef(module, "InternalFault", py::g_internal_fault) < 0) return -1;
  return PyModule_AddStringConstant(module, "__version__", QUORVANE_VERSION);
}

}  // namespace
}  // namespace quorvane

// Single-phase initialisation: the types, caches and fork handlers are
// process-wide, so there is one module object per process; a repeated import
// gets it back and another interpreter is refused. (Multi-phase modules get a
// new state block on every import, which this one object could not keep.)
PyMODINIT_FUNC PyInit_Quorvane(void) {
  using namespace quorvane;
  std::int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
  if (id < 0) return nullptr;
  if (g_interpreter_id < 0) {
    g_interpreter_id = id;
  } else if (g_interpreter_id != id) {
    PyErr_SetString(PyExc_ImportError,
                    "Quorvane can only be used from the interpreter that first imported it in this process");
    return nullptr;
  }
  if (g_module) return Py_NewRef(g_module);
  py::PyRef module = py::PyRef::steal(PyModule_Create(&module_def));
  if (!module) return nullptr;
#ifdef Py_GIL_DISABLED
  // The index relies on the interpreter lock to guard object references and
  // its Python-side state: a free-threaded interpreter keeps the lock on.
  if (PyUnstable_Module_SetGIL(module.get(), Py_MOD_GIL_USED) < 0) return nullptr;
#endif
  if (initialise(module.get()) < 0 || register_fork_handlers() < 0) return nullptr;
  // The importing thread's stack bounds are read here, once: for the main
  // thread that reads /proc/self/maps (a few hundred microseconds), which
  // would otherwise fall on its first query.
  (void)native_stack_left();
  g_module = Py_NewRef(module.get());
  return module.release();
}
