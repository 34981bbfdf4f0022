// One registration function per Python function. bindings/module.cpp calls them
// in the module's public order; each is defined beside its subsystem's bindings.
#pragma once

#include <nanobind/nanobind.h>

namespace qel::py {

using Registration = void (*)(nanobind::module_ &);

// bind_kernels.cpp
void def_connection_matrix(nanobind::module_ &m);
void def_accumulate_stanza(nanobind::module_ &m);
void def_row_connections(nanobind::module_ &m);
void def_rolling_window_sum(nanobind::module_ &m);

// bind_decay.cpp
void def_accumulate_unit(nanobind::module_ &m);
void def_accumulate_unit_with_rows(nanobind::module_ &m);

// bind_tensor.cpp
void def_flat_index(nanobind::module_ &m);
void def_apply_tensor_unit(nanobind::module_ &m);

// bind_weighting.cpp
void def_aggregate_row_connections(nanobind::module_ &m);
void def_finalize_row_connections(nanobind::module_ &m);
void def_finalize_self_connections(nanobind::module_ &m);
void def_aggregate_self_connections(nanobind::module_ &m);
void def_accumulate_unit_networks(nanobind::module_ &m);
void def_weight_rows(nanobind::module_ &m);

} // namespace qel::py
