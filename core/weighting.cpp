#include "weighting.hpp"

#include "column_sums.hpp"
#include "kernels.hpp"
#include "work_meter.hpp"

#include <algorithm>
#include <cstdint>
#include <stdexcept>

namespace qel {

namespace {

// The models are element-wise, so weighting a whole matrix at once is the same as
// weighting each of its lines.
void weigh(double *x, uword n, WeightModel model, bool ordered) {
    with_model(model, ordered, [&](auto w) {
        // A block of values at a time, each full block reported to the cancellation hook
        // (a line's few values are counted by its caller).
        const uword block = uword(1) << 16;
        for (uword k0 = 0; k0 < n; k0 += block) {
            const uword k1 = std::min(n, k0 + block);
            if (k1 - k0 == block)
                poll_cancel(static_cast<std::int64_t>(block));
            for (uword k = k0; k < k1; ++k)
                x[k] = w(x[k]);
        }
    });
}

uword code_count(int n_codes) {
    if (n_codes < 0)
        throw std::invalid_argument("n_codes must not be negative");
    return static_cast<uword>(n_codes);
}

void check_directed_columns(MatView row_conn, uword p) {
    if (row_conn.n_cols != p * p)
        throw std::invalid_argument("row_conn must have n_codes^2 columns");
}

// One finalised line from a directed one: as it is (ordered), or folded into pair order.
void finalise_line(const double *directed, uword p, bool ordered, bool diagonal, double *out) {
    if (ordered)
        std::copy(directed, directed + p * p, out);
    else
        fold_directed(directed, p, diagonal, out);
}

Rows weighted_copy(MatView rows, bool ordered, WeightModel weight) {
    Rows out(rows.n_rows, rows.n_cols);
    if (out.n_elem()) {
        std::copy(rows.data, rows.data + out.n_elem(), out.data());
        weigh(out.data(), out.n_elem(), weight, ordered);
    }
    return out;
}

} // namespace

WeightModel parse_weight_model(const std::variant<bool, std::string> &weight) {
    if (const bool *flag = std::get_if<bool>(&weight))
        return *flag ? WeightModel::binary : WeightModel::product;
    const std::string &name = std::get<std::string>(weight);
    // ASCII-only lower-casing, independent of the locale; nothing is trimmed.
    std::string key = name;
    for (char &c : key)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    if (key == "binary")
        return WeightModel::binary;
    if (key == "product")
        return WeightModel::product;
    if (key == "sqrt")
        return WeightModel::sqrt;
    if (key == "log1p" || key == "log")
        return WeightModel::log1p;
    throw std::invalid_argument("Unknown weight model '" + name +
                                "'; expected one of 'binary', 'product', 'sqrt', 'log1p'.");
}

uword connection_width(uword p, bool ordered, bool diagonal) {
    return ordered ? p * p : pair_count(p, diagonal);
}

Rows finalize_row_connections(MatView row_conn, int n_codes, bool ordered, WeightModel weight,
                              bool diagonal) {
    const uword p = code_count(n_codes);
    const uword width = connection_width(p, ordered, diagonal);
    if (row_conn.n_rows == 0)
        return Rows(0, width);
    check_directed_columns(row_conn, p);
    check_foldable(p, ordered, diagonal);
    Rows out(row_conn.n_rows, width);
    WorkMeter meter;
    for (uword k = 0; k < row_conn.n_rows; ++k) {
        meter.add(static_cast<std::int64_t>(width));
        finalise_line(row_conn.row(k), p, ordered, diagonal, out.row(k));
    }
    weigh(out.data(), out.n_elem(), weight, ordered);
    return out;
}

Rows finalize_self_connections(MatView row_conn, int n_codes, bool ordered, WeightModel weight) {
    const uword p = code_count(n_codes);
    check_directed_columns(row_conn, p);
    Rows out(row_conn.n_rows, p);
    // Ground j -> response j sits at j + j*p.
    WorkMeter meter;
    for (uword k = 0; k < row_conn.n_rows; ++k) {
        meter.add(static_cast<std::int64_t>(p + 1));
        for (uword j = 0; j < p; ++j)
            out.row(k)[j] = row_conn.row(k)[j * (p + 1)];
    }
    weigh(out.data(), out.n_elem(), weight, ordered);
    return out;
}

Rows weight_rows(MatView rows, bool ordered, WeightModel weight) {
    return weighted_copy(rows, ordered, weight);
}

Rows aggregate_row_connections(MatView row_conn, int n_codes, bool ordered, WeightModel weight,
                               bool diagonal) {
    const Rows lines = finalize_row_connections(row_conn, n_codes, ordered, weight, diagonal);
    ColumnSums sums(lines.n_cols());
    for (uword k = 0; k < lines.n_rows(); ++k)
        sums.add(lines.row(k));
    return sums.result();
}

Rows aggregate_self_connections(MatView row_conn, int n_codes, bool ordered, WeightModel weight) {
    const uword p = code_count(n_codes);
    // No lines: p zeros without the column check that finalisation makes.
    if (row_conn.n_rows == 0)
        return Rows::zeros(1, p);
    const Rows lines = finalize_self_connections(row_conn, n_codes, ordered, weight);
    ColumnSums sums(p);
    for (uword k = 0; k < lines.n_rows(); ++k)
        sums.add(lines.row(k));
    return sums.result();
}

} // namespace qel
