// The core takes row-major views and returns row-major buffers; the test cases build
// their inputs and state their expectations as Armadillo values. These adapters bridge
// the two: a row-major copy of a matrix or vector that converts to the view a core function
// takes (it lives until the end of the full expression, as long as the call), Armadillo
// copies of results, and the weights of a decay function from an Armadillo vector.
#pragma once

#include "arrays.hpp"

#include <armadillo>
#include <memory>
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

} // namespace adapt
