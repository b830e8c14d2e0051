// The argument binder: the vectorcall entries, keyword binding, the checks, traceback entries and global lookup.
#include "bodies.hpp"
#include "call.hpp"
#include "changes.hpp"
#include "compat.hpp"
#include "frame.hpp"
#include "lookup.hpp"
#include "refs.hpp"
#include "state.hpp"
#include "strings.hpp"
#include "table.hpp"

#include <frameobject.h>

#include <array>
#include <cstdarg>
#include <cstddef>
#include <utility>

namespace orvane {

namespace {

// Line numbers of the traceback entries that the binder adds; the bodies use
// their own, from 4 up.
constexpr Line kLineCount = Line::binder<1>();
constexpr Line kLineKeyword = Line::binder<2>();
constexpr Line kLineTruth = Line::binder<3>();
constexpr Line kLineRecursion = Line::recursion();

}  // namespace

void raise_formatted(PyObject *type, const char *format, ...) {
    PyErr_Clear();
    std::va_list args;
    va_start(args, format);
    Ref message = Ref::steal(PyUnicode_FromFormatV(format, args));
    va_end(args);
    if (message) PyErr_SetObject(type, message.get());
}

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

enum class Bound { ok, error_with_entry, error_without_entry };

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

}  // namespace

constexpr std::array<vectorcallfunc, kFunctionCount> kEntries =
    entries(std::make_integer_sequence<int, kFunctionCount>());

PyObject *enter_rename_with_map(PyObject *self, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    return vectorcall<static_cast<int>(Fn::rename_with_map)>(self, args, nargsf, kwnames);
}
const vectorcallfunc kRenameWithMapEntry = kEntries[static_cast<int>(Fn::rename_with_map)];

}  // namespace orvane
