// Tensor indexing and tensor unit accumulation: the multi-modal model, where a
// column-major tensor indexed by the context factors of the ground (sender) and
// response (receiver) rows gives the weight and the window of every row pair.
#pragma once

#include "arrays.hpp"

#include <cstdint>
#include <vector>

namespace qel {

// One unit's directed counts: every p*p row is a directed row (ground a ->
// response b at a + b*p).
struct TensorNetworks {
    Rows connection_counts;     // 1 x p^2, the sum of row_connection_counts
    Rows row_connection_counts; // C x p^2, one row per unit row
    Rows miss_counts;           // 1 x p^2 with misses, else empty
    Rows row_miss_counts;       // C x p^2 with misses, else 0 x 0
};

// Column-major position of `indices` in a tensor of shape `dims`:
// i0 + i1*d0 + i2*d0*d1 + ..., range-checked axis by axis (std::out_of_range at the
// first failing axis). The position is exact; one beyond the signed 64-bit range
// throws std::overflow_error, unless an index is out of range.
std::int64_t flat_index(const std::vector<int> &indices, const std::vector<int> &dims);

// The arguments of one unit's tensor accumulation, validated, and its ground scan. For
// each unit row, every earlier code row whose pair window reaches it is a ground row,
// weighted by its pair weight; the window and the weight come from the tensor (or from
// [weight, window] when dims is [2]), indexed by the rows' context factors and the mode.
//
// The constructor runs every check of the call, in order, and resolves every tensor
// position the scan can need, so a scan never fails. It reads the rows below the largest
// unit row once; a unit row's scan then visits only the rows from the lowest one whose
// window can still reach it.
class TensorScan {
public:
    TensorScan(VecView tensor, const std::vector<int> &dims, const std::vector<int> &dims_receiver,
               FactorView context_lookup, const std::vector<int> &unit_rows, MatView codes,
               VecView times);

    uword n_units() const { return rows_.size(); }
    uword n_codes() const { return codes_.n_cols; }
    // The codes of unit row u (p values) and its truncated response weight.
    const double *response(uword u) const { return codes_.row(rows_[u]); }
    double response_weight(uword u) const { return response_weight_[u]; }
    // The number of rows that ground(u) visits, for a caller that counts work.
    uword scan_length(uword u) const { return rows_[u] - first_reach_[u]; }
    // Reports the work of unit rows u0 .. u1-1 to the cancellation hook at once: their
    // ground scans and `line` more for each. Callers report a batch of rows_per_report
    // rows at a time (a long scan also reports its own blocks as it goes).
    static constexpr uword rows_per_report = 64;
    void report(uword u0, uword u1, std::int64_t line) const;
    // Writes the ground vector of unit row u to v (p values): the ground rows' codes
    // times their pair weights, summed from the nearest row down.
    void ground(uword u, double *v) const;
    // The codes that are positive in the ground vector of unit row u, for callers that need
    // no more of it: mask (`words` words) becomes the union of the masks of the ground rows
    // whose pair weight is not zero, row k's at row_masks + k * words. That union is the
    // positive codes exactly where every ground row is marked countable (its codes +0.0 or
    // within [2^-256, 2^256]) and every pair weight is zero or within [2^-256, 2^256]: then
    // no product or sum of the ground vector underflows, overflows or is negative. Returns
    // false, the mask unfinished, where that is not so.
    bool ground_mask(uword u, const std::uint64_t *row_masks, const char *countable, uword words,
                     std::uint64_t *mask) const;
    // The rows whose codes ground(u) adds, nearest first, appended to `rows`, and their pair
    // weights to `weights`: for a caller that shows a line's ground.
    void ground_rows(uword u, std::vector<uword> &rows, std::vector<double> &weights) const;

private:
    // Calls visit(k, weight) for each ground row k of unit row u, nearest first, with its
    // pair weight, while visit returns true; returns false where it stopped.
    template <typename Visit> bool each_ground_row(uword u, Visit &&visit) const;
    std::int64_t sender_position(uword k) const;
    void find_reach(double max_window, uword n_candidates);

    MatView codes_;
    VecView times_;
    FactorView context_;
    const double *values_ = nullptr;  // general mode: the tensor
    double defaults_[2] = {0.0, 0.0}; // default mode: the truncated [weight, window]
    bool default_mode_ = true;
    std::int64_t window_offset_ = 1; // general mode: position of a window past its weight
    std::vector<uword> rows_;
    std::vector<double> response_weight_;
    std::vector<std::int64_t> receiver_base_; // general mode, per unit row
    std::vector<uword> first_reach_;          // per unit row: lowest row the scan visits
    // The context columns read from the ground row: column, tensor stride, levels.
    struct SenderAxis {
        uword column;
        std::int64_t stride;
        std::int32_t levels;
    };
    std::vector<SenderAxis> sender_axes_;
};

// One unit's directed hit rows (and miss rows on request); see TensorScan.
TensorNetworks apply_tensor_unit(VecView tensor, const std::vector<int> &dims,
                                 const std::vector<int> &dims_sender,
                                 const std::vector<int> &dims_receiver,
                                 const std::vector<int> &dims_mode, FactorView context_lookup,
                                 const std::vector<int> &unit_rows, MatView codes, VecView times,
                                 bool ordered, bool misses);

} // namespace qel
