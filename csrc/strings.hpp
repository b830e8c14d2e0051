// The constant strings that the bodies and initialisation use, and the keyword-name tuples made of them.
#pragma once

namespace orvane {

// Every constant string the bodies and initialisation use besides those of the
// table, built (interned) once by the execute step.
// X(id, text): `id` names it in the code, `text` is its UTF-8 content.
#define ORVANE_STRINGS(X)                                                                  \
    /* keywords of the calls that the bodies make */                                       \
    X(columns, "columns")                                                                  \
    X(index, "index")                                                                      \
    X(date_level, "date_level")                                                            \
    X(freq, "freq")                                                                        \
    X(index_semantics, "index_semantics")                                                  \
    X(output_tz, "output_tz")                                                              \
    X(exchange_tz, "exchange_tz")                                                          \
    X(frame_schema, "frame_schema")                                                        \
    /* names looked up in the namespace or imported */                                     \
    X(rename_with_map, "rename_with_map")                                                  \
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
    /* attributes and values used by the bodies */                                         \
    X(rename, "rename")                                                                    \
    X(names, "names")                                                                      \
    X(upper, "upper")                                                                      \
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
    /* the key of the return annotation */                                                 \
    X(ann_return, "return")                                                                \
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
    X(replace, "replace")

// The enumerators number themselves from 0 in the order of the list above, and that number is the
// index str() uses into state().strings, as well as the slot index for the cached lookups in
// `found`. So columns is 0, index is 1 and date_level is 2. Moving an entry renumbers those after
// it, which is harmless as long as code uses the names and never a literal number. The enum is
// scoped because Kw repeats some of the same names: S::co_firstlineno and Kw::co_firstlineno are
// different numbers and index different arrays.
enum class S : int {
// Keeps the id and drops the text, so X(freq_1D, "1D") becomes `freq_1D,`. The trailing comma is
// needed, since it separates each entry from the next and the last one from count_. Two entries
// with the same id fail to compile, but two ids with the same text would pass unnoticed here.
#define ORVANE_STRING_ID(id, text) id,
    // Expanding the one list here keeps ids and texts from drifting apart: a new string needs only
    // a new X line, and its id follows from its place. The pieces of subclass_note have no comma
    // between them, so they reach the macro as a single argument.
    ORVANE_STRINGS(ORVANE_STRING_ID)
#undef ORVANE_STRING_ID
        count_
};
// As count_ comes last and no enumerator is given a value, it equals the number of entries: three
// entries would take 0 to 2 and leave count_ at 3. It sizes `strings` and `found` in ModuleState,
// so both grow with the list.
constexpr int kStringCount = static_cast<int>(S::count_);

// One past the last real id, so it equals no entry however long the list gets. It has no slot in
// `strings`: compare against it before calling str(), which checks no bounds and would read past
// the array.
constexpr S kNoString = S::count_;

// The keyword-name tuples of the calls that the bodies make, built once.
enum class Kw : int { columns, index, date_level, attach_orvane_meta, co_firstlineno, count_ };
// Comes to 5 and sizes state().kwnames, which kwnames() indexes. This list is written by hand, so
// a new enumerator must go before count_ to be counted.
constexpr int kKwCount = static_cast<int>(Kw::count_);

}  // namespace orvane
