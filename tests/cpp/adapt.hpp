// The core takes row-major views and returns row-major buffers; the test cases build
// their inputs and state their expectations as Armadillo values. These adapters bridge
// the two: a row-major copy of a matrix or vector that converts to the view a core function
// takes (it lives until the end of the full expression, as long as the call), Armadillo
// copies of results, the weights of a decay function from an Armadillo vector, and
// Armadillo forms of the core's fold, pair products and weight models.
#pragma once

#include "arrays.hpp"
#include "kernels.hpp"
#include "messages.hpp"
#include "pipeline.hpp"
#include "tensor.hpp"
#include "weighting.hpp"

#include <armadillo>
#include <cmath>
#include <memory>
#include <stdexcept>
#include <vector>

namespace adapt {

// A row-major copy of m, element type T: converts to RowsView<T>, and for double also to
// VecView (all elements, in row-major order; for a vector that is its order).
template <typename T> class RowMajor {
public:
    template <typename E>
    explicit RowMajor(const arma::Mat<E> &m)
        : n_rows_(m.n_rows), n_cols_(m.n_cols), data_(m.n_elem) {
        for (arma::uword i = 0; i < m.n_rows; ++i)
            for (arma::uword j = 0; j < m.n_cols; ++j)
                data_[i * m.n_cols + j] = static_cast<T>(m(i, j));
    }

    operator qel::RowsView<T>() const { return {data_.data(), n_rows_, n_cols_}; }
    operator qel::VecView() const { return {data_.data(), data_.size()}; }

private:
    arma::uword n_rows_, n_cols_;
    std::vector<T> data_;
};

template <typename E> RowMajor<double> rows(const arma::Mat<E> &m) {
    return RowMajor<double>(m);
}
template <typename E> RowMajor<std::int32_t> factors(const arma::Mat<E> &m) {
    return RowMajor<std::int32_t>(m);
}

// A result as a matrix of the same shape.
template <typename T> arma::mat mat(const qel::Buffer<T> &b) {
    arma::mat m(b.n_rows(), b.n_cols());
    for (arma::uword i = 0; i < b.n_rows(); ++i)
        for (arma::uword j = 0; j < b.n_cols(); ++j)
            m(i, j) = static_cast<double>(b.row(i)[j]);
    return m;
}

// A vector result (every element, in order) as a row or a column vector.
template <typename T> arma::rowvec rowvec(const qel::Buffer<T> &b) {
    arma::rowvec v(b.n_elem());
    for (arma::uword k = 0; k < b.n_elem(); ++k)
        v[k] = static_cast<double>(b[k]);
    return v;
}
template <typename T> arma::vec vec(const qel::Buffer<T> &b) {
    arma::vec v(b.n_elem());
    for (arma::uword k = 0; k < b.n_elem(); ++k)
        v[k] = static_cast<double>(b[k]);
    return v;
}

// Weights read from a vector that they keep alive, as a decay function returns them.
inline qel::Weights weights(arma::vec w) {
    auto owner = std::make_shared<arma::vec>(std::move(w));
    return qel::Weights{qel::VecView{owner->memptr(), owner->n_elem}, owner};
}

// The tensor and weighting functions with Armadillo arguments and results, so that their
// test cases read as statements about the numbers; every call goes through the views the
// Python binding makes.
inline qel::VecView view(const arma::vec &v) {
    return {v.memptr(), v.n_elem};
}

struct TensorNetworks {
    arma::rowvec connection_counts;
    arma::mat row_connection_counts;
    arma::rowvec miss_counts;
    arma::mat row_miss_counts;
};

// Context factors are int32 to the library, as the binding takes them.
inline TensorNetworks apply_tensor_unit(const arma::vec &tensor, const std::vector<int> &dims,
                                        const std::vector<int> &dims_sender,
                                        const std::vector<int> &dims_receiver,
                                        const std::vector<int> &dims_mode,
                                        const arma::imat &context_lookup,
                                        const std::vector<int> &unit_rows, const arma::mat &codes,
                                        const arma::vec &times, bool ordered, bool misses) {
    const auto context = factors(context_lookup);
    const auto code_rows = rows(codes);
    const qel::TensorNetworks t =
        qel::apply_tensor_unit(view(tensor), dims, dims_sender, dims_receiver, dims_mode, context,
                               unit_rows, code_rows, view(times), ordered, misses);
    TensorNetworks out{rowvec(t.connection_counts), mat(t.row_connection_counts), {}, {}};
    if (misses) {
        out.miss_counts = rowvec(t.miss_counts);
        out.row_miss_counts = mat(t.row_miss_counts);
    }
    return out;
}

struct UnitNetworkCounts {
    arma::rowvec connection_counts;
    arma::mat row_connection_counts;
    arma::rowvec self_connection_counts;
    arma::mat row_self_connection_counts;
    arma::rowvec miss_counts;
    arma::mat row_miss_counts;
    arma::rowvec self_miss_counts;
    arma::mat row_self_miss_counts;
};

inline UnitNetworkCounts accumulate_unit_networks(
    const arma::vec &tensor, const std::vector<int> &dims, const std::vector<int> &dims_sender,
    const std::vector<int> &dims_receiver, const std::vector<int> &dims_mode,
    const arma::imat &context_lookup, const std::vector<int> &unit_rows, const arma::mat &codes,
    const arma::vec &times, bool ordered, qel::WeightModel weight, bool misses, bool diagonal) {
    const auto context = factors(context_lookup);
    const auto code_rows = rows(codes);
    const qel::UnitNetworkCounts c = qel::accumulate_unit_networks(
        view(tensor), dims, dims_sender, dims_receiver, dims_mode, context, unit_rows, code_rows,
        view(times), ordered, weight, misses, diagonal);
    UnitNetworkCounts out{rowvec(c.connection_counts),
                          mat(c.row_connection_counts),
                          rowvec(c.self_connection_counts),
                          mat(c.row_self_connection_counts),
                          {},
                          {},
                          {},
                          {}};
    if (misses) {
        out.miss_counts = rowvec(c.miss_counts);
        out.row_miss_counts = mat(c.row_miss_counts);
        out.self_miss_counts = rowvec(c.self_miss_counts);
        out.row_self_miss_counts = mat(c.row_self_miss_counts);
    }
    return out;
}

inline arma::mat finalize_row_connections(const arma::mat &row_conn, int n_codes, bool ordered,
                                          qel::WeightModel weight, bool diagonal) {
    const auto lines = rows(row_conn);
    return mat(qel::finalize_row_connections(lines, n_codes, ordered, weight, diagonal));
}

inline arma::mat finalize_self_connections(const arma::mat &row_conn, int n_codes, bool ordered,
                                           qel::WeightModel weight) {
    const auto lines = rows(row_conn);
    return mat(qel::finalize_self_connections(lines, n_codes, ordered, weight));
}

inline arma::mat weight_rows(const arma::mat &rows, bool ordered, qel::WeightModel weight) {
    const auto lines = adapt::rows(rows);
    return mat(qel::weight_rows(lines, ordered, weight));
}

inline arma::rowvec aggregate_row_connections(const arma::mat &row_conn, int n_codes, bool ordered,
                                              qel::WeightModel weight, bool diagonal) {
    const auto lines = rows(row_conn);
    return rowvec(qel::aggregate_row_connections(lines, n_codes, ordered, weight, diagonal));
}

inline arma::rowvec aggregate_self_connections(const arma::mat &row_conn, int n_codes, bool ordered,
                                               qel::WeightModel weight) {
    const auto lines = rows(row_conn);
    return rowvec(qel::aggregate_self_connections(lines, n_codes, ordered, weight));
}

// Forms with Armadillo arguments of what the core offers only on views and buffers.

// Folds a directed row whose length n need not be a square: p = round(sqrt(n)), missing
// trailing values count as 0 and values from position p*p on are ignored; the fold itself
// is the core's. Without the diagonal p < 2 throws std::out_of_range.
inline arma::rowvec fold_to_unordered(arma::vec directed, bool diagonal) {
    const arma::uword n = directed.n_elem;
    const auto p = static_cast<arma::uword>(std::round(std::sqrt(static_cast<double>(n))));
    if (!diagonal && p < 2)
        throw std::out_of_range(qel::messages::trimatu_out_of_bounds);
    if (n != p * p)
        directed.resize(p * p);
    arma::rowvec out(qel::pair_count(p, diagonal));
    qel::fold_directed(directed.memptr(), p, diagonal, out.memptr());
    return out;
}

// x_i * x_j for every pair i < j, in pair order: row_connections of x as a one-row matrix.
inline arma::rowvec upper_pair_products(const arma::rowvec &x) {
    return rowvec(qel::row_connections(rows(x), false));
}

// The weight model on one row, in place: weight_rows of the row as a one-row matrix.
inline void apply_weight_model(arma::rowvec &row, qel::WeightModel model, bool ordered) {
    row = rowvec(qel::weight_rows(rows(row), ordered, model));
}

} // namespace adapt
