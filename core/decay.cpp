#include "decay.hpp"

#include "kernels.hpp"

#include <cstdint>
#include <stdexcept>
#include <string>

namespace qel {

namespace {

// A decay function must give one weight per row 0 .. r.
void check_weight_count(const arma::vec &w, arma::uword expected) {
    if (w.n_elem != expected)
        throw std::logic_error("each_col(): incompatible size; expected " +
                               std::to_string(expected) + "x1, got " + std::to_string(w.n_rows) +
                               "x" + std::to_string(w.n_cols));
}

// Sums the directed matrices of response rows into a p x p accumulator.
class UnitAccumulator {
public:
    explicit UnitAccumulator(const arma::mat &codes)
        : codes_(codes), sum_(codes.n_cols, codes.n_cols, arma::fill::zeros),
          matrix_(codes.n_cols, codes.n_cols), ground_(codes.n_cols), response_(codes.n_cols) {}

    // Adds the matrix of response row r under the weights w of rows 0 .. r (checked by the
    // caller) and returns it. Only the rows before r enter the ground: w_r is not read, so
    // a decay that is infinite at distance 0 still gives a finite ground.
    const arma::mat &add(arma::uword r, const arma::vec &w) {
        const arma::uword p = codes_.n_cols;
        const double *wk = w.memptr();
        for (arma::uword c = 0; c < p; ++c) {
            const double *col = codes_.colptr(c);
            ground_[c] = column_sum(r, [col, wk](arma::uword k) { return col[k] * wk[k]; });
            response_[c] = col[r];
        }
        connection_matrix_into(ground_.memptr(), response_.memptr(), p, 1.0, true,
                               matrix_.memptr());
        sum_ += matrix_;
        return matrix_;
    }

    // The unit sum as a directed row, or folded into pair order.
    arma::rowvec result(bool ordered) const {
        if (ordered)
            return arma::rowvec(sum_.memptr(), sum_.n_elem);
        return fold_to_unordered(arma::vectorise(sum_), false);
    }

private:
    const arma::mat &codes_;
    arma::mat sum_, matrix_;
    arma::rowvec ground_, response_;
};

} // namespace

arma::rowvec accumulate_unit(const arma::mat &codes, const std::vector<int> &unit_rows,
                             DistanceDecayFn decay_fn, bool ordered) {
    UnitAccumulator acc(codes);
    for (const int row : unit_rows) {
        if (row == 0)
            continue;
        // A negative row reads as a huge unsigned index and fails like one past the end.
        const auto r = static_cast<arma::uword>(static_cast<std::int64_t>(row));
        if (r >= codes.n_rows)
            throw std::out_of_range("Mat::row(): index out of bounds");
        arma::vec distances(r + 1);
        for (arma::uword k = 0; k <= r; ++k)
            distances[k] = static_cast<double>(r - k);
        const arma::vec w = decay_fn(std::move(distances));
        check_weight_count(w, r + 1);
        acc.add(r, w);
    }
    return acc.result(ordered);
}

UnitNetworks accumulate_unit_with_rows(const arma::mat &codes, const std::vector<int> &unit_rows,
                                       RowDecayFn decay_fn, bool ordered) {
    const arma::uword n = codes.n_rows, p = codes.n_cols;
    UnitAccumulator acc(codes);
    UnitNetworks out;
    out.row_networks.set_size(unit_rows.size(), p * p);
    for (arma::uword u = 0; u < unit_rows.size(); ++u) {
        const int row = unit_rows[u];
        // The ground indices 0 .. row, counted in unsigned arithmetic: none for row -1, and
        // 2^64 - 1 or more, which no vector can hold, below that.
        if (row < -1)
            throw std::logic_error("arma::memory::acquire(): requested size is too large");
        const arma::uword count = static_cast<arma::uword>(static_cast<std::int64_t>(row)) + 1;
        // A row past the code matrix can never be accumulated. It fails before the callable
        // is offered its ground indices: for a row near 2^31 those alone would take 16 GiB,
        // twice over with the array handed to the callable.
        if (row >= 0 && count > n)
            throw std::out_of_range(p > 0 ? "Mat::elem(): index out of bounds"
                                          : "Mat::row(): index out of bounds");
        arma::uvec indices(count);
        for (arma::uword k = 0; k < count; ++k)
            indices[k] = k;
        const arma::vec w = decay_fn(row, std::move(indices));
        // Checks in the order the ground rows are scaled and summed.
        check_weight_count(w, count);
        if (count == 0)
            throw std::out_of_range("Mat::tail_rows(): size out of bounds");
        const arma::uword r = count - 1;
        const arma::mat &m = acc.add(r, w);
        for (arma::uword k = 0; k < m.n_elem; ++k)
            out.row_networks.at(u, k) = m[k];
    }
    out.networks = acc.result(ordered);
    return out;
}

} // namespace qel
