// The private module's entry that scans one unit's lines (bind_scan.cpp).
#pragma once

#include <nanobind/nanobind.h>

namespace qel::py {

// Adds unit_lines to `m`.
void def_unit_lines(nanobind::module_ &m);

} // namespace qel::py
