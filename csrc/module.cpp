// The module frame: definition and initialisation, imports, the function type, the argument binder, traceback entries.
#include "compat.hpp"
#include "state.hpp"

#include <frameobject.h>

#include <array>
#include <charconv>
#include <cstdarg>
#include <cstdint>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string_view>
#include <utility>

#ifndef ORVANE_BUILT_FOR_MAJOR
#define ORVANE_BUILT_FOR_MAJOR PY_MAJOR_VERSION
#endif
#ifndef ORVANE_BUILT_FOR_MINOR
#define ORVANE_BUILT_FOR_MINOR PY_MINOR_VERSION
#endif

namespace orvane {

ModuleState g_state;

namespace {

const char kFileName[] = "orvane_data/coerce";

const char *const kStringTexts[kStringCount] = {
#define ORVANE_STRING_TEXT(id, text) text,
    ORVANE_STRINGS(ORVANE_STRING_TEXT)
#undef ORVANE_STRING_TEXT
};

// The traceback name of initialisation; a function's is this module's name, a dot and its own.
const char kInitEntryName[] = "init orvane_data.coerce";
const char kEntryPrefix[] = "orvane_data.coerce.";

// Line numbers of the traceback entries that the binder adds; the bodies use
// their own, from 4 up.
constexpr Line kLineCount = Line::at<1>();
constexpr Line kLineKeyword = Line::at<2>();
constexpr Line kLineTruth = Line::at<3>();
// A call refused at the recursion limit, before anything is bound.
constexpr Line kLineRecursion = Line::at<kMaxLine>();
// Lines of the initialisation entry: one per step.
constexpr Line kLineInitModules = Line::at<5>();
constexpr Line kLineInitCode = Line::at<6>();
constexpr Line kLineInitImport = Line::at<7>();
constexpr Line kLineInitFunctions = Line::at<8>();
constexpr Line kLineInitTest = Line::at<9>();

}  // namespace

namespace {

// PyErr_Format, except that a message that cannot be allocated leaves its
// MemoryError pending: PyErr_Format itself, up to 3.11.4, raises the intended
// exception without a message then. Not a compile-time shim: this binary may
// run on any 3.11, whatever headers built it.
[[gnu::cold]] void raise_formatted(PyObject *type, const char *format, ...) {
    PyErr_Clear();
    std::va_list args;
    va_start(args, format);
    Ref message = Ref::steal(PyUnicode_FromFormatV(format, args));
    va_end(args);
    if (message) PyErr_SetObject(type, message.get());
}

}  // namespace

// ---------------------------------------------------------------------------
// Traceback entries and global lookup

void add_traceback_entry(int entry, Line line, PyObject *globals) {
    PyObject *code = g_state.entry_code[entry][line.number()];
    if (!code || !globals) return;
    // The frame is made with the exception set aside, so that a failure here
    // leaves the original exception in place (without the entry).
    Ref frame;
    {
        PendingError pending;
        frame = Ref::steal(reinterpret_cast<PyObject *>(
            PyFrame_New(PyThreadState_Get(), reinterpret_cast<PyCodeObject *>(code), globals, nullptr)));
        PyErr_Clear();
        pending.restore();
    }
    // A new frame reports its code's first line, which is the entry's line.
    if (frame) PyTraceBack_Here(reinterpret_cast<PyFrameObject *>(frame.get()));
}

namespace {

// Keeps what a lookup found for the next ones, if nothing changed either
// dict since `before` (the lookup itself may have run Python code) and no
// lookup in them can run Python code.
void remember(S name, PyObject *value, bool in_builtins, DictChanges::Mark before) {
    ModuleState &st = g_state;
    if (st.changes.mark() != before) return;
    if (!st.plain_known || st.plain_mark != before) {
        st.plain = exact_str_keys(st.globals) && exact_str_keys(PyModule_GetDict(st.builtins));
        st.plain_mark = before;
        st.plain_known = true;
    }
    if (!st.plain) return;
    // Through builtins, only an entry of a plain module's dict: what another
    // lookup would get without running any code.
    if (in_builtins && !(Py_IS_TYPE(st.builtins, &PyModule_Type) &&
                         PyDict_GetItemWithError(PyModule_GetDict(st.builtins), str(name)) == value))
        return;
    st.found[static_cast<int>(name)] = Found{value, before, in_builtins};
}

}  // namespace

Ref lookup_global_uncached(const Call &call, S name) {
    ModuleState &st = g_state;
    const bool cached = st.lookups_cached && call.globals == st.globals;
    const DictChanges::Mark before = cached ? st.changes.mark() : DictChanges::Mark{};
    PyObject *key = str(name);
    PyObject *found = PyDict_GetItemWithError(call.globals, key);  // a key's == may run Python code
    if (found) {
        if (cached) remember(name, found, false, before);
        return Ref::take(Borrowed(found));
    }
    if (PyErr_Occurred()) return Ref();
    Ref builtin = Ref::steal(PyObject_GetAttr(st.builtins, key));  // may run Python code
    if (builtin) {
        if (cached) remember(name, builtin.get(), true, before);
        return builtin;
    }
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return Ref();
    PyErr_Clear();
    raise_formatted(PyExc_NameError, "name '%U' is not defined", key);
    return Ref();
}

// ---------------------------------------------------------------------------
// The argument binder

namespace {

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

Function *as_function(PyObject *self) { return reinterpret_cast<Function *>(self); }

enum class Bound { ok, error_with_entry, error_without_entry };

// The interned name of a function's parameter.
PyObject *param_name(const FunctionDef &def, int i) { return g_state.param_names[static_cast<int>(def.id)][i]; }

// What a parameter that is not given binds to; null for a required one.
PyObject *default_value(Default when_missing) {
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

// The count error, the text of the format
// "%.200s() takes %.8s %zd positional argument%.1s (%zd given)".
[[gnu::noinline]] void count_error(const FunctionDef &def, Py_ssize_t given) {
    const char *how;
    Py_ssize_t expected;
    if (def.required == def.positional) {
        how = "exactly";
        expected = def.positional;
    } else if (given < def.required) {
        how = "at least";
        expected = def.required;
    } else {
        how = "at most";
        expected = def.positional;
    }
    Message()
        .text(def.name, 200)
        .text("() takes ")
        .text(how, 8)
        .text(" ")
        .number(expected)
        .text(" positional argument")
        .text(expected == 1 ? "" : "s", 1)
        .text(" (")
        .number(given)
        .text(" given)")
        .raise(PyExc_TypeError);
}

// TypeError "<name><what><keyword>'", the text of the format "%s<what>%U'".
[[gnu::noinline]] void keyword_error(const FunctionDef &def, const char *what, PyObject *keyword) {
    Py_ssize_t size = 0;
    const char *name = PyUnicode_AsUTF8AndSize(keyword, &size);  // no copy for an ASCII str
    if (!name) {
        // A keyword that UTF-8 cannot encode (a lone surrogate): the formatter copes.
        PyErr_Clear();
        raise_formatted(PyExc_TypeError, "%s%s%U'", def.name, what, keyword);
        return;
    }
    Message()
        .text(def.name)
        .text(what)
        .bytes(name, static_cast<std::size_t>(size))
        .text("'")
        .raise(PyExc_TypeError);
}

// A required keyword-only parameter left unbound: "%s() needs keyword-only argument %s".
[[gnu::cold, gnu::noinline]] void missing_keyword_error(const FunctionDef &def, int i) {
    Message()
        .text(def.name)
        .text("() needs keyword-only argument ")
        .text(def.params[i].name)
        .raise(PyExc_TypeError);
}

[[gnu::cold, gnu::noinline]] void type_error(const Param &param, PyTypeObject *expected, PyObject *value) {
    const bool subclass = PyObject_TypeCheck(value, expected);
    raise_formatted(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)%s%U",
                    param.name, expected->tp_name, Py_TYPE(value)->tp_name, subclass ? ". " : "",
                    str(subclass ? S::subclass_note : S::empty));
}

// 1 when the keyword names the parameter, 0 when not, -1 on error. Identity
// has been tried already; an exact str compares by its characters, a str
// subclass by its own == (which may run Python code).
int same_name(PyObject *keyword, PyObject *param) {
    if (PyUnicode_CheckExact(keyword)) return PyUnicode_Compare(keyword, param) == 0;
    return PyObject_RichCompareBool(keyword, param, Py_EQ);
}

// Index of the parameter in [first, last) that `keyword` names, -1 if none, -2 on error.
int find_param(const FunctionDef &def, PyObject *keyword, int first, int last) {
    for (int i = first; i < last; ++i)
        if (keyword == param_name(def, i)) return i;
    if (!PyUnicode_Check(keyword)) return -1;
    for (int i = first; i < last; ++i) {
        const int same = same_name(keyword, param_name(def, i));
        if (same < 0) return -2;
        if (same) return i;
    }
    return -1;
}

// The first required keyword-only parameter left unbound, or -1.
int unbound_keyword_only(const FunctionDef &def, const Borrowed *arg) {
    for (int i = def.positional; i < def.count; ++i)
        if (def.params[i].required() && !arg[i]) return i;
    return -1;
}

[[gnu::noinline]] Bound bind_keywords(const FunctionDef &def, Borrowed *arg, PyObject *const *args, Py_ssize_t n,
                                      PyObject *kwnames) {
    const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject *keyword = PyTuple_GET_ITEM(kwnames, k);
        const int j = find_param(def, keyword, static_cast<int>(n), def.count);
        if (j == -2) return Bound::error_with_entry;
        // A name repeated in the keyword tuple itself can only come from C
        // callers; it is reported like a name also given by position.
        if (j >= 0 && !arg[j]) {
            arg[j] = Borrowed(args[n + k]);
            continue;
        }
        if (j < 0 && !PyUnicode_Check(keyword)) {
            raise_formatted(PyExc_TypeError, "%.200s() keywords must be strings", def.name);
            return Bound::error_with_entry;
        }
        const int before = j >= 0 ? j : find_param(def, keyword, 0, static_cast<int>(n));
        if (before == -2) return Bound::error_with_entry;
        keyword_error(def, before >= 0 ? "() got multiple values for keyword argument '"
                                       : "() got an unexpected keyword argument '",
                      keyword);
        return Bound::error_with_entry;
    }
    for (int i = static_cast<int>(n); i < def.required; ++i) {
        if (!arg[i]) {
            count_error(def, i);
            return Bound::error_with_entry;
        }
    }
    if (def.required_keyword_only) {
        const int i = unbound_keyword_only(def, arg);
        if (i >= 0) {
            missing_keyword_error(def, i);
            return Bound::error_with_entry;
        }
    }
    return Bound::ok;
}

// The common case of keywords, inlined: every keyword is one of our own
// interned names (as the keywords of a call written in Python are), names a
// parameter not given by position, and comes once, and every required
// parameter ends up bound. Binds them and returns true; otherwise leaves
// `arg` as it found it and returns false, for bind_keywords to sort out.
[[gnu::always_inline]] inline bool bind_literal_keywords(const FunctionDef &def, Borrowed *arg,
                                                          PyObject *const *args, Py_ssize_t n, PyObject *kwnames) {
    const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
    bool all = true;
    for (Py_ssize_t k = 0; k < nkw && all; ++k) {
        PyObject *keyword = PyTuple_GET_ITEM(kwnames, k);
        int j = -1;
        for (int i = static_cast<int>(n); i < def.count; ++i) {
            if (keyword == param_name(def, i)) {
                j = i;
                break;
            }
        }
        if (j < 0 || arg[j]) {
            all = false;
        } else {
            arg[j] = Borrowed(args[n + k]);
        }
    }
    for (int i = static_cast<int>(n); i < def.required && all; ++i)
        if (!arg[i]) all = false;
    if (def.required_keyword_only && all && unbound_keyword_only(def, arg) >= 0) all = false;
    if (!all)
        for (int i = static_cast<int>(n); i < def.count; ++i) arg[i] = Borrowed();
    return all;
}

// The bound arguments of a call: the objects, borrowed from the caller's
// argument array (which outlives the call), and the truth value of each
// parameter that is reduced to one.
template <int N>
struct Arguments {
    Borrowed object[N];
    bool truth[N];  // set by the checks
};

// Inlined into each function's entry, where `def` is a constant: the loops
// over its parameters unroll and the checks it does not make drop out.
template <int N>
[[gnu::always_inline]] inline Bound run_checks(const FunctionDef &def, Call &call, Arguments<N> &bound) {
    for (int c = 0; c < def.check_count; ++c) {
        const int i = def.check_order[c];
        const Param &param = def.params[i];
        PyObject *value = bound.object[i].get();
        switch (param.check) {
        case Check::none:
            break;
        case Check::truth:
            if (value == Py_True) {
                bound.truth[i] = true;
            } else if (value == Py_False || value == Py_None) {
                bound.truth[i] = false;
            } else {
                const int truth = PyObject_IsTrue(value);  // may run Python code
                if (truth < 0) {
                    call.line = kLineTruth;
                    return Bound::error_with_entry;
                }
                bound.truth[i] = truth != 0;
            }
            break;
        case Check::exact_dict:
        case Check::exact_dict_or_none:
        case Check::exact_str_or_none: {
            PyTypeObject *expected = param.check == Check::exact_str_or_none ? &PyUnicode_Type : &PyDict_Type;
            const bool none_ok = param.check != Check::exact_dict;
            if (Py_IS_TYPE(value, expected) || (none_ok && value == Py_None)) break;
            type_error(param, expected, value);
            return Bound::error_without_entry;
        }
        }
    }
    return Bound::ok;
}

template <int N>
[[gnu::always_inline]] inline Bound bind(const FunctionDef &def, Call &call, Arguments<N> &bound,
                                         PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    Borrowed *arg = bound.object;
    const Py_ssize_t n = PyVectorcall_NARGS(nargsf);
    const bool keywords = kwnames && PyTuple_GET_SIZE(kwnames) > 0;
    if (n > def.positional || (!keywords && n < def.required)) {
        count_error(def, n);
        call.line = kLineCount;
        return Bound::error_with_entry;
    }
    // Over the positional parameters, a constant count: unrolled, with no call to memcpy.
    for (int i = 0; i < def.positional; ++i)
        if (i < n) arg[i] = Borrowed(args[i]);
    if (keywords && !bind_literal_keywords(def, arg, args, n, kwnames)) {
        const Bound kw = bind_keywords(def, arg, args, n, kwnames);
        if (kw != Bound::ok) {
            call.line = kLineKeyword;
            return kw;
        }
    }
    if (!keywords && def.required_keyword_only) {
        missing_keyword_error(def, unbound_keyword_only(def, arg));
        call.line = kLineKeyword;
        return Bound::error_with_entry;
    }
    // Every required parameter is bound by now.
    for (int i = 0; i < def.count; ++i)
        if (!def.params[i].required() && !arg[i]) arg[i] = Borrowed(default_value(def.params[i].when_missing));
    return run_checks(def, call, bound);
}

// What the body receives for parameter `i`: the object, or its truth value.
template <Check C, int N>
Arg<C> pass(const Arguments<N> &bound, int i) {
    if constexpr (C == Check::truth) {
        return bound.truth[i];
    } else {
        return bound.object[i];
    }
}

template <int I, std::size_t... P>
Ref run_body(Call &call, const Arguments<kFunctions[I].count> &bound, std::index_sequence<P...>) {
    return std::get<I>(kBodies)(call, pass<kFunctions[I].params[P].check>(bound, static_cast<int>(P))...);
}

// The vectorcall entry of each function: bind, run the body, add the entry.
// Each call counts against the interpreter's recursion limit, as a call
// through the generic protocol does: a cycle that passes only through C (a
// companion name bound to one of these functions, a frame whose `rename`
// leads back here, an iterator that feeds on its own results) has no Python
// frame to stop it and would otherwise overflow the C stack.
template <int I>
PyObject *vectorcall(PyObject *self, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    constexpr const FunctionDef &def = kFunctions[I];
    Call call;
    call.globals = as_function(self)->globals;
    if (Py_EnterRecursiveCall(" while calling a Python object")) {
        add_traceback_entry(I, kLineRecursion, call.globals);
        return nullptr;
    }
    PyObject *result = nullptr;
    constexpr int count = kFunctions[I].count;
    Arguments<count> bound;
    const Bound outcome = bind(def, call, bound, args, nargsf, kwnames);
    if (outcome == Bound::ok) result = run_body<I>(call, bound, std::make_index_sequence<count>()).release();
    // The entry is made inside the guard: making its frame may run Python code.
    if (!result && outcome != Bound::error_without_entry) add_traceback_entry(I, call.line, call.globals);
    Py_LeaveRecursiveCall();
    return result;
}

template <int... I>
constexpr std::array<vectorcallfunc, sizeof...(I)> entries(std::integer_sequence<int, I...>) {
    return {vectorcall<I>...};
}

constexpr std::array<vectorcallfunc, kFunctionCount> kVectorcalls =
    entries(std::make_integer_sequence<int, kFunctionCount>());

}  // namespace

PyObject *enter_rename_with_map(PyObject *self, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    return vectorcall<static_cast<int>(Fn::rename_with_map)>(self, args, nargsf, kwnames);
}
const vectorcallfunc kRenameWithMapEntry = kVectorcalls[static_cast<int>(Fn::rename_with_map)];

namespace {

// ---------------------------------------------------------------------------
// The function type: a callable through vectorcall that reports what
// introspection reads on a plain Python function.



int function_traverse(PyObject *self, visitproc visit, void *arg) {
    Function *f = as_function(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(f->name);
    Py_VISIT(f->qualname);
    Py_VISIT(f->module);
    Py_VISIT(f->doc);
    Py_VISIT(f->code);
    Py_VISIT(f->globals);
    Py_VISIT(f->defaults);
    Py_VISIT(f->kwdefaults);
    Py_VISIT(f->annotations);
    Py_VISIT(f->dict);
    return 0;
}

int function_clear(PyObject *self) {
    Function *f = as_function(self);
    // A cleared function is no longer callable: its bodies would look names
    // up in the globals it has just dropped. Without an entry, a call through
    // the generic protocol fails with TypeError.
    f->vectorcall = nullptr;
    Py_CLEAR(f->name);
    Py_CLEAR(f->qualname);
    Py_CLEAR(f->module);
    Py_CLEAR(f->doc);
    Py_CLEAR(f->code);
    Py_CLEAR(f->globals);
    Py_CLEAR(f->defaults);
    Py_CLEAR(f->kwdefaults);
    Py_CLEAR(f->annotations);
    Py_CLEAR(f->dict);
    return 0;
}

void function_dealloc(PyObject *self) {
    PyTypeObject *type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    if (as_function(self)->weakrefs) PyObject_ClearWeakRefs(self);
    function_clear(self);
    type->tp_free(self);
    Py_DECREF(type);
}

PyObject *function_repr(PyObject *self) {
    PyObject *qualname = as_function(self)->qualname;  // null only once the collector has cleared it
    return PyUnicode_FromFormat("<function %U at %p>", qualname ? qualname : str(S::empty), self);
}

// Bound like a plain function when read through an instance.
PyObject *function_descr_get(PyObject *self, PyObject *obj, PyObject *) {
    if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

PyObject *get_field(PyObject *field) { return Py_NewRef(field ? field : Py_None); }

// Pickled by reference, as plain functions are.
PyObject *function_reduce(PyObject *self, PyObject *) { return get_field(as_function(self)->qualname); }

bool is_str(PyObject *v) { return PyUnicode_Check(v); }
bool is_tuple(PyObject *v) { return PyTuple_Check(v); }
bool is_dict(PyObject *v) { return PyDict_Check(v); }
bool is_code(PyObject *v) { return PyCode_Check(v); }
bool is_any(PyObject *) { return true; }

#define ORVANE_FIELD_ACCESSORS(field, label, accepts, none_ok, kind)                            \
    PyObject *get_##field(PyObject *self, void *) { return get_field(as_function(self)->field); } \
    int set_##field(PyObject *self, PyObject *value, void *) {                                   \
        /* deleting is setting None, where None is allowed */                                     \
        if (value ? !accepts(value) && !(none_ok && value == Py_None) : !(none_ok)) {              \
            PyErr_SetString(PyExc_TypeError, label " must be set to " kind);                     \
            return -1;                                                                           \
        }                                                                                        \
        Py_XSETREF(as_function(self)->field, value && value != Py_None ? Py_NewRef(value) : nullptr); \
        return 0;                                                                                \
    }

ORVANE_FIELD_ACCESSORS(name, "__name__", is_str, false, "a string object")
ORVANE_FIELD_ACCESSORS(qualname, "__qualname__", is_str, false, "a string object")
ORVANE_FIELD_ACCESSORS(doc, "__doc__", is_any, true, "an object")
ORVANE_FIELD_ACCESSORS(code, "__code__", is_code, false, "a code object")
ORVANE_FIELD_ACCESSORS(defaults, "__defaults__", is_tuple, true, "a tuple object")
ORVANE_FIELD_ACCESSORS(kwdefaults, "__kwdefaults__", is_dict, true, "a dict object")

#undef ORVANE_FIELD_ACCESSORS

// Like a plain function, a missing annotations dict is created on first read.
PyObject *get_annotations(PyObject *self, void *) {
    Function *f = as_function(self);
    if (!f->annotations) {
        f->annotations = PyDict_New();
        if (!f->annotations) return nullptr;
    }
    return Py_NewRef(f->annotations);
}

int set_annotations(PyObject *self, PyObject *value, void *) {
    if (value == Py_None) value = nullptr;
    if (value && !PyDict_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__annotations__ must be set to a dict object");
        return -1;
    }
    Py_XSETREF(as_function(self)->annotations, Py_XNewRef(value));
    return 0;
}

PyGetSetDef function_getset[] = {
    {"__name__", get_name, set_name, nullptr, nullptr},
    {"__qualname__", get_qualname, set_qualname, nullptr, nullptr},
    {"__doc__", get_doc, set_doc, nullptr, nullptr},
    {"__code__", get_code, set_code, nullptr, nullptr},
    {"__defaults__", get_defaults, set_defaults, nullptr, nullptr},
    {"__kwdefaults__", get_kwdefaults, set_kwdefaults, nullptr, nullptr},
    {"__annotations__", get_annotations, set_annotations, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMemberDef function_members[] = {
    {"__module__", ORVANE_T_OBJECT, offsetof(Function, module), 0, nullptr},
    {"__globals__", ORVANE_T_OBJECT, offsetof(Function, globals), ORVANE_READONLY, nullptr},
    {"__vectorcalloffset__", ORVANE_T_PYSSIZET, offsetof(Function, vectorcall), ORVANE_READONLY, nullptr},
    {"__dictoffset__", ORVANE_T_PYSSIZET, offsetof(Function, dict), ORVANE_READONLY, nullptr},
    {"__weaklistoffset__", ORVANE_T_PYSSIZET, offsetof(Function, weakrefs), ORVANE_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyMethodDef function_methods[] = {
    {"__reduce__", function_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot function_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void *>(function_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void *>(function_traverse)},
    {Py_tp_clear, reinterpret_cast<void *>(function_clear)},
    {Py_tp_repr, reinterpret_cast<void *>(function_repr)},
    {Py_tp_call, reinterpret_cast<void *>(PyVectorcall_Call)},
    {Py_tp_descr_get, reinterpret_cast<void *>(function_descr_get)},
    {Py_tp_getset, function_getset},
    {Py_tp_members, function_members},
    {Py_tp_methods, function_methods},
    {0, nullptr},
};

PyType_Spec function_spec = {
    "orvane_data.coerce.function",
    sizeof(Function),
    0,
    // Immutable, as the interpreter's own function types are: nobody can
    // give it a __new__ (which would make instances without an entry) or
    // replace its slots.
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR |
        Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
    function_slots,
};

// ---------------------------------------------------------------------------
// Constants

// An interned str of `text` in `slot`, unless one is there already. False on failure.
bool intern(PyObject *&slot, const char *text) {
    if (!slot) slot = PyUnicode_InternFromString(text);
    return slot != nullptr;
}

// Interned strings, keyword tuples and traceback code objects. Each slot is
// filled once; a retry after a failed initialisation fills only what is missing.
int build_constants() {
    ModuleState &st = g_state;
    if (st.constants_ready) return 0;
    for (int i = 0; i < kStringCount; ++i)
        if (!intern(st.strings[i], kStringTexts[i])) return -1;
    for (int f = 0; f < kFunctionCount; ++f) {
        const FunctionDef &def = kFunctions[f];
        if (!intern(st.function_names[f], def.name)) return -1;
        for (int i = 0; i < def.count; ++i)
            if (!intern(st.param_names[f][i], def.params[i].name)) return -1;
    }
    const std::initializer_list<S> kw[kKwCount] = {
        {S::columns},
        {S::index},
        {S::date_level},
        {S::freq, S::index_semantics, S::output_tz, S::exchange_tz, S::frame_schema},
        {S::co_firstlineno},
    };
    for (int i = 0; i < kKwCount; ++i) {
        if (st.kwnames[i]) continue;
        Ref names = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(kw[i].size())));
        if (!names) return -1;
        Py_ssize_t at = 0;
        for (S id : kw[i]) PyTuple_SET_ITEM(names.get(), at++, Py_NewRef(str(id)));
        st.kwnames[i] = names.release();
    }
    // One code object per entry and line: a traceback entry's line is the
    // first line of its code.
    for (int i = 0; i < kEntryCount; ++i) {
        PyObject **codes = st.entry_code[i];
        if (!codes[1]) {
            char name[sizeof kEntryPrefix + 200];
            if (i == kInitEntry) {
                std::snprintf(name, sizeof name, "%s", kInitEntryName);
            } else {
                std::snprintf(name, sizeof name, "%s%s", kEntryPrefix, kFunctions[i].name);
            }
            codes[1] = reinterpret_cast<PyObject *>(PyCode_NewEmpty(kFileName, name, 1));
            if (!codes[1]) return -1;
        }
        for (int line = 2; line <= kMaxLine; ++line) {
            if (codes[line]) continue;
            Ref number = Ref::steal(PyLong_FromLong(line));
            if (!number) return -1;
            PyObject *args[2] = {codes[1], number.get()};
            codes[line] = PyObject_VectorcallMethod(str(S::replace), args, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                                    kwnames(Kw::co_firstlineno));
            if (!codes[line]) return -1;
        }
    }
    st.constants_ready = true;
    return 0;
}

// The next blank-separated word of `at`, which it moves past; empty at the end.
std::string_view next_word(const char *&at) {
    while (*at == ' ') ++at;
    const char *start = at;
    while (*at && *at != ' ') ++at;
    return {start, static_cast<std::size_t>(at - start)};
}

// The row's blank-separated local names, each interned, as a tuple after
// `before` other slots (left empty for the caller to fill).
Ref local_names(const FunctionDef &def, Py_ssize_t before) {
    Py_ssize_t words = 0;
    for (const char *at = def.locals; !next_word(at).empty();) ++words;
    Ref names = Ref::steal(PyTuple_New(before + words));
    if (!names) return Ref();
    const char *at = def.locals;
    for (Py_ssize_t slot = before; slot < before + words; ++slot) {
        const std::string_view word = next_word(at);
        PyObject *name = PyUnicode_FromStringAndSize(word.data(), static_cast<Py_ssize_t>(word.size()));
        if (!name) return Ref();
        PyUnicode_InternInPlace(&name);
        PyTuple_SET_ITEM(names.get(), slot, name);
    }
    return names;
}

// A code object that describes the function's parameters and locals, so that
// introspection sees a plain function's signature.
Ref make_code(int f) {
    const FunctionDef &def = kFunctions[f];
    Ref empty = Ref::steal(reinterpret_cast<PyObject *>(PyCode_NewEmpty(kFileName, def.name, 1)));
    if (!empty) return Ref();
    Ref varnames = local_names(def, def.count);
    if (!varnames) return Ref();
    for (int i = 0; i < def.count; ++i) PyTuple_SET_ITEM(varnames.get(), i, Py_NewRef(param_name(def, i)));

    Ref argcount = Ref::steal(PyLong_FromLong(def.positional));
    Ref zero = Ref::steal(PyLong_FromLong(0));
    Ref kwonly = Ref::steal(PyLong_FromLong(def.count - def.positional));
    Ref nlocals = Ref::steal(PyLong_FromSsize_t(PyTuple_GET_SIZE(varnames.get())));
    Ref flags = Ref::steal(PyLong_FromLong(CO_OPTIMIZED | CO_NEWLOCALS));
    if (!argcount || !zero || !kwonly || !nlocals || !flags) return Ref();
    Ref kwnames = Ref::steal(PyTuple_Pack(8, str(S::co_argcount), str(S::co_posonlyargcount),
                                          str(S::co_kwonlyargcount), str(S::co_nlocals), str(S::co_flags),
                                          str(S::co_varnames), str(S::co_name), str(S::co_qualname)));
    if (!kwnames) return Ref();
    PyObject *name = g_state.function_names[f];
    PyObject *args[] = {empty.get(), argcount.get(), zero.get(), kwonly.get(), nlocals.get(),
                        flags.get(), varnames.get(), name,       name};
    return Ref::steal(PyObject_VectorcallMethod(str(S::replace), args, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                                kwnames.get()));
}

// The defaults of the optional positional parameters, in order, or none.
int make_defaults(const FunctionDef &def, Ref &out) {
    if (def.required == def.positional) return 0;
    out = Ref::steal(PyTuple_New(def.positional - def.required));
    if (!out) return -1;
    for (int i = def.required; i < def.positional; ++i)
        PyTuple_SET_ITEM(out.get(), i - def.required, Py_NewRef(default_value(def.params[i].when_missing)));
    return 0;
}

int build_code_objects() {
    ModuleState &st = g_state;
    for (int i = 0; i < kFunctionCount; ++i) {
        if (!st.defaults[i]) {
            Ref defaults;
            if (make_defaults(kFunctions[i], defaults) < 0) return -1;
            st.defaults[i] = defaults.release();
        }
        if (st.code[i]) continue;
        st.code[i] = make_code(i).release();
        if (!st.code[i]) return -1;
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Initialisation

// Imports `module` (level 0) and binds each of `names`, fetched from it, in
// the namespace; without names, binds the module itself as `as`.
int import_into(PyObject *globals, S module, std::initializer_list<S> names, S as = kNoString) {
    Ref locals = Ref::steal(PyDict_New());
    if (!locals) return -1;
    Ref fromlist;
    if (names.size()) {
        fromlist = Ref::steal(PyList_New(static_cast<Py_ssize_t>(names.size())));
        if (!fromlist) return -1;
        Py_ssize_t at = 0;
        for (S name : names) PyList_SET_ITEM(fromlist.get(), at++, Py_NewRef(str(name)));
    }
    Ref imported = Ref::steal(
        PyImport_ImportModuleLevelObject(str(module), globals, locals.get(), fromlist.get(), 0));
    if (!imported) return -1;
    if (!names.size()) return PyDict_SetItem(globals, str(as), imported.get());

    for (S id : names) {
        PyObject *name = str(id);
        Ref value = Ref::steal(PyObject_GetAttr(imported.get(), name));
        if (!value && PyErr_ExceptionMatches(PyExc_AttributeError)) {
            // A submodule that is registered but not yet set as an attribute
            // of its package (a circular import) is still found.
            PyErr_Clear();
            Ref package = Ref::steal(PyObject_GetAttr(imported.get(), str(S::dunder_name)));
            if (package && PyUnicode_Check(package.get())) {
                Ref full = Ref::steal(PyUnicode_FromFormat("%U.%U", package.get(), name));
                if (!full) return -1;
                PyObject *found = PyDict_GetItemWithError(PyImport_GetModuleDict(), full.get());
                if (!found && PyErr_Occurred()) return -1;
                value = Ref::take(Borrowed(found));
            }
        }
        if (!value) {
            PyErr_Clear();
            raise_formatted(PyExc_ImportError, "cannot import name %S", name);
            return -1;
        }
        if (PyDict_SetItem(globals, name, value.get()) < 0) return -1;
    }
    return 0;
}

// A new dict of the function's keyword-only defaults, or none.
int make_kwdefaults(const FunctionDef &def, Ref &out) {
    for (int i = def.positional; i < def.count; ++i) {
        const Param &param = def.params[i];
        if (param.required()) continue;
        if (!out && !(out = Ref::steal(PyDict_New()))) return -1;
        if (PyDict_SetItem(out.get(), param_name(def, i), default_value(param.when_missing)) < 0) return -1;
    }
    return 0;
}

Ref make_annotations(const FunctionDef &def) {
    Ref annotations = Ref::steal(PyDict_New());
    if (!annotations) return Ref();
    auto annotate = [&annotations](PyObject *key, const char *text) {
        Ref value = Ref::steal(PyUnicode_InternFromString(text));
        return value && PyDict_SetItem(annotations.get(), key, value.get()) == 0;
    };
    for (int i = 0; i < def.count; ++i)
        if (def.params[i].annotation && !annotate(param_name(def, i), def.params[i].annotation)) return Ref();
    if (def.returns && !annotate(str(S::ann_return), def.returns)) return Ref();
    return annotations;
}

// The type a checked parameter must be, as its docstring shows it before
// the name; null for one that accepts any object.
const char *checked_type(Check check) {
    switch (check) {
    case Check::exact_dict:
    case Check::exact_dict_or_none:
        return "dict";
    case Check::exact_str_or_none:
        return "str";
    case Check::truth:
        return "bool";
    case Check::none:
        break;
    }
    return nullptr;
}

// The docstring: the signature, made from the row, then the summary.
Ref make_doc(const FunctionDef &def) {
    Message doc;
    doc.text(def.name).text("(");
    for (int i = 0; i < def.count; ++i) {
        const Param &param = def.params[i];
        if (i) doc.text(", ");
        if (i == def.positional) doc.text("*, ");
        if (const char *type = checked_type(param.check)) doc.text(type).text(" ");
        doc.text(param.name);
        if (param.annotation) doc.text(": ").text(param.annotation);
        if (!param.required()) {
            doc.text(param.annotation ? " = " : "=");
            doc.text(param.when_missing == Default::none ? "None" : param.when_missing == Default::true_ ? "True" : "False");
        }
    }
    doc.text(")");
    if (def.returns) doc.text(" -> ").text(def.returns);
    doc.text("\n\n").text(def.summary);
    return doc.str();
}

Ref make_function(int i, PyObject *globals) {
    const FunctionDef &def = kFunctions[i];
    ModuleState &st = g_state;
    Ref doc = make_doc(def);
    if (!doc) return Ref();
    Ref self = Ref::steal(st.function_type->tp_alloc(st.function_type, 0));
    if (!self) return Ref();
    Function *f = as_function(self.get());
    f->vectorcall = kVectorcalls[i];
    f->name = Py_NewRef(st.function_names[i]);
    f->qualname = Py_NewRef(st.function_names[i]);
    f->module = Py_NewRef(str(S::module_name));
    f->doc = doc.release();
    f->code = Py_NewRef(st.code[i]);
    f->globals = Py_NewRef(globals);
    f->defaults = Py_XNewRef(st.defaults[i]);
    Ref kwdefaults;
    if (make_kwdefaults(def, kwdefaults) < 0) return Ref();
    f->kwdefaults = kwdefaults.release();
    f->annotations = make_annotations(def).release();
    if (!f->annotations) return Ref();
    return self;
}

void drop_recorded_module() {
    Py_CLEAR(g_state.module);
    Py_CLEAR(g_state.globals);
}

// How far an initialisation got, for its failure path.
struct Progress {
    bool entry = false;             // a failure carries the init entry: the constants exist
    Line line = kLineInitModules;   // the entry's line
    bool registered = false;        // this initialisation added the sys.modules entry

    void at(Line step) {
        entry = true;
        line = step;
    }
};

int exec_steps(PyObject *module, Progress &progress) {
    ModuleState &st = g_state;
    PyObject *globals = st.globals;

    // The version check: major and minor only.
    const int run_major = static_cast<int>((Py_Version >> 24) & 0xFF);
    const int run_minor = static_cast<int>((Py_Version >> 16) & 0xFF);
    if (run_major != ORVANE_BUILT_FOR_MAJOR || run_minor != ORVANE_BUILT_FOR_MINOR) {
        char message[200];
        std::snprintf(message, sizeof message,
                      "compile time Python version %d.%d of module '%.100s' %s runtime version %d.%d",
                      ORVANE_BUILT_FOR_MAJOR, ORVANE_BUILT_FOR_MINOR, "orvane_data.coerce", "does not match",
                      run_major, run_minor);
        if (PyErr_WarnEx(PyExc_RuntimeWarning, message, 1) < 0) return -1;
    }

    if (build_constants() < 0) return -1;
    progress.at(kLineInitModules);  // from here on a failure carries the init entry

    PyObject *modules = PyImport_GetModuleDict();
    PyObject *registered = PyDict_GetItemWithError(modules, str(S::module_name));
    if (!registered) {
        if (PyErr_Occurred() || PyDict_SetItem(modules, str(S::module_name), module) < 0) return -1;
        progress.registered = true;
    }

    progress.at(kLineInitCode);
    if (build_code_objects() < 0) return -1;

    progress.at(kLineInitImport);
    if (import_into(globals, S::typing, {S::Dict, S::Optional, S::Union}) < 0) return -1;
    if (import_into(globals, S::pandas, {}, S::pd) < 0) return -1;
    if (import_into(globals, S::time_utils_module,
                    {S::attach_orvane_meta, S::is_intraday_freq, S::normalize_daily_index}) < 0)
        return -1;
    if (import_into(globals, S::fields_module, {S::PX_TO_OHLCV, S::VENDOR_BAR_TO_PX}) < 0) return -1;

    progress.at(kLineInitFunctions);
    if (!st.function_type) {
        st.function_type = reinterpret_cast<PyTypeObject *>(PyType_FromSpec(&function_spec));
        if (!st.function_type) {
            // 3.11 returns null without an exception when it cannot allocate
            // the copy of the type's name; the import must still fail with one.
            if (!PyErr_Occurred()) PyErr_NoMemory();
            return -1;
        }
    }
    for (int i = 0; i < kFunctionCount; ++i) {
        Ref function = make_function(i, globals);
        if (!function || PyDict_SetItem(globals, st.function_names[i], function.get()) < 0) return -1;
    }

    progress.at(kLineInitTest);
    Ref test = Ref::steal(PyDict_New());
    if (!test || PyDict_SetItem(globals, str(S::dunder_test), test.get()) < 0) return -1;
    return 0;
}

// The create step: one module object per process, in one interpreter.
PyObject *module_create(PyObject *spec, PyModuleDef *) {
    ModuleState &st = g_state;
    const std::int64_t id = PyInterpreterState_GetID(PyThreadState_GetInterpreter(PyThreadState_Get()));
    if (id == -1 && PyErr_Occurred()) return nullptr;
    if (st.interpreter_id == -1) {
        st.interpreter_id = id;
    } else if (st.interpreter_id != id) {
        PyErr_SetString(PyExc_ImportError,
                        "Interpreter change detected - this module can only be loaded into one interpreter per "
                        "process.");
        return nullptr;
    }
    if (st.module) return Py_NewRef(st.module);

    Ref name = Ref::steal(PyObject_GetAttrString(spec, "name"));
    if (!name) return nullptr;
    Ref module = Ref::steal(PyModule_NewObject(name.get()));
    if (!module) return nullptr;
    PyObject *ns = PyModule_GetDict(module.get());
    struct Copy {
        const char *from;
        const char *to;
        bool none_too;
    };
    static constexpr Copy kCopies[] = {
        {"loader", "__loader__", true},
        {"origin", "__file__", true},
        {"parent", "__package__", true},
        {"submodule_search_locations", "__path__", false},
    };
    for (const Copy &copy : kCopies) {
        Ref value = Ref::steal(PyObject_GetAttrString(spec, copy.from));
        if (!value) {
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return nullptr;
            PyErr_Clear();
            continue;
        }
        if (value.get() == Py_None && !copy.none_too) continue;
        if (PyDict_SetItemString(ns, copy.to, value.get()) < 0) return nullptr;
    }
    return module.release();
}

// The execute step: fills the namespace of the recorded module, once.
int module_exec(PyObject *module) {
    ModuleState &st = g_state;
    if (st.module) {
        if (st.module == module) return 0;
        PyErr_SetString(PyExc_RuntimeError,
                        "Module 'coerce' has already been imported. Re-initialisation is not supported.");
        return -1;
    }
    st.module = Py_NewRef(module);
    Progress progress;
    int result = -1;
    st.globals = PyModule_GetDict(module);
    Py_XINCREF(st.globals);
    if (st.globals) {
        if (!st.builtins) st.builtins = PyImport_ImportModule("builtins");
        if (st.builtins && PyObject_SetAttrString(module, "__builtins__", st.builtins) == 0)
            result = exec_steps(module, progress);
    }
    if (result == 0) {
        // From now on the bodies' lookups are answered from what they found
        // last, as long as neither dict changes.
        st.lookups_cached = st.changes.follow(st.globals, PyModule_GetDict(st.builtins));
        return 0;
    }
    if (progress.entry) add_traceback_entry(kInitEntry, progress.line, st.globals);
    if (progress.registered) {
        // The import system forgets a failed module only under the name it
        // loaded it by; the entry added here must not outlive the failure,
        // or the next import would find the broken module.
        PendingError pending;
        PyObject *modules = PyImport_GetModuleDict();
        if (PyDict_GetItemWithError(modules, str(S::module_name)) == module)
            PyDict_DelItem(modules, str(S::module_name));
        PyErr_Clear();  // a failure here must not hide the one being reported
        pending.restore();
    }
    drop_recorded_module();
    return -1;
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_create, reinterpret_cast<void *>(module_create)},
    {Py_mod_exec, reinterpret_cast<void *>(module_exec)},
    {0, nullptr},
};

PyMethodDef module_methods[] = {{nullptr, nullptr, 0, nullptr}};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "coerce",
    "Coerce vendor-shaped frames into the Orvane DataFrame contract.",
    0,
    module_methods,
    module_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

}  // namespace orvane

extern "C" PyMODINIT_FUNC PyInit_coerce(void);
extern "C" PyMODINIT_FUNC PyInit_coerce(void) { return PyModuleDef_Init(&orvane::module_def); }
