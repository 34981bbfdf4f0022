#include "kernels.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

namespace qel {

namespace {

std::string size_text(arma::uword rows, arma::uword cols) {
    return std::to_string(rows) + "x" + std::to_string(cols);
}

// The final step of the row kernels: every positive count becomes 1.
void binarize(arma::mat &m) {
    m.transform([](double v) { return v > 0.0 ? 1.0 : v; });
}

// Column sums of row ranges of a code matrix, with the bits of arma::sum(codes.rows(..), 0).
// When every value is an integer and each column's absolute total is below 2^53, every
// partial sum in any order is an exact integer, so the difference of two running totals has
// those same bits and costs O(p) however long the range; otherwise each range is summed in
// full.
class RowRangeSums {
public:
    explicit RowRangeSums(const arma::mat &codes) : codes_(codes) {
        if (exact_integers(codes)) {
            const arma::uword n = codes.n_rows, p = codes.n_cols;
            // Column k holds the sums of rows 0 .. k-1, so a range reads two adjacent columns.
            totals_.zeros(p, n + 1);
            for (arma::uword k = 0; k < n; ++k) {
                const double *prev = totals_.colptr(k);
                double *next = totals_.colptr(k + 1);
                for (arma::uword c = 0; c < p; ++c)
                    next[c] = prev[c] + codes.at(k, c);
            }
        }
    }

    // Writes the column sums of rows first .. first + count - 1 to out (p values).
    void operator()(arma::uword first, arma::uword count, double *out) const {
        const arma::uword p = codes_.n_cols;
        if (!totals_.is_empty()) {
            const double *lo = totals_.colptr(first), *hi = totals_.colptr(first + count);
            for (arma::uword c = 0; c < p; ++c)
                out[c] = hi[c] - lo[c];
            return;
        }
        for (arma::uword c = 0; c < p; ++c) {
            const double *col = codes_.colptr(c) + first;
            out[c] = column_sum(count, [col](arma::uword k) { return col[k]; });
        }
    }

private:
    static bool exact_integers(const arma::mat &codes) {
        const double limit = 9007199254740992.0; // 2^53
        for (arma::uword c = 0; c < codes.n_cols; ++c) {
            const double *col = codes.colptr(c);
            double total = 0.0;
            for (arma::uword k = 0; k < codes.n_rows; ++k) {
                if (col[k] != std::floor(col[k]))
                    return false;
                total += std::fabs(col[k]);
            }
            // Rounding is monotone and 2^53 is representable, so a computed total below 2^53
            // proves the exact one is; NaN and infinity fail the test.
            if (!(total < limit))
                return false;
        }
        return !codes.is_empty();
    }

    const arma::mat &codes_;
    arma::mat totals_; // p x (n + 1) running totals, empty when ranges are summed in full
};

// Copies row i of `m` into a contiguous buffer.
void copy_row(const arma::mat &m, arma::uword i, double *out) {
    for (arma::uword c = 0; c < m.n_cols; ++c)
        out[c] = m.at(i, c);
}

// Writes `values` as row i of `m`.
void store_row(const double *values, arma::uword i, arma::mat &m) {
    for (arma::uword c = 0; c < m.n_cols; ++c)
        m.at(i, c) = values[c];
}

} // namespace

void fold_directed(const double *directed, arma::uword p, bool diagonal, double *out) {
    // Walk the upper triangle column by column: that is the pair order.
    for (arma::uword j = 0; j < p; ++j) {
        for (arma::uword i = 0; i < j; ++i)
            *out++ = directed[i + j * p] + directed[j + i * p];
        if (diagonal)
            *out++ = directed[j + j * p];
    }
}

arma::rowvec fold_to_unordered(arma::vec directed, bool diagonal) {
    const arma::uword n = directed.n_elem;
    const auto p = static_cast<arma::uword>(std::round(std::sqrt(static_cast<double>(n))));
    if (!diagonal && p < 2)
        throw std::out_of_range("trimatu_ind(): requested diagonal is out of bounds");
    // A length that is not a square is padded with zeros or cut, never reported.
    if (n != p * p)
        directed.resize(p * p);
    arma::rowvec out(pair_count(p, diagonal));
    fold_directed(directed.memptr(), p, diagonal, out.memptr());
    return out;
}

arma::rowvec upper_pair_products(arma::rowvec x) {
    const arma::uword p = x.n_elem;
    arma::rowvec out(choose_two(p));
    double *o = out.memptr();
    for (arma::uword j = 1; j < p; ++j)
        for (arma::uword i = 0; i < j; ++i)
            *o++ = x[j] * x[i];
    return out;
}

void connection_matrix_into(const double *g, const double *r, arma::uword p, double response_weight,
                            bool ordered, double *out) {
    if (ordered) {
        const double h = response_weight * 0.5;
        for (arma::uword j = 0; j < p; ++j) {
            for (arma::uword i = 0; i < p; ++i)
                out[i + j * p] = directed_connection(g, r, i, j, h);
            out[j + j * p] = directed_self_connection(g, r, j, h);
        }
    } else {
        for (arma::uword j = 0; j < p; ++j)
            for (arma::uword i = 0; i < p; ++i)
                out[i + j * p] = ((r[i] * r[j]) * response_weight + g[i] * r[j]) + r[i] * g[j];
    }
}

arma::mat connection_matrix(arma::rowvec ground, arma::rowvec response, double response_weight,
                            bool ordered) {
    const arma::uword pg = ground.n_elem, pr = response.n_elem;
    if (pg != pr) {
        // Operands in the order the matrix sums take them: G + R directed, R + G undirected.
        const std::string G = size_text(pg, pr), R = size_text(pr, pr);
        throw std::logic_error("addition: incompatible matrix dimensions: " +
                               (ordered ? G + " and " + R : R + " and " + G));
    }
    arma::mat out(pr, pr);
    connection_matrix_into(ground.memptr(), response.memptr(), pr, response_weight, ordered,
                           out.memptr());
    return out;
}

arma::mat row_connections(const arma::mat &codes, bool binary) {
    const arma::uword n = codes.n_rows, p = codes.n_cols;
    arma::mat out(n, choose_two(p), arma::fill::none);
    if (n == 0)
        return out; // no column has storage to point into
    // Column by column in pair order: column (a, b) holds x_b * x_a of every row.
    arma::uword k = 0;
    for (arma::uword b = 1; b < p; ++b)
        for (arma::uword a = 0; a < b; ++a, ++k) {
            const double *xb = codes.colptr(b), *xa = codes.colptr(a);
            double *o = out.colptr(k);
            for (arma::uword i = 0; i < n; ++i)
                o[i] = xb[i] * xa[i];
        }
    if (binary)
        binarize(out);
    return out;
}

arma::mat rolling_window_sum(const arma::mat &codes, std::int32_t window_size) {
    const arma::uword n = codes.n_rows;
    arma::mat out(n, codes.n_cols, arma::fill::none);
    const RowRangeSums sums(codes);
    std::vector<double> row(codes.n_cols);
    const std::int64_t reach = std::max<std::int64_t>(window_size, 1) - 1;
    for (arma::uword k = 0; k < n; ++k) {
        const auto start = static_cast<arma::uword>(
            std::max<std::int64_t>(0, static_cast<std::int64_t>(k) - reach));
        sums(start, k - start + 1, row.data());
        store_row(row.data(), k, out);
    }
    return out;
}

arma::mat accumulate_stanza(const arma::mat &codes, std::int32_t window_back,
                            std::int32_t window_forward, bool binary, bool ordered) {
    const auto n = static_cast<std::int64_t>(codes.n_rows);
    const arma::uword p = codes.n_cols;
    // First row of the window of row i; after i when window_back is negative.
    const auto window_start = [&](std::int64_t i) -> std::int64_t {
        if (window_back == unbounded_window)
            return 0;
        if (window_back == 0)
            return i;
        return std::max<std::int64_t>(0, i - window_back + 1);
    };
    const auto window_end = [&](std::int64_t i) -> std::int64_t {
        if (window_forward == unbounded_window)
            return n - 1;
        if (window_forward <= 0)
            return i;
        return std::min<std::int64_t>(i + window_forward, n - 1);
    };
    const auto u = [](std::int64_t v) { return static_cast<arma::uword>(v); };

    const RowRangeSums sums(codes);
    std::vector<double> before(p, 0.0), x(p), window(p), after(p);
    arma::mat out;
    if (ordered) {
        out.set_size(u(n), p * p);
        std::vector<double> m(p * p);
        for (std::int64_t i = 0; i < n; ++i) {
            const std::int64_t start = window_start(i);
            if (start < i)
                sums(u(start), u(i - start), before.data());
            else
                std::fill(before.begin(), before.end(), 0.0);
            copy_row(codes, u(i), x.data());
            connection_matrix_into(before.data(), x.data(), p, 1.0, true, m.data());
            store_row(m.data(), u(i), out);
        }
    } else {
        out.set_size(u(n), choose_two(p));
        std::vector<double> c(choose_two(p));
        for (std::int64_t i = 0; i < n; ++i) {
            const std::int64_t start = window_start(i), end = window_end(i);
            if (start > end || end >= n)
                throw std::out_of_range("Mat::rows(): indices out of bounds or incorrectly used");
            const std::int64_t size = end - start + 1;
            // The rows after the focal row are the window's last end - i rows.
            if (end > i && end - i > size)
                throw std::out_of_range("Mat::tail_rows(): size out of bounds");
            sums(u(start), u(size), window.data());
            const bool has_before = start<i, has_after = end> i;
            if (has_before)
                sums(u(start), u(i - start), before.data());
            if (has_after)
                sums(u(i + 1), u(end - i), after.data());
            // Pairs of the whole window, less those formed only before or only after the
            // focal row, subtracted in that order: ((W_b W_a - B_b B_a) - F_b F_a).
            arma::uword k = 0;
            for (arma::uword b = 1; b < p; ++b)
                for (arma::uword a = 0; a < b; ++a, ++k) {
                    double v = window[b] * window[a];
                    if (has_before)
                        v = v - before[b] * before[a];
                    if (has_after)
                        v = v - after[b] * after[a];
                    c[k] = v;
                }
            store_row(c.data(), u(i), out);
        }
    }
    if (binary)
        binarize(out);
    return out;
}

} // namespace qel
