#include "types.hpp"

#include "py_ref.hpp"

namespace quorvane::py {

PyTypeObject* make_type(PyObject* module, PyType_Spec* spec) {
  PyRef warnings = PyRef::steal(PyImport_ImportModule("warnings"));
  if (!warnings) return nullptr;
  PyRef context = PyRef::steal(PyObject_CallMethod(warnings.get(), "catch_warnings", nullptr));
  if (!context) return nullptr;
  PyRef entered = PyRef::steal(PyObject_CallMethod(context.get(), "__enter__", nullptr));
  if (!entered) return nullptr;
  PyRef filtered = PyRef::steal(
      PyObject_CallMethod(warnings.get(), "simplefilter", "sO", "ignore", PyExc_DeprecationWarning));
  PyObject* type = filtered ? PyType_FromModuleAndSpec(module, spec, nullptr) : nullptr;
  PyObject* exc = PyErr_GetRaisedException();
  PyRef exited = PyRef::steal(PyObject_CallMethod(context.get(), "__exit__", "OOO", Py_None, Py_None, Py_None));
  if (exc) {
    PyErr_SetRaisedException(exc);
    Py_XDECREF(type);
    return nullptr;
  }
  if (!exited) {
    Py_XDECREF(type);
    return nullptr;
  }
  PyObject* name = PyModule_GetNameObject(module);
  if (!name) {
    Py_DECREF(type);
    return nullptr;
  }
  auto* result = reinterpret_cast<PyTypeObject*>(type);
  int status = PyDict_SetItemString(result->tp_dict, "__module__", name);
  Py_DECREF(name);
  if (status < 0) {
    Py_DECREF(type);
    return nullptr;
  }
  PyType_Modified(result);
  return result;
}

}  // namespace quorvane::py
