/*
 * Creates a heap type inside a warnings.catch_warnings context entered by hand, so that ignoring
 * DeprecationWarning ends with the creation.
 */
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
  // If the filter call failed, no type is made and its error stays pending for the steps below.
  PyRef type = filtered ? PyRef::steal(PyType_FromModuleAndSpec(module, spec, nullptr)) : PyRef();
  // The first error wins over one from leaving the context.
  PyRef exc = PyRef::steal(PyErr_GetRaisedException());
  // Runs after a failure too, or the changed filters would outlive this call; the pending error
  // was set aside first because Python code must not be called with one set.
  PyRef exited = PyRef::steal(PyObject_CallMethod(context.get(), "__exit__", "OOO", Py_None, Py_None, Py_None));
  if (exc) {
    PyErr_SetRaisedException(exc.release());
    return nullptr;
  }
  if (!exited) return nullptr;
  PyRef name = PyRef::steal(PyModule_GetNameObject(module));
  if (!name) return nullptr;
  auto* result = reinterpret_cast<PyTypeObject*>(type.get());
  if (PyDict_SetItemString(result->tp_dict, "__module__", name.get()) < 0) return nullptr;
  // Writing to tp_dict directly bypasses the type's attribute cache, which must be told.
  PyType_Modified(result);
  return reinterpret_cast<PyTypeObject*>(type.release());
}

}  // namespace quorvane::py
