// The `_libqel` module: its docstring and the registry of its functions.
#include "registry.hpp"

namespace nb = nanobind;

namespace {

// Registration order is the order in which the functions appear in the module;
// the numbers are the positions in the full table of fourteen.
constexpr qel::py::Registration registry[] = {
    qel::py::def_connection_matrix,          // 1
    qel::py::def_flat_index,                 // 5
    qel::py::def_apply_tensor_unit,          // 8
    qel::py::def_aggregate_row_connections,  // 9
    qel::py::def_finalize_row_connections,   // 10
    qel::py::def_finalize_self_connections,  // 11
    qel::py::def_aggregate_self_connections, // 12
    qel::py::def_accumulate_unit_networks,   // 13
    qel::py::def_weight_rows,                // 14
};

} // namespace

NB_MODULE(_libqel, m) {
    m.doc() = "_libqel \xe2\x80\x94 nanobind bindings for libqel (QEL / WUO network accumulation)";
    for (auto def : registry)
        def(m);
}
