// The module's state, one per process, and its accessors.
#pragma once

#include "call.hpp"
#include "changes.hpp"
#include "strings.hpp"
#include "table.hpp"

#include <cstdint>

namespace orvane {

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

}  // namespace orvane
