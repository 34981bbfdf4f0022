// The `_libqel` module: its docstring and its functions, in the order of the surface
// table (bindings/surface.py).
#include "registry.hpp"

namespace nb = nanobind;

namespace {

#define QEL_REGISTRATION(name) qel::py::def_##name,
constexpr qel::py::Registration registry[] = {QEL_FUNCTIONS(QEL_REGISTRATION)};
#undef QEL_REGISTRATION

} // namespace

NB_MODULE(_libqel, m) {
    m.doc() = qel::py::surface::module_doc;
    for (auto def : registry)
        def(m);
}
