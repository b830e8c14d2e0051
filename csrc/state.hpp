// Process-wide module state, the constant strings and the parameter tables of the five functions.
#pragma once

#include "refs.hpp"

#include <cstdint>

namespace orvane {

// Every constant string of the module, built (interned) once by the execute step.
// X(id, text): `id` names it in the code, `text` is its UTF-8 content.
#define ORVANE_STRINGS(X)                                                                  \
    /* parameter names, which are also the keyword names callers use */                   \
    X(df, "df")                                                                            \
    X(mapping, "mapping")                                                                  \
    X(columns, "columns")                                                                  \
    X(flds, "flds")                                                                        \
    X(freq, "freq")                                                                        \
    X(output_tz, "output_tz")                                                              \
    X(exchange_tz, "exchange_tz")                                                          \
    X(frame_schema, "frame_schema")                                                        \
    X(extra, "extra")                                                                      \
    /* locals reported by the code objects */                                              \
    X(out, "out")                                                                          \
    X(f, "f")                                                                              \
    X(resolved_freq, "resolved_freq")                                                      \
    X(index_semantics, "index_semantics")                                                  \
    /* function names */                                                                   \
    X(rename_with_map, "rename_with_map")                                                  \
    X(rename_vendor_bars_to_px, "rename_vendor_bars_to_px")                                \
    X(map_px_fields_to_vendor, "map_px_fields_to_vendor")                                  \
    X(coerce_historical_ohlcv, "coerce_historical_ohlcv")                                  \
    X(px_to_ohlcv_columns, "px_to_ohlcv_columns")                                          \
    /* names looked up in the namespace or imported */                                     \
    X(VENDOR_BAR_TO_PX, "VENDOR_BAR_TO_PX")                                                \
    X(PX_TO_OHLCV, "PX_TO_OHLCV")                                                          \
    X(is_intraday_freq, "is_intraday_freq")                                                \
    X(normalize_daily_index, "normalize_daily_index")                                      \
    X(attach_orvane_meta, "attach_orvane_meta")                                            \
    X(Dict, "Dict")                                                                        \
    X(Optional, "Optional")                                                                \
    X(Union, "Union")                                                                      \
    X(typing, "typing")                                                                    \
    X(pandas, "pandas")                                                                    \
    X(pd, "pd")                                                                            \
    X(time_utils_module, "orvane_data._time_utils")                                        \
    X(fields_module, "orvane_data.fields")                                                 \
    X(module_name, "orvane_data.coerce")                                                   \
    X(dunder_test, "__test__")                                                             \
    X(dunder_name, "__name__")                                                             \
    /* attributes and keywords used by the bodies */                                       \
    X(rename, "rename")                                                                    \
    X(index, "index")                                                                      \
    X(names, "names")                                                                      \
    X(upper, "upper")                                                                      \
    X(date_level, "date_level")                                                            \
    X(freq_1D, "1D")                                                                       \
    X(freq_D, "D")                                                                         \
    X(DATE, "DATE")                                                                        \
    X(calendar_date, "calendar_date")                                                      \
    X(timestamp, "timestamp")                                                              \
    X(empty, "")                                                                           \
    X(refusal_head, "Unsupported field `")                                                 \
    X(refusal_middle, "`. Allowed: ")                                                      \
    X(subclass_note,                                                                       \
      "orvane_data.coerce checks argument types more strictly than PEP 484 and "           \
      "does not accept subclasses of built-in types")                                      \
    /* annotation texts */                                                                 \
    X(ann_return, "return")                                                                \
    X(ann_frame, "pd.DataFrame")                                                           \
    X(ann_name_map, "Dict[str, str]")                                                      \
    X(ann_bool, "bool")                                                                    \
    X(ann_list, "list")                                                                    \
    X(ann_opt_str, "Optional[str]")                                                        \
    X(ann_exchange_tz, "Optional[Union[str, Dict[str, str]]]")                             \
    X(ann_opt_name_map, "Optional[Dict[str, str]]")                                        \
    /* keywords of code.replace(), used to shape the code objects */                       \
    X(co_argcount, "co_argcount")                                                          \
    X(co_posonlyargcount, "co_posonlyargcount")                                            \
    X(co_kwonlyargcount, "co_kwonlyargcount")                                              \
    X(co_nlocals, "co_nlocals")                                                            \
    X(co_flags, "co_flags")                                                                \
    X(co_varnames, "co_varnames")                                                          \
    X(co_name, "co_name")                                                                  \
    X(co_qualname, "co_qualname")                                                          \
    X(co_firstlineno, "co_firstlineno")                                                    \
    X(replace, "replace")                                                                  \
    /* docstrings */                                                                       \
    X(doc_rename_with_map,                                                                 \
      "rename_with_map(df: pd.DataFrame, dict mapping: Dict[str, str], *, bool columns: "  \
      "bool = True) -> pd.DataFrame\n\n"                                                   \
      "Rename columns (default) or index labels using ``mapping``.")                       \
    X(doc_rename_vendor_bars_to_px,                                                        \
      "rename_vendor_bars_to_px(df: pd.DataFrame) -> pd.DataFrame\n\n"                     \
      "Rename open/high/low/close/volume(/num_*) columns to PX_* / NUM_TRDS.")             \
    X(doc_map_px_fields_to_vendor,                                                         \
      "map_px_fields_to_vendor(flds, dict mapping: Dict[str, str]) -> list\n\n"            \
      "Translate requested PX_* fields to vendor names; raise on unknown.")                \
    X(doc_coerce_historical_ohlcv,                                                         \
      "coerce_historical_ohlcv(df: pd.DataFrame, *, str freq: Optional[str] = None, "      \
      "str output_tz: Optional[str] = None, exchange_tz: Optional[Union[str, Dict[str, "   \
      "str]]] = None, str frame_schema: Optional[str] = None) -> pd.DataFrame\n\n"         \
      "Normalize daily index when applicable and attach ``orvane_meta``.\n\n"              \
      "Callers must already have MultiIndex ``(FLDS, DATE|DATETIME)`` \xc3\x97 ``ID``.")   \
    X(doc_px_to_ohlcv_columns,                                                             \
      "px_to_ohlcv_columns(df: pd.DataFrame, dict extra: Optional[Dict[str, str]] = "      \
      "None) -> pd.DataFrame\n\n"                                                          \
      "Rename PX_* columns to open/high/low/close/volume.")

enum class S : int {
#define ORVANE_STRING_ID(id, text) id,
    ORVANE_STRINGS(ORVANE_STRING_ID)
#undef ORVANE_STRING_ID
        count_
};
constexpr int kStringCount = static_cast<int>(S::count_);

// The five functions, in the order in which initialisation creates them.
enum class Fn : int {
    rename_with_map,
    rename_vendor_bars_to_px,
    map_px_fields_to_vendor,
    coerce_historical_ohlcv,
    px_to_ohlcv_columns,
    count_
};
constexpr int kFunctionCount = static_cast<int>(Fn::count_);
// Traceback entries: one per function, then initialisation.
constexpr int kInitEntry = kFunctionCount;
constexpr int kEntryCount = kFunctionCount + 1;
// An entry's line number tells the failing step apart: 1 to 3 for the
// binder, from 4 on for the steps of a body or of initialisation, and the
// last one for a call refused at the recursion limit.
constexpr int kMaxLine = 14;

constexpr int kMaxParams = 5;

// A call in progress: the bound arguments (borrowed from the caller's argument
// array, which outlives the call), and the step reached, which the traceback
// entry reports as its line number when the call fails.
struct Call {
    PyObject *globals = nullptr;  // the function's namespace, where its names are looked up
    Borrowed arg[kMaxParams];
    bool columns = true;  // rename_with_map: `columns` reduced to a truth value
    int line = 0;
};

// A body receives the bound arguments; it returns a new reference, or null
// with an exception set (and `call.line` naming the step that failed).
using Body = Ref (*)(Call &call);

Ref rename_with_map_body(Call &call);
Ref rename_vendor_bars_to_px_body(Call &call);
Ref map_px_fields_to_vendor_body(Call &call);
Ref coerce_historical_ohlcv_body(Call &call);
Ref px_to_ohlcv_columns_body(Call &call);

// What the binder does with a parameter once every parameter is bound.
enum class Check : std::uint8_t {
    none,
    exact_dict,          // exactly a dict
    exact_dict_or_none,  // exactly a dict, or None
    exact_str_or_none,   // exactly a str, or None
    truth,               // reduced to a truth value (Call::columns)
};

enum class Default : std::uint8_t { required, none, true_ };

struct Param {
    S name;
    const char *text;  // the same name, for messages
    Default when_missing;
    Check check;
    S annotation;  // S::count_ for none
};

struct FunctionDef {
    Fn id;
    S name;
    const char *text;  // the function's name, for messages
    int positional;    // positional-or-keyword parameters (P)
    int required;      // of those, required (R)
    int count;         // all parameters
    Param params[kMaxParams];
    int check_order[kMaxParams];  // parameter indexes, in the order they are checked
    int check_count;
    S locals[2];  // the body's local names reported by __code__, S::count_ when unused
    S doc;
    S return_annotation;
    Body body;
};

constexpr S kNoString = S::count_;

// The parameter table. The binder applies these defaults and checks; what a
// function object reports for introspection never feeds back into binding.
inline constexpr FunctionDef kFunctions[kFunctionCount] = {
    {Fn::rename_with_map, S::rename_with_map, "rename_with_map", 2, 2, 3,
     {{S::df, "df", Default::required, Check::none, S::ann_frame},
      {S::mapping, "mapping", Default::required, Check::exact_dict, S::ann_name_map},
      {S::columns, "columns", Default::true_, Check::truth, S::ann_bool}},
     {2, 1}, 2,
     {kNoString, kNoString}, S::doc_rename_with_map, S::ann_frame, rename_with_map_body},
    {Fn::rename_vendor_bars_to_px, S::rename_vendor_bars_to_px, "rename_vendor_bars_to_px", 1, 1, 1,
     {{S::df, "df", Default::required, Check::none, S::ann_frame}},
     {}, 0,
     {kNoString, kNoString}, S::doc_rename_vendor_bars_to_px, S::ann_frame,
     rename_vendor_bars_to_px_body},
    {Fn::map_px_fields_to_vendor, S::map_px_fields_to_vendor, "map_px_fields_to_vendor", 2, 2, 2,
     {{S::flds, "flds", Default::required, Check::none, kNoString},
      {S::mapping, "mapping", Default::required, Check::exact_dict, S::ann_name_map}},
     {1}, 1,
     {S::out, S::f}, S::doc_map_px_fields_to_vendor, S::ann_list, map_px_fields_to_vendor_body},
    {Fn::coerce_historical_ohlcv, S::coerce_historical_ohlcv, "coerce_historical_ohlcv", 1, 1, 5,
     {{S::df, "df", Default::required, Check::none, S::ann_frame},
      {S::freq, "freq", Default::none, Check::exact_str_or_none, S::ann_opt_str},
      {S::output_tz, "output_tz", Default::none, Check::exact_str_or_none, S::ann_opt_str},
      {S::exchange_tz, "exchange_tz", Default::none, Check::none, S::ann_exchange_tz},
      {S::frame_schema, "frame_schema", Default::none, Check::exact_str_or_none, S::ann_opt_str}},
     {1, 2, 4}, 3,
     {S::resolved_freq, S::index_semantics}, S::doc_coerce_historical_ohlcv, S::ann_frame,
     coerce_historical_ohlcv_body},
    {Fn::px_to_ohlcv_columns, S::px_to_ohlcv_columns, "px_to_ohlcv_columns", 2, 1, 2,
     {{S::df, "df", Default::required, Check::none, S::ann_frame},
      {S::extra, "extra", Default::none, Check::exact_dict_or_none, S::ann_opt_name_map}},
     {1}, 1,
     {S::mapping, kNoString}, S::doc_px_to_ohlcv_columns, S::ann_frame, px_to_ohlcv_columns_body},
};

// The keyword-name tuples of the calls that the bodies make, built once.
enum class Kw : int { columns, index, date_level, attach_orvane_meta, co_firstlineno, count_ };
constexpr int kKwCount = static_cast<int>(Kw::count_);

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
    PyObject *entry_code[kEntryCount][kMaxLine + 1] = {};  // traceback entries' code, by line
    PyObject *code[kFunctionCount] = {};        // the functions' __code__
    PyObject *px_defaults = nullptr;            // (None,)
    PyTypeObject *function_type = nullptr;
};

ModuleState &state() noexcept;

inline PyObject *str(S id) noexcept { return state().strings[static_cast<int>(id)]; }
inline PyObject *kwnames(Kw id) noexcept { return state().kwnames[static_cast<int>(id)]; }

// Looks a name up as a body does: the module namespace, then builtins, else NameError.
Ref lookup_global(const Call &call, S name);

// Adds the traceback entry of a function (or of initialisation) to the pending exception.
void add_traceback_entry(int entry, int line, PyObject *globals);

}  // namespace orvane
