// The renaming functions (frame labels through name maps) and the field-name translation.
#include "state.hpp"

namespace orvane {

namespace {

// Lines of the traceback entries, one per step of the bodies below.
enum Line : int {
    kRenameCall = 10,
    kVendorLookupRename = 11,
    kVendorLookupTable = 12,
    kVendorCall = 13,
    kPxLookupTable = 14,
    kPxCopy = 15,
    kPxUpdate = 16,
    kPxLookupRename = 17,
    kPxCall = 18,
    kMapStart = 20,
    kMapIterate = 21,
    kMapContains = 22,
    kMapFetch = 23,
    kMapRefuse = 24,
};

// Calls `callee(df, mapping)` with two positional arguments and no keywords.
// Runs arbitrary Python code.
Ref call_with_frame_and_map(const Ref &callee, Borrowed df, PyObject *mapping) {
    PyObject *args[3] = {nullptr, df.get(), mapping};
    return Ref::steal(PyObject_Vectorcall(callee.get(), args + 1, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

}  // namespace

// df.rename(columns=mapping), or df.rename(index=mapping).
Ref rename_with_map_body(Call &call) {
    call.line = kRenameCall;
    PyObject *args[2] = {call.arg[0].get(), call.arg[1].get()};
    return Ref::steal(PyObject_VectorcallMethod(str(S::rename), args, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                                kwnames(call.columns ? Kw::columns : Kw::index)));
}

// rename_with_map(df, VENDOR_BAR_TO_PX), both names looked up now.
Ref rename_vendor_bars_to_px_body(Call &call) {
    call.line = kVendorLookupRename;
    Ref rename = lookup_global(call, S::rename_with_map);
    if (!rename) return Ref();
    call.line = kVendorLookupTable;
    Ref table = lookup_global(call, S::VENDOR_BAR_TO_PX);
    if (!table) return Ref();
    call.line = kVendorCall;
    return call_with_frame_and_map(rename, call.arg[0], table.get());
}

// rename_with_map(df, mapping) with mapping = dict(PX_TO_OHLCV), updated by `extra`.
Ref px_to_ohlcv_columns_body(Call &call) {
    call.line = kPxLookupTable;
    Ref table = lookup_global(call, S::PX_TO_OHLCV);
    if (!table) return Ref();
    call.line = kPxCopy;
    PyObject *dict_args[2] = {nullptr, table.get()};
    Ref mapping = Ref::steal(PyObject_Vectorcall(reinterpret_cast<PyObject *>(&PyDict_Type), dict_args + 1,
                                                 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    if (!mapping) return Ref();
    // `extra` is None or exactly a dict (checked by the binder), so its truth
    // is its size and dict.update with one exact dict is a merge.
    PyObject *extra = call.arg[1].get();
    if (extra != Py_None && PyDict_GET_SIZE(extra) > 0) {
        call.line = kPxUpdate;
        if (PyDict_Update(mapping.get(), extra) < 0) return Ref();  // hashing and == may run Python code
    }
    call.line = kPxLookupRename;
    Ref rename = lookup_global(call, S::rename_with_map);
    if (!rename) return Ref();
    call.line = kPxCall;
    return call_with_frame_and_map(rename, call.arg[0], mapping.get());
}

namespace {

// KeyError for a key that went missing between the membership test and the
// fetch; a tuple key is wrapped so that it stays one argument.
void set_key_error(PyObject *key) {
    Ref arg = PyTuple_Check(key) ? Ref::steal(PyTuple_Pack(1, key)) : Ref::take(Borrowed(key));
    if (arg) PyErr_SetObject(PyExc_KeyError, arg.get());
}

// The ValueError naming the first refused item and the sorted keys.
// Formatting the item and sorting the keys run Python code.
void refuse(PyObject *item, PyObject *mapping) {
    Ref field = Ref::steal(PyObject_Format(item, str(S::empty)));
    if (!field) return;
    Ref keys = Ref::steal(PyDict_Keys(mapping));
    if (!keys || PyList_Sort(keys.get()) < 0) return;
    Ref allowed = Ref::steal(PyObject_Format(keys.get(), str(S::empty)));
    if (!allowed) return;
    Ref message = Ref::steal(PyUnicode_FromFormat("%U%U%U%U", str(S::refusal_head), field.get(),
                                                  str(S::refusal_middle), allowed.get()));
    if (!message) return;
    Ref error = Ref::steal(PyObject_CallOneArg(PyExc_ValueError, message.get()));
    if (error) PyErr_SetObject(PyExc_ValueError, error.get());
}

// One item: the membership test, then the fetch; appends the stored object.
// 0 on success, -1 with an exception set. Hashing and == run Python code.
int translate_one(Call &call, PyObject *item, PyObject *mapping, PyObject *out) {
    call.line = kMapContains;
    const int known = PyDict_Contains(mapping, item);
    if (known < 0) return -1;
    if (!known) {
        call.line = kMapRefuse;
        refuse(item, mapping);
        return -1;
    }
    call.line = kMapFetch;
    PyObject *value = PyDict_GetItemWithError(mapping, item);
    if (!value) {
        if (!PyErr_Occurred()) set_key_error(item);
        return -1;
    }
    return PyList_Append(out, value);
}

}  // namespace

// [mapping[f] for f in flds], refusing the first f that is not a key.
Ref map_px_fields_to_vendor_body(Call &call) {
    PyObject *flds = call.arg[0].get();
    PyObject *mapping = call.arg[1].get();
    call.line = kMapStart;
    Ref out = Ref::steal(PyList_New(0));
    if (!out) return Ref();

    // Exact lists and tuples are walked by index, as their iterators would:
    // the list's length is read again before every item, since the items'
    // hashing and comparison may change it.
    if (PyList_CheckExact(flds) || PyTuple_CheckExact(flds)) {
        const bool list = PyList_CheckExact(flds);
        for (Py_ssize_t i = 0; i < (list ? PyList_GET_SIZE(flds) : PyTuple_GET_SIZE(flds)); ++i) {
            Ref item = Ref::take(Borrowed(list ? PyList_GET_ITEM(flds, i) : PyTuple_GET_ITEM(flds, i)));
            if (translate_one(call, item.get(), mapping, out.get()) < 0) return Ref();
        }
        return out;
    }

    call.line = kMapIterate;
    Ref iterator = Ref::steal(PyObject_GetIter(flds));
    if (!iterator) return Ref();
    for (;;) {
        call.line = kMapIterate;
        Ref item = Ref::steal(PyIter_Next(iterator.get()));  // may run Python code
        if (!item) break;
        if (translate_one(call, item.get(), mapping, out.get()) < 0) return Ref();
    }
    if (PyErr_Occurred()) return Ref();
    return out;
}

}  // namespace orvane
