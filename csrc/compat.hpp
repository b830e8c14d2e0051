// Version shims: the places where newer CPython releases renamed or replaced a
// C-API entry point we use. Each shim sits behind an exact PY_VERSION_HEX
// guard, so a build for 3.11 uses the API it always used.
#pragma once

#include "refs.hpp"

#if PY_VERSION_HEX < 0x030C0000
#include <structmember.h>
#endif

// Member type codes and flags of PyMemberDef.
#if PY_VERSION_HEX >= 0x030C0000
// 3.12: the codes moved into Python.h with a Py_ prefix and structmember.h is
// kept only for old code. The None-when-unset object code (what plain
// functions use for __module__) is spelled _Py_T_OBJECT there.
#define ORVANE_T_OBJECT _Py_T_OBJECT
#define ORVANE_T_PYSSIZET Py_T_PYSSIZET
#define ORVANE_READONLY Py_READONLY
#else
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
    // 3.12: the raised exception is one (normalised) object, and
    // PyErr_Fetch/PyErr_Restore are deprecated in favour of
    // PyErr_GetRaisedException/PyErr_SetRaisedException.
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
