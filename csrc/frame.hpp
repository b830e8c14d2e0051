// What the binder, the function type and start-up share: a function's layout, the entries, the message builder.
#pragma once

#include "refs.hpp"
#include "state.hpp"
#include "table.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstddef>
#include <cstring>
#include <string_view>

namespace orvane {

// The file name of the traceback entries and of the functions' __code__.
inline constexpr char kFileName[] = "orvane_data/coerce";

// A function object: the entry the interpreter calls, then what
// introspection reads, as a plain function lays it out.
struct Function {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    PyObject *name;
    PyObject *qualname;
    PyObject *module;
    PyObject *doc;
    PyObject *code;
    PyObject *globals;
    PyObject *defaults;
    PyObject *kwdefaults;
    PyObject *annotations;
    PyObject *dict;
    PyObject *weakrefs;
};

inline Function *as_function(PyObject *self) { return reinterpret_cast<Function *>(self); }

// The interned name of a function's parameter.
inline PyObject *param_name(const FunctionDef &def, int i) {
    return g_state.param_names[static_cast<int>(def.id)][i];
}

// What a parameter that is not given binds to; null for a required one.
inline PyObject *default_value(Default when_missing) {
    switch (when_missing) {
    case Default::none:
        return Py_None;
    case Default::true_:
        return Py_True;
    case Default::false_:
        return Py_False;
    case Default::required:
        break;
    }
    return nullptr;
}

// PyErr_Format, except that a message that cannot be allocated leaves its
// MemoryError pending: PyErr_Format itself, up to 3.11.4, raises the intended
// exception without a message then. Not a compile-time shim: this binary may
// run on any 3.11, whatever headers built it. (binder.cpp)
[[gnu::cold]] void raise_formatted(PyObject *type, const char *format, ...);

// A text put together from pieces: the binder's count and keyword errors
// are written out this way rather than through PyErr_Format, whose general
// formatter costs more than the rest of a failed call. The text stays in the
// handle's own buffer up to its size and moves to the Python allocator
// beyond it, so that a keyword too long to copy ends in MemoryError, never in
// a C++ exception that no caller can catch.
class Message {
public:
    Message() = default;
    Message(const Message &) = delete;
    Message &operator=(const Message &) = delete;
    ~Message() {
        if (text_ != inline_) PyMem_Free(text_);
    }

    // A whole string; a literal's size is known when this is inlined, so its
    // copy takes a few moves.
    Message &text(std::string_view piece) { return bytes(piece.data(), piece.size()); }
    // Up to `limit` bytes of a C string (as a format's precision would cut it).
    Message &text(const char *piece, std::size_t limit) {
        std::size_t size = 0;
        while (size < limit && piece[size]) ++size;
        return bytes(piece, size);
    }
    Message &bytes(const char *piece, std::size_t size) {
        if (!reserve(size)) return *this;
        std::memcpy(text_ + size_, piece, size);
        size_ += size;
        return *this;
    }
    Message &number(Py_ssize_t value) {
        char digits[24];
        return bytes(digits, static_cast<std::size_t>(std::to_chars(digits, digits + sizeof digits, value).ptr - digits));
    }

    // The text as a str; null with MemoryError if it could not be stored.
    Ref str() const {
        if (failed_) {
            PyErr_NoMemory();
            return Ref();
        }
        return Ref::steal(PyUnicode_DecodeUTF8(text_, static_cast<Py_ssize_t>(size_), nullptr));
    }
    // Raises `type` with the text (or the MemoryError of storing it).
    void raise(PyObject *type) const {
        Ref message = str();
        if (message) PyErr_SetObject(type, message.get());
    }

private:
    bool reserve(std::size_t more) { return !failed_ && (more <= capacity_ - size_ || grow(more)); }

    [[gnu::noinline]] bool grow(std::size_t more) {
        const std::size_t capacity = std::max(2 * capacity_, size_ + more);
        void *grown = text_ == inline_ ? PyMem_Malloc(capacity) : PyMem_Realloc(text_, capacity);
        if (!grown) {
            failed_ = true;
            return false;
        }
        if (text_ == inline_) std::memcpy(grown, inline_, size_);
        text_ = static_cast<char *>(grown);
        capacity_ = capacity;
        return true;
    }

    char inline_[256];
    char *text_ = inline_;
    std::size_t size_ = 0;
    std::size_t capacity_ = sizeof inline_;
    bool failed_ = false;
};

// Each function's vectorcall entry, in the order of the rows. (binder.cpp)
extern const std::array<vectorcallfunc, kFunctionCount> kEntries;

// The functions' __defaults__ and __code__, each built once. (function.cpp)
int build_code_objects();
// A new function type, or null with an exception set. (function.cpp)
Ref make_function_type();
// Function `i` of the table, with `globals` as its namespace. (function.cpp)
Ref make_function(int i, PyObject *globals);

}  // namespace orvane
