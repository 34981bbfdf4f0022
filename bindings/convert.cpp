#include "convert.hpp"

#include <cstring>
#include <memory>

namespace qel::py {

namespace {

// A C-contiguous r x c buffer read as Armadillo's column-major c x r matrix is the
// transpose of the array, without a copy. Only read: the caller's memory is never written.
template <typename T> const arma::Mat<T> transposed_view(const T *data, size_t r, size_t c) {
    return arma::Mat<T>(const_cast<T *>(data), c, r, /*copy_aux_mem=*/false, /*strict=*/true);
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

arma::rowvec to_rowvec(const F64Vector &a) {
    return to_arma_vector<arma::rowvec>(a);
}
arma::vec to_vec(const F64Vector &a) {
    return to_arma_vector<arma::vec>(a);
}

arma::vec vector_from_object(nb::handle obj) {
    return to_vec(nb::cast<F64Vector>(obj, true));
}

arma::mat to_mat(const F64Matrix &a) {
    if (a.size() == 0)
        return arma::mat(a.shape(0), a.shape(1));
    return transposed_view(a.data(), a.shape(0), a.shape(1)).t();
}

arma::imat to_imat(const I32Matrix &a) {
    if (a.size() == 0)
        return arma::imat(a.shape(0), a.shape(1));
    // Widened with its sign to 64 bits, element by element.
    return arma::conv_to<arma::imat>::from(transposed_view(a.data(), a.shape(0), a.shape(1)).t());
}

NumpyMatrix to_numpy(const arma::mat &m) {
    const size_t r = m.n_rows, c = m.n_cols;
    // r*c is m.n_elem, which Armadillo has already allocated, so it cannot overflow.
    std::unique_ptr<double[]> buf(new double[m.n_elem]);
    if (m.n_elem) {
        // The C-ordered result is the column-major transpose: write it straight into buf.
        arma::mat target(buf.get(), c, r, /*copy_aux_mem=*/false, /*strict=*/true);
        target = m.t();
    }
    const size_t shape[2] = {r, c};
    return wrap<NumpyMatrix>(std::move(buf), 2, shape);
}

NumpyVector to_numpy(const arma::rowvec &v) {
    return vector_to_numpy<NumpyVector, double>(v);
}
NumpyVector to_numpy(const arma::vec &v) {
    return vector_to_numpy<NumpyVector, double>(v);
}
NumpyIndexVector to_numpy(const arma::uvec &v) {
    return vector_to_numpy<NumpyIndexVector, int64_t>(v);
}

} // namespace qel::py

namespace nanobind::detail {

bool type_caster<qel::py::IntList>::from_python(handle src, uint32_t flags,
                                                cleanup_list *cleanup) noexcept {
    value.clear();
    // str and bytes are sequences, but never a list of integers.
    if (PyUnicode_CheckExact(src.ptr()) || PyBytes_CheckExact(src.ptr()) ||
        !PySequence_Check(src.ptr()))
        return false;
    // A new reference: the same tuple for a tuple, a copy of the item pointers otherwise.
    object snapshot = steal(PySequence_Tuple(src.ptr()));
    if (!snapshot.is_valid()) {
        PyErr_Clear();
        return false;
    }
    const Py_ssize_t size = PyTuple_GET_SIZE(snapshot.ptr());
    value.reserve(static_cast<size_t>(size));
    make_caster<int> item;
    for (Py_ssize_t k = 0; k < size; ++k) {
        if (!item.from_python(PyTuple_GET_ITEM(snapshot.ptr(), k),
                              flags_for_local_caster<int>(flags), cleanup))
            return false;
        value.push_back(item.operator cast_t<int>());
    }
    return true;
}

} // namespace nanobind::detail
