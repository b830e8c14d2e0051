// Process-wide module state, the constant strings and the parameter table of the five functions.
#pragma once

#include "changes.hpp"
#include "compat.hpp"
#include "strings.hpp"
#include "table.hpp"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <tuple>

namespace orvane {

// Traceback entries: one per function, then initialisation.
constexpr int kInitEntry = kFunctionCount;
constexpr int kEntryCount = kFunctionCount + 1;

// An entry's line number tells the failing step apart: 1 to 3 for the
// binder, from 4 on for the steps of a body or of initialisation, and the
// last one for a call refused at the recursion limit.
constexpr int kFirstStepLine = 4;
constexpr int kMaxLine = 14;
constexpr int kRecursionLine = kMaxLine;

// A traceback entry's line. Each range has its own constructor, checked at
// compile time, and there is no other way to make one: an entry can never ask
// for a code object that was not built, and a step can never take the
// binder's lines or the recursion refusal's.
class Line {
public:
    // The binder's own: the count, the keywords, a truth value.
    template <int N>
    static constexpr Line binder() noexcept {
        static_assert(N >= 1 && N < kFirstStepLine, "the binder's lines are 1 to 3");
        return Line(N);
    }
    // A step of a body or of initialisation.
    template <int N>
    static constexpr Line step() noexcept {
        static_assert(N >= kFirstStepLine && N < kRecursionLine,
                      "a step's line lies between the binder's and the recursion refusal's");
        return Line(N);
    }
    // A call refused at the recursion limit, before anything is bound.
    static constexpr Line recursion() noexcept { return Line(kRecursionLine); }

    constexpr int number() const noexcept { return number_; }

private:
    constexpr explicit Line(int number) noexcept : number_(number) {}
    int number_;
};

// A call in progress: the function's namespace and the step reached, which
// the traceback entry reports as its line number when the call fails.
struct Call {
    PyObject *globals = nullptr;  // where the body's names are looked up
    Line line = Line::binder<1>();
};

// What a body receives for a parameter: the bound object, borrowed from the
// caller's argument array (which outlives the call), or for a parameter
// reduced to a truth value, that value.
template <Check C>
struct ArgOf {
    using type = Borrowed;
};
template <>
struct ArgOf<Check::truth> {
    using type = bool;
};
template <Check C>
using Arg = typename ArgOf<C>::type;

// The bodies, one per row, named after the function: each returns a new
// reference, or null with an exception set (and `call.line` naming the step
// that failed).
#define ORVANE_BODY_PARAM(name, kind, when_missing, check, annotation) , Arg<Check::check> name
#define ORVANE_BODY_DECLARATION(name, returns, locals, summary, parameters) Ref name##_body(Call &call parameters);
ORVANE_FUNCTIONS(ORVANE_BODY_DECLARATION, ORVANE_BODY_PARAM)
#undef ORVANE_BODY_DECLARATION
#undef ORVANE_BODY_PARAM

// The bodies in the order of the rows, for the binder's entries.
inline constexpr std::tuple kBodies{
#define ORVANE_BODY_ADDRESS(name, returns, locals, summary, parameters) &name##_body,
    ORVANE_FUNCTIONS(ORVANE_BODY_ADDRESS, ORVANE_UNUSED)
#undef ORVANE_BODY_ADDRESS
};

// ---------------------------------------------------------------------------
// State

// A module-level name as a body last found it: valid while the mark of the
// namespace and the builtins dict is unchanged, so that the value (borrowed
// from the dict that holds it) is still there.
struct Found {
    PyObject *value = nullptr;
    DictChanges::Mark mark{};
    bool in_builtins = false;  // found through the builtins module, not in the namespace
};

// The one state of the process. Its references live until the process ends:
// nothing here is ever released except the recorded module (and its namespace)
// of an initialisation that failed.
struct ModuleState {
    std::int64_t interpreter_id = -1;
    PyObject *module = nullptr;    // the recorded module
    PyObject *globals = nullptr;   // its namespace
    PyObject *builtins = nullptr;  // the interpreter's builtins module
    bool constants_ready = false;
    PyObject *strings[kStringCount] = {};
    PyObject *kwnames[kKwCount] = {};
    PyObject *function_names[kFunctionCount] = {};         // interned
    PyObject *param_names[kFunctionCount][kMaxParams] = {};  // interned: the binder tries identity first
    PyObject *entry_code[kEntryCount][kMaxLine + 1] = {};  // traceback entries' code, by line
    PyObject *code[kFunctionCount] = {};                   // the functions' __code__
    PyObject *defaults[kFunctionCount] = {};  // __defaults__, for the functions with optional positional parameters
    PyTypeObject *function_type = nullptr;
    // The cached lookups: on once an initialisation has succeeded (and the
    // two dicts can be followed); a slot per constant string, used for the
    // names the bodies look up. `changes` also keeps, for the last map that
    // map_px_fields_to_vendor checked, whether its keys are all exact str.
    bool lookups_cached = false;
    DictChanges changes;
    Found found[kStringCount] = {};
    // Whether both dicts hold exact str keys only, as of `plain_mark`: then
    // no lookup in them can run Python code, and skipping one changes nothing.
    bool plain_known = false;
    bool plain = false;
    DictChanges::Mark plain_mark{};
};

extern ModuleState g_state;  // defined in module.cpp
inline ModuleState &state() noexcept { return g_state; }

inline PyObject *str(S id) noexcept { return state().strings[static_cast<int>(id)]; }
inline PyObject *kwnames(Kw id) noexcept { return state().kwnames[static_cast<int>(id)]; }

// Looks a name up as a body does: the module namespace, then builtins, else
// NameError, each time from the dicts themselves (and remembers what it found).
Ref lookup_global_uncached(const Call &call, S name);

// The same, answered from what was found last while neither dict has changed
// since: rebinding, deleting or adding a name in either is seen by the next
// lookup. A value found through builtins is used again only while the
// builtins module is a plain module, whose attribute is then its dict's entry.
inline Ref lookup_global(const Call &call, S name) {
    const ModuleState &st = state();
    const Found &found = st.found[static_cast<int>(name)];
    if (found.value && call.globals == st.globals && found.mark == st.changes.mark() &&
        (!found.in_builtins || Py_IS_TYPE(st.builtins, &PyModule_Type)))
        return Ref::take(Borrowed(found.value));
    return lookup_global_uncached(call, name);
}

// Whether every key of `dict` is an exact str: a lookup of an exact str runs
// no Python code then (no key's own == or hash is called).
inline bool exact_str_keys(PyObject *dict) {
    Py_ssize_t at = 0;
    PyObject *key;
    while (PyDict_Next(dict, &at, &key, nullptr))
        if (!PyUnicode_CheckExact(key)) return false;
    return true;
}

// rename_with_map's vectorcall entry, by name for the bodies that call it,
// and the pointer its function objects hold.
PyObject *enter_rename_with_map(PyObject *self, PyObject *const *args, size_t nargsf, PyObject *kwnames);
extern const vectorcallfunc kRenameWithMapEntry;

// Adds the traceback entry of a function (or of initialisation) to the pending exception.
void add_traceback_entry(int entry, Line line, PyObject *globals);

}  // namespace orvane
