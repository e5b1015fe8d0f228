#pragma once

// The C API the core module uses that an older supported CPython lacks, defined here under its
// current name so that the code reads the same on every version.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#if PY_VERSION_HEX < 0x030C0000
// 3.11 names the member types and flags of PyMemberDef in structmember.h alone.
#include <structmember.h>
#define Py_T_ULONGLONG T_ULONGLONG
#define Py_T_PYSSIZET T_PYSSIZET
#define Py_READONLY READONLY

// The exception being raised as one object, taking and giving up the reference, as 3.12 does.
inline PyObject* PyErr_GetRaisedException() {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  if (type == nullptr) return nullptr;
  PyErr_NormalizeException(&type, &value, &traceback);
  if (traceback != nullptr) PyException_SetTraceback(value, traceback);
  Py_DECREF(type);
  Py_XDECREF(traceback);
  return value;
}

inline void PyErr_SetRaisedException(PyObject* exception) {
  if (exception == nullptr) {
    PyErr_Clear();
    return;
  }
  PyErr_Restore(Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(exception))), exception,
                PyException_GetTraceback(exception));
}
#endif

#if PY_VERSION_HEX < 0x030D0000
// 1 with the attribute in *result, 0 with *result null when there is none, -1 on another error.
inline int PyObject_GetOptionalAttrString(PyObject* object, const char* name, PyObject** result) {
  *result = PyObject_GetAttrString(object, name);
  if (*result != nullptr) return 1;
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
  PyErr_Clear();
  return 0;
}
#endif
