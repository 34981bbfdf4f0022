// The `_libqel` module: its docstring and the registry of its functions.
#include "registry.hpp"

namespace nb = nanobind;

namespace {

// Registration order is the order in which the functions appear in the module.
constexpr qel::py::Registration registry[] = {
    qel::py::def_connection_matrix,
    qel::py::def_flat_index,
    qel::py::def_apply_tensor_unit,
};

} // namespace

NB_MODULE(_libqel, m) {
    m.doc() = "_libqel \xe2\x80\x94 nanobind bindings for libqel (QEL / WUO network accumulation)";
    for (auto def : registry)
        def(m);
}
