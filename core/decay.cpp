#include "decay.hpp"

#include "cancel.hpp"
#include "column_sums.hpp"
#include "kernels.hpp"
#include "messages.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>

namespace qel {

namespace {

// A decay function must give one weight per row 0 .. r.
void check_weight_count(const Weights &w, uword expected) {
    if (w.values.n_elem != expected)
        throw std::logic_error(messages::each_col_size(expected, w.values.n_elem));
}

// Sums the directed matrices of response rows into the unit's p x p sum (column-major:
// ground i -> response j at i + j*p, which is also the directed row).
class UnitAccumulator {
public:
    explicit UnitAccumulator(MatView codes)
        : codes_(codes), sum_(Rows::zeros(1, directed_count(codes.n_cols))), ground_(codes.n_cols),
          lanes_(codes.n_cols) {}

    // Adds the matrix of response row r under the weights w of rows 0 .. r (checked by the
    // caller), and writes it to `row` (p*p values) unless that is null. Only the rows before
    // r enter the ground: w_r is not read, so a decay that is infinite at distance 0 still
    // gives a finite ground.
    void add(uword r, const double *w, double *row) {
        const uword p = codes_.n_cols;
        poll_cancel(static_cast<std::int64_t>(p * p));
        const double *g = ground(r, w), *x = codes_.row(r);
        double *s = sum_.data();
        if (row) {
            connection_matrix_into(g, x, p, 1.0, true, row);
            for (uword k = 0; k < p * p; ++k)
                s[k] += row[k];
        } else {
            connection_entries(g, x, p, 1.0, true,
                               [s, p](uword i, uword j, double v) { s[i + j * p] += v; });
        }
    }

    // The unit sum as a directed row, or folded into pair order.
    Rows result(bool ordered) {
        const uword p = codes_.n_cols;
        if (ordered)
            return std::move(sum_);
        if (p < 2)
            throw std::out_of_range(messages::trimatu_out_of_bounds);
        Rows folded(1, choose_two(p));
        fold_directed(sum_.data(), p, false, folded.data());
        return folded;
    }

private:
    // The column sums over k < r of codes(k, c) * w_k, row k into the lane of its position k.
    // A term whose weight is +-0 on a row of finite codes is +-0, and adding +-0 never changes
    // a lane: a lane starts at +0, and a sum is -0 only when both its operands are, so a lane
    // is never -0 (NaN and infinity stay what they are). Such terms are skipped; a decay that
    // underflows to 0 far from the response row then costs only the scan of its weights.
    const double *ground(uword r, const double *w) {
        const uword p = codes_.n_cols, finite = finite_rows(r);
        double *g = ground_.data();
        lanes_.clear();
        const uword skip_end = std::min(r, finite);
        // A block of rows at a time, each reported to the cancellation hook.
        const uword block = 1024;
        for (uword k0 = 0; k0 < r; k0 += block) {
            const uword k1 = std::min(r, k0 + block), skip = std::min(k1, skip_end);
            poll_cancel(static_cast<std::int64_t>((k1 - k0) * (p + 1)));
            for (uword k = k0; k < k1; ++k) {
                while (k < skip && w[k] == 0.0)
                    ++k;
                if (k == k1)
                    break;
                const double wk = w[k];
                double *lane = lanes_.lane(k);
                const double *x = codes_.row(k);
                for (uword c = 0; c < p; ++c)
                    lane[c] += x[c] * wk;
            }
        }
        lanes_.finish(g);
        return g;
    }

    // How many leading rows hold only finite codes, found once per call, as far as the rows
    // below r and up to the first row that does not.
    uword finite_rows(uword r) {
        const uword p = codes_.n_cols;
        const double largest = std::numeric_limits<double>::max();
        while (finite_ < r && !stopped_) {
            const double *x = codes_.row(finite_);
            int finite = 1;
            for (uword c = 0; c < p; ++c)
                finite &= std::fabs(x[c]) <= largest;
            if (!finite) {
                stopped_ = true;
                break;
            }
            ++finite_;
        }
        return finite_;
    }

    MatView codes_;
    Rows sum_;
    std::vector<double> ground_;
    ColumnSums lanes_;
    uword finite_ = 0;
    bool stopped_ = false;
};

} // namespace

Rows accumulate_unit(MatView codes, const std::vector<int> &unit_rows,
                     const DistanceDecayFn &decay_fn, bool ordered) {
    UnitAccumulator acc(codes);
    for (const int row : unit_rows) {
        if (row == 0)
            continue;
        // A negative row reads as a huge unsigned index and fails like one past the end.
        const auto r = static_cast<uword>(static_cast<std::int64_t>(row));
        if (r >= codes.n_rows)
            throw std::out_of_range(messages::row_out_of_bounds);
        Rows distances(1, r + 1);
        double *d = distances.data();
        // r < n, which a signed word holds.
        for (uword k = 0; k <= r; ++k)
            d[k] = static_cast<double>(static_cast<std::int64_t>(r - k));
        const Weights w = decay_fn(std::move(distances));
        check_weight_count(w, r + 1);
        acc.add(r, w.values.data, nullptr);
    }
    return acc.result(ordered);
}

UnitNetworks accumulate_unit_with_rows(MatView codes, const std::vector<int> &unit_rows,
                                       const RowDecayFn &decay_fn, bool ordered) {
    const uword n = codes.n_rows, p = codes.n_cols;
    UnitAccumulator acc(codes);
    Rows row_networks(unit_rows.size(), directed_count(p));
    for (uword u = 0; u < unit_rows.size(); ++u) {
        const int row = unit_rows[u];
        // The ground indices 0 .. row, counted in unsigned arithmetic: none for row -1, and
        // 2^64 - 1 or more, which no vector can hold, below that.
        if (row < -1)
            throw std::logic_error(messages::acquire_too_large);
        const uword count = static_cast<uword>(static_cast<std::int64_t>(row)) + 1;
        // A row past the code matrix can never be accumulated. It fails before the callable
        // is offered its ground indices: for a row near 2^31 those alone would take 16 GiB,
        // twice over with the array handed to the callable.
        if (row >= 0 && count > n)
            throw std::out_of_range(p > 0 ? messages::elem_out_of_bounds
                                          : messages::row_out_of_bounds);
        Indices indices(1, count);
        for (uword k = 0; k < count; ++k)
            indices[k] = static_cast<std::int64_t>(k);
        const Weights w = decay_fn(row, std::move(indices));
        // Checks in the order the ground rows are scaled and summed.
        check_weight_count(w, count);
        if (count == 0)
            throw std::out_of_range(messages::tail_rows_out_of_bounds);
        acc.add(count - 1, w.values.data, row_networks.row(u));
    }
    return UnitNetworks{acc.result(ordered), std::move(row_networks)};
}

} // namespace qel
