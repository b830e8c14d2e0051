// The bodies of the functions, declared from their rows, and what they call of the binder's.
#pragma once

#include "call.hpp"
#include "refs.hpp"
#include "table.hpp"

#include <tuple>

namespace orvane {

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

// rename_with_map's vectorcall entry, by name for the bodies that call it,
// and the pointer its function objects hold.
PyObject *enter_rename_with_map(PyObject *self, PyObject *const *args, size_t nargsf, PyObject *kwnames);
extern const vectorcallfunc kRenameWithMapEntry;

}  // namespace orvane
