// The `_libqel` module: its docstring and the registry of its functions.
#include "convert.hpp"
#include "registry.hpp"

#include <exception>

namespace nb = nanobind;

namespace {

// Registration order is the order in which the functions appear in the module.
constexpr qel::py::Registration registry[] = {
    qel::py::def_connection_matrix,
    qel::py::def_accumulate_stanza,
    qel::py::def_row_connections,
    qel::py::def_rolling_window_sum,
    qel::py::def_flat_index,
    qel::py::def_accumulate_unit,
    qel::py::def_accumulate_unit_with_rows,
    qel::py::def_apply_tensor_unit,
    qel::py::def_aggregate_row_connections,
    qel::py::def_finalize_row_connections,
    qel::py::def_finalize_self_connections,
    qel::py::def_aggregate_self_connections,
    qel::py::def_accumulate_unit_networks,
    qel::py::def_weight_rows,
};

} // namespace

NB_MODULE(_libqel, m) {
    m.doc() = "_libqel \xe2\x80\x94 nanobind bindings for libqel (QEL / WUO network accumulation)";
    // A call stopped by a signal raises the signal handler's exception.
    nb::register_exception_translator([](const std::exception_ptr &p, void *) {
        try {
            std::rethrow_exception(p);
        } catch (const qel::Cancelled &) {
            qel::py::restore_cancelled();
        }
    });
    for (auto def : registry)
        def(m);
}
