// Version shims: where a newer CPython renamed or replaced a C-API entry point we use, each behind an exact guard.
#pragma once

#include "python.hpp"

#include <utility>

#if PY_VERSION_HEX >= 0x030C0000
// 3.12: PyMemberDef's type codes and flags are in Python.h, Py_-prefixed; None-when-unset is _Py_T_OBJECT.
#define ORVANE_T_OBJECT _Py_T_OBJECT
#define ORVANE_T_PYSSIZET Py_T_PYSSIZET
#define ORVANE_READONLY Py_READONLY
#else
#include <structmember.h>
#define ORVANE_T_OBJECT T_OBJECT
#define ORVANE_T_PYSSIZET T_PYSSIZET
#define ORVANE_READONLY READONLY
#endif

namespace orvane {

// The pending exception, taken off the thread state (so that C-API calls can
// run and fail without touching it) and put back by restore(); dropped if the
// handle goes out of scope first. Not copyable.
class PendingError {
public:
    PendingError(const PendingError &) = delete;
    PendingError &operator=(const PendingError &) = delete;

#if PY_VERSION_HEX >= 0x030C0000
    // 3.12: one normalised object, through PyErr_Get/SetRaisedException (PyErr_Fetch/Restore are deprecated).
    PendingError() noexcept : exc_(PyErr_GetRaisedException()) {}
    ~PendingError() { Py_XDECREF(exc_); }

    // Raises the exception again; the handle is empty afterwards.
    void restore() noexcept { PyErr_SetRaisedException(std::exchange(exc_, nullptr)); }

private:
    PyObject *exc_;
#else
    PendingError() noexcept { PyErr_Fetch(&type_, &value_, &tb_); }
    ~PendingError() {
        Py_XDECREF(type_);
        Py_XDECREF(value_);
        Py_XDECREF(tb_);
    }

    void restore() noexcept {
        PyErr_Restore(type_, value_, tb_);
        type_ = value_ = tb_ = nullptr;
    }

private:
    PyObject *type_ = nullptr;
    PyObject *value_ = nullptr;
    PyObject *tb_ = nullptr;
#endif
};

}  // namespace orvane
