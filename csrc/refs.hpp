// Owned and borrowed object references: who holds a count is visible in the type.
#pragma once

#include "python.hpp"

#include <utility>

namespace orvane {

// A pointer whose count someone else holds for as long as we use it.
// Never touches the count.
class Borrowed {
public:
    constexpr Borrowed() noexcept = default;
    constexpr explicit Borrowed(PyObject *p) noexcept : p_(p) {}
    PyObject *get() const noexcept { return p_; }
    explicit operator bool() const noexcept { return p_ != nullptr; }
    bool is(Borrowed other) const noexcept { return p_ == other.p_; }

private:
    PyObject *p_ = nullptr;
};

// One strong reference, released when the handle goes out of scope.
// Built only through the factories; no implicit conversion to PyObject *.
class Ref {
public:
    constexpr Ref() noexcept = default;
    Ref(const Ref &) = delete;
    Ref &operator=(const Ref &) = delete;
    Ref(Ref &&other) noexcept : p_(other.p_) { other.p_ = nullptr; }
    Ref &operator=(Ref &&other) noexcept {
        std::swap(p_, other.p_);
        return *this;
    }
    ~Ref() { Py_XDECREF(p_); }

    // Takes over a new reference (a C-API result); null stays null.
    static Ref steal(PyObject *p) noexcept { return Ref(p); }
    // Takes a new reference on an object somebody else holds.
    static Ref take(Borrowed b) noexcept {
        Py_XINCREF(b.get());
        return Ref(b.get());
    }

    PyObject *get() const noexcept { return p_; }
    Borrowed borrow() const noexcept { return Borrowed(p_); }
    explicit operator bool() const noexcept { return p_ != nullptr; }
    // Hands the reference to the caller (a C-API slot that returns a new reference).
    PyObject *release() noexcept { return std::exchange(p_, nullptr); }

private:
    explicit Ref(PyObject *p) noexcept : p_(p) {}
    PyObject *p_ = nullptr;
};

}  // namespace orvane
