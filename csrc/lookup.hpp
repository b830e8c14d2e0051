// The cached module-level name lookups of the bodies: the namespace, then builtins, answered again while unchanged.
#pragma once

#include "call.hpp"
#include "changes.hpp"
#include "refs.hpp"
#include "state.hpp"
#include "strings.hpp"

namespace orvane {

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

}  // namespace orvane
