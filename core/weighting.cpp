#include "weighting.hpp"

#include "kernels.hpp"
#include "tensor.hpp"

#include <cmath>
#include <stdexcept>

namespace qel {

namespace {

// The models are element-wise, so weighting a whole matrix at once is the same as
// weighting each of its lines.
void weigh(double *x, arma::uword n, WeightModel model, bool ordered) {
    switch (model) {
    case WeightModel::binary:
        // Directed rows keep raw counts; NaN and non-positive values stay as they are.
        if (!ordered)
            for (arma::uword k = 0; k < n; ++k)
                if (x[k] > 0.0)
                    x[k] = 1.0;
        break;
    case WeightModel::product:
        break;
    case WeightModel::sqrt:
        for (arma::uword k = 0; k < n; ++k)
            x[k] = std::sqrt(x[k]);
        break;
    case WeightModel::log1p:
        for (arma::uword k = 0; k < n; ++k)
            x[k] = std::log1p(x[k]);
        break;
    }
}

arma::uword code_count(int n_codes) {
    if (n_codes < 0)
        throw std::invalid_argument("n_codes must not be negative");
    return static_cast<arma::uword>(n_codes);
}

void check_directed_columns(const arma::mat &row_conn, arma::uword p) {
    if (row_conn.n_cols != p * p)
        throw std::invalid_argument("row_conn must have n_codes^2 columns");
}

// Raw finalised lines: directed lines as they are, or folded into pair order.
arma::mat connection_lines(const arma::mat &row_conn, arma::uword p, bool ordered, bool diagonal) {
    if (row_conn.n_rows == 0)
        return arma::mat(0, connection_width(p, ordered, diagonal));
    check_directed_columns(row_conn, p);
    if (ordered)
        return row_conn;
    // The same failure as fold_to_unordered: there is no pair to fold into.
    if (!diagonal && p < 2)
        throw std::out_of_range("trimatu_ind(): requested diagonal is out of bounds");
    // No codes, no pairs; the folding below would take column pointers into 0-row matrices.
    if (p == 0)
        return arma::mat(row_conn.n_rows, 0);
    // Transposed, every line is a contiguous column that the pair-order kernel folds.
    const arma::mat lines = row_conn.t();
    arma::mat folded(pair_count(p, diagonal), lines.n_cols);
    for (arma::uword c = 0; c < lines.n_cols; ++c)
        fold_directed(lines.colptr(c), p, diagonal, folded.colptr(c));
    return folded.t();
}

// Each line's p self-connections: ground j -> response j sits at j + j*p.
arma::mat self_lines(const arma::mat &row_conn, arma::uword p) {
    arma::mat out(row_conn.n_rows, p);
    // A column view of a matrix without rows binds a reference to its null memory.
    if (row_conn.n_rows == 0)
        return out;
    for (arma::uword j = 0; j < p; ++j)
        out.col(j) = row_conn.col(j * (p + 1));
    return out;
}

arma::mat weighted(arma::mat rows, bool ordered, WeightModel weight) {
    weigh(rows.memptr(), rows.n_elem, weight, ordered);
    return rows;
}

arma::rowvec column_sums(const arma::mat &rows) {
    return arma::sum(rows, 0);
}

// The pipeline's four outputs for one kind of directed lines (hits or misses):
// the raw lines are finalised once and weighted for the sums, which is what
// aggregating and finalising them under the caller's weight would give.
void split_lines(const arma::mat &lines, arma::uword p, bool ordered, WeightModel weight,
                 bool diagonal, arma::rowvec &sum, arma::mat &rows, arma::rowvec &self_sum,
                 arma::mat &self_rows) {
    rows = connection_lines(lines, p, ordered, diagonal);
    sum = column_sums(weighted(rows, ordered, weight));
    self_rows = self_lines(lines, p);
    self_sum = column_sums(weighted(self_rows, ordered, weight));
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

void apply_weight_model(arma::rowvec &row, WeightModel model, bool ordered) {
    weigh(row.memptr(), row.n_elem, model, ordered);
}

arma::uword connection_width(arma::uword p, bool ordered, bool diagonal) {
    return ordered ? p * p : pair_count(p, diagonal);
}

arma::mat finalize_row_connections(const arma::mat &row_conn, int n_codes, bool ordered,
                                   WeightModel weight, bool diagonal) {
    const arma::uword p = code_count(n_codes);
    return weighted(connection_lines(row_conn, p, ordered, diagonal), ordered, weight);
}

arma::mat finalize_self_connections(const arma::mat &row_conn, int n_codes, bool ordered,
                                    WeightModel weight) {
    const arma::uword p = code_count(n_codes);
    check_directed_columns(row_conn, p);
    return weighted(self_lines(row_conn, p), ordered, weight);
}

arma::mat weight_rows(const arma::mat &rows, bool ordered, WeightModel weight) {
    return weighted(rows, ordered, weight);
}

arma::rowvec aggregate_row_connections(const arma::mat &row_conn, int n_codes, bool ordered,
                                       WeightModel weight, bool diagonal) {
    // With no lines, finalisation gives 0 x E and its column sums are E zeros.
    return column_sums(finalize_row_connections(row_conn, n_codes, ordered, weight, diagonal));
}

arma::rowvec aggregate_self_connections(const arma::mat &row_conn, int n_codes, bool ordered,
                                        WeightModel weight) {
    const arma::uword p = code_count(n_codes);
    // No lines: p zeros without the column check that finalisation makes.
    if (row_conn.n_rows == 0)
        return arma::zeros<arma::rowvec>(p);
    return column_sums(finalize_self_connections(row_conn, n_codes, ordered, weight));
}

UnitNetworkCounts accumulate_unit_networks(
    const arma::vec &tensor, const std::vector<int> &dims, const std::vector<int> &dims_sender,
    const std::vector<int> &dims_receiver, const std::vector<int> &dims_mode,
    const arma::imat &context_lookup, const std::vector<int> &unit_rows, const arma::mat &codes,
    const arma::vec &times, bool ordered, WeightModel weight, bool misses, bool diagonal) {
    // Always directed: folding afterwards keeps every line's self-connections.
    const TensorNetworks t =
        apply_tensor_unit(tensor, dims, dims_sender, dims_receiver, dims_mode, context_lookup,
                          unit_rows, codes, times, true, misses);
    const arma::uword p = codes.n_cols;
    UnitNetworkCounts out;
    split_lines(t.row_connection_counts, p, ordered, weight, diagonal, out.connection_counts,
                out.row_connection_counts, out.self_connection_counts,
                out.row_self_connection_counts);
    if (misses)
        split_lines(t.row_miss_counts, p, ordered, weight, diagonal, out.miss_counts,
                    out.row_miss_counts, out.self_miss_counts, out.row_self_miss_counts);
    return out;
}

} // namespace qel
