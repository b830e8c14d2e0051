// The module's start-up: its definition, the constants, the imports and the steps of initialisation.
#include "call.hpp"
#include "changes.hpp"
#include "compat.hpp"
#include "frame.hpp"
#include "refs.hpp"
#include "state.hpp"
#include "strings.hpp"
#include "table.hpp"

#include <cstdint>
#include <cstdio>
#include <initializer_list>

#ifndef ORVANE_BUILT_FOR_MAJOR
#define ORVANE_BUILT_FOR_MAJOR PY_MAJOR_VERSION
#endif
#ifndef ORVANE_BUILT_FOR_MINOR
#define ORVANE_BUILT_FOR_MINOR PY_MINOR_VERSION
#endif

namespace orvane {

ModuleState g_state;

namespace {

const char *const kStringTexts[kStringCount] = {
#define ORVANE_STRING_TEXT(id, text) text,
    ORVANE_STRINGS(ORVANE_STRING_TEXT)
#undef ORVANE_STRING_TEXT
};

// The traceback name of initialisation; a function's is this module's name, a dot and its own.
const char kInitEntryName[] = "init orvane_data.coerce";
const char kEntryPrefix[] = "orvane_data.coerce.";

// Lines of the initialisation entry: one per step.
constexpr Line kLineInitModules = Line::step<5>();
constexpr Line kLineInitCode = Line::step<6>();
constexpr Line kLineInitImport = Line::step<7>();
constexpr Line kLineInitFunctions = Line::step<8>();
constexpr Line kLineInitTest = Line::step<9>();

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
        Ref type = make_function_type();
        if (!type) return -1;
        st.function_type = reinterpret_cast<PyTypeObject *>(type.release());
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
