#include "convert.hpp"

#include <cstring>
#include <memory>

namespace qel::py {

namespace {

// Copies a 2-D array element by element, honouring the strides it reports and
// widening the element type where the library's is wider.
template <typename Dst, typename Array> void copy_matrix(const Array &a, Dst &m) {
    using Src = std::remove_const_t<typename Array::Scalar>;
    const auto *base = static_cast<const Src *>(a.data());
    const int64_t s0 = a.stride(0), s1 = a.stride(1);
    for (size_t i = 0; i < a.shape(0); ++i) {
        const Src *row = base + static_cast<int64_t>(i) * s0;
        for (size_t j = 0; j < a.shape(1); ++j)
            m(i, j) = static_cast<typename Dst::elem_type>(row[static_cast<int64_t>(j) * s1]);
    }
}

// Hands a filled heap buffer to NumPy: a capsule owns it and frees it with the
// last array that uses it. Until the capsule exists, the unique_ptr does.
template <typename Result, typename T>
Result wrap(std::unique_ptr<T[]> buffer, size_t ndim, const size_t *shape) {
    nb::capsule owner(buffer.get(), [](void *p) noexcept { delete[] static_cast<T *>(p); });
    return Result(buffer.release(), ndim, shape, owner);
}

template <typename Vec> Vec to_arma_vector(const F64Vector &a) {
    Vec v(a.shape(0));
    if (v.n_elem)
        std::memcpy(v.memptr(), a.data(), v.n_elem * sizeof(double));
    return v;
}

template <typename Result, typename Elem, typename Vec> Result vector_to_numpy(const Vec &v) {
    const size_t n = v.n_elem;
    std::unique_ptr<Elem[]> buf(new Elem[n]);
    for (size_t k = 0; k < n; ++k)
        buf[k] = static_cast<Elem>(v[k]);
    const size_t shape[1] = {n};
    return wrap<Result>(std::move(buf), 1, shape);
}

} // namespace

arma::rowvec to_rowvec(const F64Vector &a) { return to_arma_vector<arma::rowvec>(a); }
arma::vec to_vec(const F64Vector &a) { return to_arma_vector<arma::vec>(a); }

arma::vec vector_from_object(nb::handle obj) { return to_vec(nb::cast<F64Vector>(obj, true)); }

arma::mat to_mat(const F64Matrix &a) {
    arma::mat m(a.shape(0), a.shape(1));
    copy_matrix(a, m);
    return m;
}

arma::imat to_imat(const I32Matrix &a) {
    arma::imat m(a.shape(0), a.shape(1));
    copy_matrix(a, m);
    return m;
}

NumpyMatrix to_numpy(const arma::mat &m) {
    const size_t r = m.n_rows, c = m.n_cols;
    // r*c is m.n_elem, which Armadillo has already allocated, so it cannot overflow.
    std::unique_ptr<double[]> buf(new double[m.n_elem]);
    for (size_t i = 0; i < r; ++i)
        for (size_t j = 0; j < c; ++j)
            buf[i * c + j] = m(i, j);
    const size_t shape[2] = {r, c};
    return wrap<NumpyMatrix>(std::move(buf), 2, shape);
}

NumpyVector to_numpy(const arma::rowvec &v) { return vector_to_numpy<NumpyVector, double>(v); }
NumpyVector to_numpy(const arma::vec &v) { return vector_to_numpy<NumpyVector, double>(v); }
NumpyIndexVector to_numpy(const arma::uvec &v) {
    return vector_to_numpy<NumpyIndexVector, int64_t>(v);
}

} // namespace qel::py
