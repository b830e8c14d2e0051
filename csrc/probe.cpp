// Test builds only: the body of binding_probe, which hands back its bound arguments.
#include "bodies.hpp"
#include "call.hpp"
#include "refs.hpp"

namespace orvane {

Ref binding_probe_body(Call &, Borrowed first, bool second, Borrowed need, bool flag) {
    return Ref::steal(PyTuple_Pack(4, first.get(), second ? Py_True : Py_False, need.get(), flag ? Py_True : Py_False));
}

}  // namespace orvane
