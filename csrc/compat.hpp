// Version shims: the places where newer CPython releases renamed or replaced a
// C-API entry point we use. Each shim sits behind an exact PY_VERSION_HEX
// guard, so a build for 3.11 uses the API it always used.
#pragma once

#include "refs.hpp"

#include <cstdint>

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

// Tells whether either of two dicts may have changed since a mark was taken:
// the module namespace and the builtins dict, for the cached name lookups.
// Both dicts must outlive the follower (the module state holds them).
#if PY_VERSION_HEX >= 0x030C0000
// 3.12: ma_version_tag is deprecated (3.14 no longer keeps it), and dict
// watchers report every change of a watched dict, before it is made.
class DictChanges {
public:
    using Mark = std::uint64_t;

    // Starts following the two dicts; false, with no error set, if this
    // interpreter has no dict watcher left.
    bool follow(PyObject *first, PyObject *second) noexcept {
        if (watcher_ < 0 && (watcher_ = PyDict_AddWatcher(&seen)) < 0) {
            PyErr_Clear();
            return false;
        }
        if (PyDict_Watch(watcher_, first) < 0 || PyDict_Watch(watcher_, second) < 0) {
            PyErr_Clear();
            return false;
        }
        ++changes_;
        return true;
    }
    Mark mark() const noexcept { return changes_; }

private:
    static int seen(PyDict_WatchEvent, PyObject *, PyObject *, PyObject *) noexcept {
        ++changes_;
        return 0;
    }

    static inline std::uint64_t changes_ = 0;  // the watcher's callback has no data of its own
    int watcher_ = -1;
};
#else
// 3.11: every change of a dict gives it a new ma_version_tag, unique in the
// process (PEP 509).
class DictChanges {
public:
    struct Mark {
        std::uint64_t first = 0, second = 0;
        bool operator==(const Mark &other) const noexcept { return first == other.first && second == other.second; }
        bool operator!=(const Mark &other) const noexcept { return !(*this == other); }
    };

    bool follow(PyObject *first, PyObject *second) noexcept {
        first_ = first;
        second_ = second;
        return true;
    }
    // Only once following: the cache asks for a mark only then.
    Mark mark() const noexcept { return {tag(first_), tag(second_)}; }

private:
    static std::uint64_t tag(PyObject *dict) noexcept {
        return reinterpret_cast<PyDictObject *>(dict)->ma_version_tag;
    }

    PyObject *first_ = nullptr;
    PyObject *second_ = nullptr;
};
#endif

}  // namespace orvane
