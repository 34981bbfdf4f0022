// Decay-weighted accumulation of one unit: every unit row is a response row, the
// rows before it are its ground, and a caller-supplied decay function gives each
// ground row its weight.
#pragma once

#include "arrays.hpp"

#include <functional>
#include <vector>

namespace qel {

// Weights of rows 0 .. r for response row r, given their distances r, r-1, ..., 0 (a
// fresh buffer, one row, that the function may keep).
using DistanceDecayFn = std::function<Weights(Rows)>;

// Weights of rows 0 .. l for unit row l, given l and the row indices 0, 1, ..., l (a
// fresh buffer, one row, that the function may keep).
using RowDecayFn = std::function<Weights(int, Indices)>;

struct UnitNetworks {
    Rows networks;     // one row: p*p directed values, or choose_two(p) folded ones
    Rows row_networks; // C x p*p, the directed row of every unit row, in order
};

// The ground vector of response row r is sum_{k<r} w_k * codes(k, .); the weight
// returned for row r itself is required but never used. Each response row adds
// connection_matrix(ground, codes(r, .), 1, directed) to the unit sum, which comes back
// directed (p*p) or folded into pair order. Row 0 has no ground and is skipped without
// calling decay_fn. The decay function may run code that changes the caller's arrays, so
// `codes` must be the library's own copy.
Rows accumulate_unit(MatView codes, const std::vector<int> &unit_rows,
                     const DistanceDecayFn &decay_fn, bool ordered);

// As accumulate_unit, with weights from row indices, row 0 processed, and each unit
// row's directed matrix kept as one row of row_networks.
UnitNetworks accumulate_unit_with_rows(MatView codes, const std::vector<int> &unit_rows,
                                       const RowDecayFn &decay_fn, bool ordered);

} // namespace qel
