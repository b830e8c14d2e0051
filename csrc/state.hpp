// Process-wide module state, the constant strings and the parameter table of the five functions.
#pragma once

#include "changes.hpp"
#include "compat.hpp"
#include "strings.hpp"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <tuple>

namespace orvane {

// ---------------------------------------------------------------------------
// The parameter table: one row per function, in the order in which
// initialisation creates them.
//
//   FUNCTION(name, return annotation, locals, summary, parameters...)
//     locals   the body's local names that __code__ reports after the
//              parameters, separated by blanks;
//     summary  the docstring after its first line, the signature, which is
//              made from the row.
//   PARAM(name, kind, when missing, check, annotation)
//     kind          positional (positional-or-keyword) or keyword_only;
//     when missing  required, or the default: none, true_ or false_;
//     check         what the binder does once every parameter is bound (Check);
//     annotation    the annotation text, or nullptr for none.
//
// Everything else the module knows of a function is made from its row: the
// declaration of its body (one parameter per PARAM, of the same name), its
// vectorcall entry and traceback names, the counts of the count error, the
// defaults, the order of the checks and all that introspection reads. The
// binder applies these defaults and checks; what a function object reports
// never feeds back into binding.
#define ORVANE_FUNCTIONS(FUNCTION, PARAM)                                                               \
    FUNCTION(rename_with_map, "pd.DataFrame", "",                                                       \
             "Rename columns (default) or index labels using ``mapping``.",                             \
             PARAM(df, positional, required, none, "pd.DataFrame")                                      \
             PARAM(mapping, positional, required, exact_dict, "Dict[str, str]")                         \
             PARAM(columns, keyword_only, true_, truth, "bool"))                                        \
    FUNCTION(rename_vendor_bars_to_px, "pd.DataFrame", "",                                              \
             "Rename open/high/low/close/volume(/num_*) columns to PX_* / NUM_TRDS.",                   \
             PARAM(df, positional, required, none, "pd.DataFrame"))                                     \
    FUNCTION(map_px_fields_to_vendor, "list", "out f",                                                  \
             "Translate requested PX_* fields to vendor names; raise on unknown.",                      \
             PARAM(flds, positional, required, none, nullptr)                                           \
             PARAM(mapping, positional, required, exact_dict, "Dict[str, str]"))                        \
    FUNCTION(coerce_historical_ohlcv, "pd.DataFrame", "resolved_freq index_semantics",                  \
             "Normalize daily index when applicable and attach ``orvane_meta``.\n\n"                    \
             "Callers must already have MultiIndex ``(FLDS, DATE|DATETIME)`` \xc3\x97 ``ID``.",         \
             PARAM(df, positional, required, none, "pd.DataFrame")                                      \
             PARAM(freq, keyword_only, none, exact_str_or_none, "Optional[str]")                        \
             PARAM(output_tz, keyword_only, none, exact_str_or_none, "Optional[str]")                   \
             PARAM(exchange_tz, keyword_only, none, none, "Optional[Union[str, Dict[str, str]]]")       \
             PARAM(frame_schema, keyword_only, none, exact_str_or_none, "Optional[str]"))               \
    FUNCTION(px_to_ohlcv_columns, "pd.DataFrame", "mapping",                                            \
             "Rename PX_* columns to open/high/low/close/volume.",                                      \
             PARAM(df, positional, required, none, "pd.DataFrame")                                      \
             PARAM(extra, positional, none, exact_dict_or_none, "Optional[Dict[str, str]]"))            \
    ORVANE_TEST_ROWS(FUNCTION, PARAM)

#ifdef ORVANE_TEST_FUNCTIONS
// Test builds only: a function that hands back what it was bound to, with
// the kinds of parameter the five do not have (a required keyword-only one,
// a False default, a positional truth value and a second one).
#define ORVANE_TEST_ROWS(FUNCTION, PARAM)                                                               \
    FUNCTION(binding_probe, "tuple", "", "Hand back the bound arguments.",                              \
             PARAM(first, positional, required, none, nullptr)                                          \
             PARAM(second, positional, true_, truth, "bool")                                            \
             PARAM(need, keyword_only, required, exact_dict, "dict")                                    \
             PARAM(flag, keyword_only, false_, truth, nullptr))
#else
#define ORVANE_TEST_ROWS(FUNCTION, PARAM)
#endif

// For the expansions of the table that use only the rows' first columns.
#define ORVANE_UNUSED(...)

enum class Kind : std::uint8_t { positional, keyword_only };

enum class Default : std::uint8_t { required, none, true_, false_ };

// What the binder does with a parameter once every parameter is bound. The
// truth values are taken first, then the exact-type checks are made, each in
// parameter order; the first failure ends the call.
enum class Check : std::uint8_t {
    none,
    exact_dict,          // exactly a dict
    exact_dict_or_none,  // exactly a dict, or None
    exact_str_or_none,   // exactly a str, or None
    truth,               // reduced to a truth value: the body receives a bool
};

struct Param {
    const char *name;  // also the keyword name callers use
    Kind kind;
    Default when_missing;
    Check check;
    const char *annotation;  // null for none

    constexpr bool required() const { return when_missing == Default::required; }
};

// Each function's parameters, in order.
namespace params {
#define ORVANE_PARAM_ROW(name, kind, when_missing, check, annotation) \
    Param{#name, Kind::kind, Default::when_missing, Check::check, annotation},
#define ORVANE_PARAM_ARRAY(name, returns, locals, summary, parameters) inline constexpr Param name[] = {parameters};
ORVANE_FUNCTIONS(ORVANE_PARAM_ARRAY, ORVANE_PARAM_ROW)
#undef ORVANE_PARAM_ARRAY
#undef ORVANE_PARAM_ROW
}  // namespace params

#define ORVANE_PARAM_COUNT(name, returns, locals, summary, parameters) static_cast<int>(std::size(params::name)),
inline constexpr int kMaxParams = std::max({ORVANE_FUNCTIONS(ORVANE_PARAM_COUNT, ORVANE_UNUSED)});
#undef ORVANE_PARAM_COUNT

enum class Fn : int {
#define ORVANE_FUNCTION_ID(name, returns, locals, summary, parameters) name,
    ORVANE_FUNCTIONS(ORVANE_FUNCTION_ID, ORVANE_UNUSED)
#undef ORVANE_FUNCTION_ID
        count_
};
constexpr int kFunctionCount = static_cast<int>(Fn::count_);

// A row of the table with what the binder derives from it.
struct FunctionDef {
    Fn id;
    const char *name;
    const char *returns;  // the return annotation, null for none
    const char *locals;
    const char *summary;
    const Param *params;
    int count;       // all parameters
    int positional;  // positional-or-keyword parameters (P), which come first
    int required;    // of those, required (R), which come first
    bool required_keyword_only = false;  // some keyword-only parameter is required
    int check_order[kMaxParams] = {};    // parameter indexes, in the order they are checked
    int check_count = 0;

    template <std::size_t N>
    constexpr FunctionDef(Fn id, const char *name, const char *returns, const char *locals, const char *summary,
                          const Param (&row)[N])
        : id(id), name(name), returns(returns), locals(locals), summary(summary), params(row),
          count(static_cast<int>(N)), positional(0), required(0) {
        for (const Param &param : row) {
            if (param.kind == Kind::positional) {
                ++positional;
                if (param.required()) ++required;
            } else if (param.required()) {
                required_keyword_only = true;
            }
        }
        for (int i = 0; i < count; ++i)
            if (params[i].check == Check::truth) check_order[check_count++] = i;
        for (int i = 0; i < count; ++i)
            if (params[i].check != Check::truth && params[i].check != Check::none) check_order[check_count++] = i;
    }
};

inline constexpr FunctionDef kFunctions[kFunctionCount] = {
#define ORVANE_FUNCTION_DEF(name, returns, locals, summary, parameters) \
    {Fn::name, #name, returns, locals, summary, params::name},
    ORVANE_FUNCTIONS(ORVANE_FUNCTION_DEF, ORVANE_UNUSED)
#undef ORVANE_FUNCTION_DEF
};

namespace table_checks {

constexpr bool same_text(const char *a, const char *b) {
    while (*a && *a == *b) ++a, ++b;
    return *a == *b;
}

constexpr int length(const char *text) {
    int n = 0;
    while (text[n]) ++n;
    return n;
}

// What the binder relies on: positional-or-keyword parameters first, the
// required ones among them first; names unique; defaults that pass their
// own parameter's check.
constexpr bool well_formed(const FunctionDef &def) {
    for (int i = 0; i < def.count; ++i) {
        const Param &param = def.params[i];
        if ((i < def.positional) != (param.kind == Kind::positional)) return false;
        if (i < def.positional && (i < def.required) != param.required()) return false;
        for (int j = 0; j < i; ++j)
            if (same_text(def.params[j].name, param.name)) return false;
        const bool flag = param.when_missing == Default::true_ || param.when_missing == Default::false_;
        switch (param.check) {
        case Check::exact_dict:
            if (!param.required()) return false;
            break;
        case Check::exact_dict_or_none:
        case Check::exact_str_or_none:
            if (flag) return false;
            break;
        case Check::none:
        case Check::truth:
            break;
        }
    }
    return def.count > 0 && length(def.name) <= 200;
}

constexpr bool rows_in_order() {
    for (int i = 0; i < kFunctionCount; ++i)
        if (static_cast<int>(kFunctions[i].id) != i) return false;
    return true;
}

constexpr bool all_well_formed() {
    for (const FunctionDef &def : kFunctions)
        if (!well_formed(def)) return false;
    return true;
}

}  // namespace table_checks

static_assert(table_checks::rows_in_order(), "each row of kFunctions must sit at the position of its Fn id");
static_assert(table_checks::all_well_formed(),
              "a row of kFunctions breaks the binder's rules: positional parameters first, required ones first "
              "among them, unique names, defaults that pass their own check");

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
