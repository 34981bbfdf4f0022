// Tensor indexing and tensor unit accumulation: the multi-modal model, where a
// column-major tensor indexed by the context factors of the ground (sender) and
// response (receiver) rows gives the weight and the window of every row pair.
#pragma once

#include <armadillo>
#include <cstdint>
#include <vector>

namespace qel {

// One unit's directed counts: every p*p row is a directed row (ground a ->
// response b at a + b*p).
struct TensorNetworks {
    arma::rowvec connection_counts;  // 1 x p^2, the sum of row_connection_counts
    arma::mat row_connection_counts; // C x p^2, one row per unit row
    arma::rowvec miss_counts;        // 1 x p^2 with misses, else empty
    arma::mat row_miss_counts;       // C x p^2 with misses, else 0 x 0
};

// Column-major position of `indices` in a tensor of shape `dims`:
// i0 + i1*d0 + i2*d0*d1 + ..., range-checked axis by axis (std::out_of_range at the
// first failing axis). The position is exact; one beyond the signed 64-bit range
// throws std::overflow_error, unless an index is out of range.
std::int64_t flat_index(const std::vector<int> &indices, const std::vector<int> &dims);

// One unit's directed hit rows (and miss rows on request): for each unit row, every
// earlier code row whose pair window reaches it is a ground row, weighted by its pair
// weight; the window and the weight come from the tensor (or from [weight, window] when
// dims is [2]), indexed by the rows' context factors and the mode.

TensorNetworks apply_tensor_unit(const arma::vec &tensor, const std::vector<int> &dims,
                                 const std::vector<int> &dims_sender,
                                 const std::vector<int> &dims_receiver,
                                 const std::vector<int> &dims_mode,
                                 const arma::imat &context_lookup,
                                 const std::vector<int> &unit_rows, const arma::mat &codes,
                                 const arma::vec &times, bool ordered, bool misses);

} // namespace qel
