// The parameter table of the functions: one row each, what the binder derives from it, and its checks.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>

namespace orvane {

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

}  // namespace orvane
