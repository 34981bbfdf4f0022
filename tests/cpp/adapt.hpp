// The library reads row-major views and returns row-major buffers; the tests build inputs
// and expected values as Armadillo matrices. These wrappers take and give Armadillo values,
// so a test reads as a statement about the numbers, and every call goes through the same
// views the Python binding makes.
#pragma once

#include "arrays.hpp"
#include "tensor.hpp"
#include "weighting.hpp"

#include <armadillo>
#include <cstdint>
#include <vector>

namespace adapt {

// A matrix copied into row-major storage, as the binding finds a C-ordered array.
template <typename T> class RowMajor {
public:
    template <typename M>
    explicit RowMajor(const M &m) : values_(m.n_elem), rows_(m.n_rows), cols_(m.n_cols) {
        for (arma::uword i = 0; i < rows_; ++i)
            for (arma::uword j = 0; j < cols_; ++j)
                values_[i * cols_ + j] = static_cast<T>(m(i, j));
    }
    qel::RowsView<T> view() const { return {values_.data(), rows_, cols_}; }

private:
    std::vector<T> values_;
    arma::uword rows_, cols_;
};

inline qel::VecView view(const arma::vec &v) {
    return {v.memptr(), v.n_elem};
}

inline arma::mat to_mat(const qel::Rows &r) {
    arma::mat m(r.n_rows(), r.n_cols());
    for (arma::uword i = 0; i < r.n_rows(); ++i)
        for (arma::uword j = 0; j < r.n_cols(); ++j)
            m(i, j) = r.row(i)[j];
    return m;
}

inline arma::rowvec to_rowvec(const qel::Rows &r) {
    arma::rowvec v(r.n_elem());
    for (arma::uword k = 0; k < r.n_elem(); ++k)
        v[k] = r.data()[k];
    return v;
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
    const RowMajor<std::int32_t> context(context_lookup);
    const RowMajor<double> code_rows(codes);
    const qel::TensorNetworks t =
        qel::apply_tensor_unit(view(tensor), dims, dims_sender, dims_receiver, dims_mode,
                               context.view(), unit_rows, code_rows.view(), view(times), ordered,
                               misses);
    TensorNetworks out{to_rowvec(t.connection_counts), to_mat(t.row_connection_counts), {}, {}};
    if (misses) {
        out.miss_counts = to_rowvec(t.miss_counts);
        out.row_miss_counts = to_mat(t.row_miss_counts);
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

inline UnitNetworkCounts
accumulate_unit_networks(const arma::vec &tensor, const std::vector<int> &dims,
                         const std::vector<int> &dims_sender, const std::vector<int> &dims_receiver,
                         const std::vector<int> &dims_mode, const arma::imat &context_lookup,
                         const std::vector<int> &unit_rows, const arma::mat &codes,
                         const arma::vec &times, bool ordered, qel::WeightModel weight,
                         bool misses, bool diagonal) {
    const RowMajor<std::int32_t> context(context_lookup);
    const RowMajor<double> code_rows(codes);
    const qel::UnitNetworkCounts c = qel::accumulate_unit_networks(
        view(tensor), dims, dims_sender, dims_receiver, dims_mode, context.view(), unit_rows,
        code_rows.view(), view(times), ordered, weight, misses, diagonal);
    UnitNetworkCounts out{to_rowvec(c.connection_counts),
                          to_mat(c.row_connection_counts),
                          to_rowvec(c.self_connection_counts),
                          to_mat(c.row_self_connection_counts),
                          {},
                          {},
                          {},
                          {}};
    if (misses) {
        out.miss_counts = to_rowvec(c.miss_counts);
        out.row_miss_counts = to_mat(c.row_miss_counts);
        out.self_miss_counts = to_rowvec(c.self_miss_counts);
        out.row_self_miss_counts = to_mat(c.row_self_miss_counts);
    }
    return out;
}

inline arma::mat finalize_row_connections(const arma::mat &row_conn, int n_codes, bool ordered,
                                          qel::WeightModel weight, bool diagonal) {
    const RowMajor<double> lines(row_conn);
    return to_mat(qel::finalize_row_connections(lines.view(), n_codes, ordered, weight, diagonal));
}

inline arma::mat finalize_self_connections(const arma::mat &row_conn, int n_codes, bool ordered,
                                           qel::WeightModel weight) {
    const RowMajor<double> lines(row_conn);
    return to_mat(qel::finalize_self_connections(lines.view(), n_codes, ordered, weight));
}

inline arma::mat weight_rows(const arma::mat &rows, bool ordered, qel::WeightModel weight) {
    const RowMajor<double> lines(rows);
    return to_mat(qel::weight_rows(lines.view(), ordered, weight));
}

inline arma::rowvec aggregate_row_connections(const arma::mat &row_conn, int n_codes,
                                              bool ordered, qel::WeightModel weight,
                                              bool diagonal) {
    const RowMajor<double> lines(row_conn);
    return to_rowvec(
        qel::aggregate_row_connections(lines.view(), n_codes, ordered, weight, diagonal));
}

inline arma::rowvec aggregate_self_connections(const arma::mat &row_conn, int n_codes,
                                               bool ordered, qel::WeightModel weight) {
    const RowMajor<double> lines(row_conn);
    return to_rowvec(qel::aggregate_self_connections(lines.view(), n_codes, ordered, weight));
}

} // namespace adapt
