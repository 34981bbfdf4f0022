// Builds the public module `_libqel`: its docstring and its fourteen functions, in the order
// of the surface table (bindings/surface.py), each defined in its subsystem's bind_*.cpp.
#include "bridge.hpp"
#include "registry.hpp"

namespace nb = nanobind;

namespace {

#define QEL_REGISTRATION(name) qel::py::def_##name,
constexpr qel::py::Registration registry[] = {QEL_FUNCTIONS(QEL_REGISTRATION)};
#undef QEL_REGISTRATION

} // namespace

NB_MODULE(_libqel, m) {
    m.doc() = qel::py::surface::module_doc;
    // A call stopped by a signal raises the signal handler's exception.
    nb::register_exception_translator(qel::py::translate_cancelled);
    for (auto def : registry)
        def(m);
}
