// The renaming functions (frame labels through name maps) and the field-name translation.
#include "bodies.hpp"
#include "call.hpp"
#include "changes.hpp"
#include "lookup.hpp"
#include "refs.hpp"
#include "state.hpp"
#include "strings.hpp"

namespace orvane {

namespace {

// Lines of the traceback entries, one per step of each body below (the
// binder's own errors take lines 1 to 3).
constexpr Line kRenameCall = Line::step<4>();
constexpr Line kVendorLookupRename = Line::step<4>();
constexpr Line kVendorLookupTable = Line::step<5>();
constexpr Line kVendorCall = Line::step<6>();
constexpr Line kPxLookupTable = Line::step<4>();
constexpr Line kPxCopy = Line::step<5>();
constexpr Line kPxUpdate = Line::step<6>();
constexpr Line kPxLookupRename = Line::step<7>();
constexpr Line kPxCall = Line::step<8>();
constexpr Line kMapStart = Line::step<4>();
constexpr Line kMapIterate = Line::step<5>();
constexpr Line kMapContains = Line::step<6>();
constexpr Line kMapFetch = Line::step<7>();
constexpr Line kMapRefuse = Line::step<8>();

// Calls `callee(df, mapping)` with two positional arguments and no keywords.
// Runs arbitrary Python code.
Ref call_with_frame_and_map(const Ref &callee, Borrowed df, PyObject *mapping) {
    PyObject *args[3] = {nullptr, df.get(), mapping};
    // One of this module's own functions (the usual case: rename_with_map) is
    // entered directly; its entry always returns a result or sets an error,
    // so the general call's result check has nothing to catch. A function
    // whose entry is not set (cleared by the collector) goes the general
    // way, which refuses it with TypeError. rename_with_map's own entry is
    // called by name rather than through the pointer, so that the build can
    // take it in here (an indirect call less, about 40 instructions).
    if (Py_IS_TYPE(callee.get(), state().function_type)) {
        vectorcallfunc entry = PyVectorcall_Function(callee.get());
        if (entry == kRenameWithMapEntry)
            return Ref::steal(enter_rename_with_map(callee.get(), args + 1, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
        if (entry)
            return Ref::steal(entry(callee.get(), args + 1, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    }
    return Ref::steal(PyObject_Vectorcall(callee.get(), args + 1, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

}  // namespace

// df.rename(columns=mapping), or df.rename(index=mapping).
Ref rename_with_map_body(Call &call, Borrowed df, Borrowed mapping, bool columns) {
    call.line = kRenameCall;
    PyObject *args[2] = {df.get(), mapping.get()};
    return Ref::steal(PyObject_VectorcallMethod(str(S::rename), args, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                                kwnames(columns ? Kw::columns : Kw::index)));
}

// rename_with_map(df, VENDOR_BAR_TO_PX), both names looked up now.
Ref rename_vendor_bars_to_px_body(Call &call, Borrowed df) {
    call.line = kVendorLookupRename;
    Ref rename = lookup_global(call, S::rename_with_map);
    if (!rename) return Ref();
    call.line = kVendorLookupTable;
    Ref table = lookup_global(call, S::VENDOR_BAR_TO_PX);
    if (!table) return Ref();
    call.line = kVendorCall;
    return call_with_frame_and_map(rename, df, table.get());
}

// rename_with_map(df, mapping) with mapping = dict(PX_TO_OHLCV), updated by `extra`.
Ref px_to_ohlcv_columns_body(Call &call, Borrowed df, Borrowed extra) {
    call.line = kPxLookupTable;
    Ref table = lookup_global(call, S::PX_TO_OHLCV);
    if (!table) return Ref();
    call.line = kPxCopy;
    // dict() of an exact dict is its copy (no Python code runs); anything
    // else the name may have been rebound to goes through dict() itself.
    Ref mapping;
    if (PyDict_CheckExact(table.get())) {
        mapping = Ref::steal(PyDict_Copy(table.get()));
    } else {
        PyObject *dict_args[2] = {nullptr, table.get()};
        mapping = Ref::steal(PyObject_Vectorcall(reinterpret_cast<PyObject *>(&PyDict_Type), dict_args + 1,
                                                 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    }
    if (!mapping) return Ref();
    // `extra` is None or exactly a dict (checked by the binder), so its truth
    // is its size and dict.update with one exact dict is a merge.
    if (extra.get() != Py_None && PyDict_GET_SIZE(extra.get()) > 0) {
        call.line = kPxUpdate;
        if (PyDict_Update(mapping.get(), extra.get()) < 0) return Ref();  // hashing and == may run Python code
    }
    call.line = kPxLookupRename;
    Ref rename = lookup_global(call, S::rename_with_map);
    if (!rename) return Ref();
    call.line = kPxCall;
    return call_with_frame_and_map(rename, df, mapping.get());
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

// One item: the membership test, then the fetch. Returns the stored object
// (borrowed from `mapping`), or null with an exception set. Hashing and ==
// may run Python code.
PyObject *translate_one(Call &call, PyObject *item, PyObject *mapping) {
    call.line = kMapContains;
    const int known = PyDict_Contains(mapping, item);
    if (known < 0) return nullptr;
    if (!known) {
        call.line = kMapRefuse;
        refuse(item, mapping);
        return nullptr;
    }
    call.line = kMapFetch;
    PyObject *value = PyDict_GetItemWithError(mapping, item);
    if (!value && !PyErr_Occurred()) set_key_error(item);
    return value;
}

// Exact lists and tuples are walked by index, as their iterators would walk
// them: a list's length is read again before every item, since the items'
// hashing and comparison may change it. The result is sized up front and
// kept away from the garbage collector until every slot is filled, as no
// Python code may see a slot that is still empty.
//
// While every key of the mapping is an exact str, so is each leading exact
// str item looked up without running Python code (its hash and the
// comparisons are str's own): nothing can change the mapping or the sequence
// meanwhile, so one lookup tells what the membership test and the fetch
// would, and the item needs no reference of its own. From the first item
// that is not an exact str, or not a key, each takes both steps.
Ref translate_sequence(Call &call, PyObject *flds, PyObject *mapping) {
    const bool list = PyList_CheckExact(flds);
    auto size = [list, flds] { return list ? PyList_GET_SIZE(flds) : PyTuple_GET_SIZE(flds); };
    Ref out = Ref::steal(PyList_New(size()));  // may collect garbage, and so run Python code
    if (!out) return Ref();
    PyObject_GC_UnTrack(out.get());
    const Py_ssize_t slots = PyList_GET_SIZE(out.get());
    Py_ssize_t filled = 0;
    // The check's answer is kept while the mapping is unchanged: a map given
    // again costs no check at all. Checking a key costs a fraction of a
    // lookup (about a sixth): done only where the lookups it may save
    // outweigh it.
    DictChanges &changes = state().changes;
    int plain = changes.kept(Borrowed(mapping));
    if (plain < 0 && PyDict_GET_SIZE(mapping) <= 4 * slots) {
        plain = exact_str_keys(mapping);
        changes.keep(Borrowed(mapping), plain);
    }
    if (plain > 0) {
        PyObject *const *items = PySequence_Fast_ITEMS(flds);
        PyObject **into = PySequence_Fast_ITEMS(out.get());
        call.line = kMapContains;
        for (; filled < slots && PyUnicode_CheckExact(items[filled]); ++filled) {
            PyObject *value = PyDict_GetItemWithError(mapping, items[filled]);
            if (!value) break;  // not a key: refused below, by the membership test
            into[filled] = Py_NewRef(value);
        }
    }
    for (Py_ssize_t i = filled; i < size(); ++i) {
        // A list may drop the item while it is looked up; a tuple holds it.
        Ref held = list ? Ref::take(Borrowed(PyList_GET_ITEM(flds, i))) : Ref();
        PyObject *item = list ? held.get() : PyTuple_GET_ITEM(flds, i);
        PyObject *value = translate_one(call, item, mapping);
        if (!value) return Ref();  // the empty slots are released as null
        if (filled < slots) {
            PyList_SET_ITEM(out.get(), filled++, Py_NewRef(value));
        } else if (PyList_Append(out.get(), value) < 0) {  // the list grew meanwhile
            return Ref();
        }
    }
    if (filled < slots) Py_SET_SIZE(out.get(), filled);  // the list shrank meanwhile
    PyObject_GC_Track(out.get());
    return out;
}

}  // namespace

// [mapping[f] for f in flds], refusing the first f that is not a key.
Ref map_px_fields_to_vendor_body(Call &call, Borrowed flds, Borrowed mapping) {
    call.line = kMapStart;
    if (PyList_CheckExact(flds.get()) || PyTuple_CheckExact(flds.get()))
        return translate_sequence(call, flds.get(), mapping.get());

    Ref out = Ref::steal(PyList_New(0));
    if (!out) return Ref();
    call.line = kMapIterate;
    Ref iterator = Ref::steal(PyObject_GetIter(flds.get()));
    if (!iterator) return Ref();
    for (;;) {
        call.line = kMapIterate;
        Ref item = Ref::steal(PyIter_Next(iterator.get()));  // may run Python code
        if (!item) break;
        PyObject *value = translate_one(call, item.get(), mapping.get());
        if (!value || PyList_Append(out.get(), value) < 0) return Ref();
    }
    if (PyErr_Occurred()) return Ref();
    return out;
}

}  // namespace orvane
