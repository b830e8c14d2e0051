// The function type: its slots and attributes, the code objects, docstrings, annotations and defaults of the five.
#include "compat.hpp"
#include "frame.hpp"
#include "refs.hpp"
#include "state.hpp"
#include "strings.hpp"
#include "table.hpp"

#include <cstddef>
#include <string_view>

namespace orvane {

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
// Code objects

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

}  // namespace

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

Ref make_function_type() {
    Ref type = Ref::steal(PyType_FromSpec(&function_spec));
    // 3.11 returns null without an exception when it cannot allocate the
    // copy of the type's name; the import must still fail with one.
    if (!type && !PyErr_Occurred()) PyErr_NoMemory();
    return type;
}

// ---------------------------------------------------------------------------
// The functions

namespace {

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

}  // namespace

Ref make_function(int i, PyObject *globals) {
    const FunctionDef &def = kFunctions[i];
    ModuleState &st = g_state;
    Ref doc = make_doc(def);
    if (!doc) return Ref();
    Ref self = Ref::steal(st.function_type->tp_alloc(st.function_type, 0));
    if (!self) return Ref();
    Function *f = as_function(self.get());
    f->vectorcall = kEntries[i];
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

}  // namespace orvane
