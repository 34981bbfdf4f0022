#include "convert.hpp"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace qel::py {

namespace {

// Hands a filled heap buffer to NumPy: a capsule owns it and frees it with the
// last array that uses it. Until the capsule exists, the unique_ptr does.
template <typename Result, typename T>
Result wrap(Buffer<T> &&buffer, size_t ndim, const size_t *shape) {
    nb::capsule owner(buffer.data(), [](void *p) noexcept { std::free(p); });
    return Result(buffer.release(), ndim, shape, owner);
}

template <typename T> bool aligned(const T *p) {
    return reinterpret_cast<std::uintptr_t>(p) % alignof(T) == 0;
}

// The array's own memory when it is aligned, else an aligned copy in `storage`.
template <typename T> const T *readable(const T *data, size_t n, Scratch<T> &storage) {
    if (n == 0 || aligned(data))
        return data;
    storage.data.reset(new T[n]);
    std::memcpy(storage.data.get(), data, n * sizeof(T));
    return storage.data.get();
}

} // namespace

VecView view_of(const F64Vector &a, Scratch<double> &storage) {
    return VecView{readable(a.data(), a.size(), storage), a.shape(0)};
}

MatView view_of(const F64Matrix &a, Scratch<double> &storage) {
    return MatView{readable(a.data(), a.size(), storage), a.shape(0), a.shape(1)};
}

FactorView view_of(const I32Matrix &a, Scratch<int32_t> &storage) {
    return FactorView{readable(a.data(), a.size(), storage), a.shape(0), a.shape(1)};
}

template <typename T> const T *held(const T *data, size_t n, bool borrow, Scratch<T> &storage) {
    if (borrow)
        return readable(data, n, storage);
    storage.data.reset(new T[n ? n : 1]);
    if (n)
        std::memcpy(storage.data.get(), data, n * sizeof(T));
    return storage.data.get();
}

template const double *held(const double *, size_t, bool, Scratch<double> &);
template const int32_t *held(const int32_t *, size_t, bool, Scratch<int32_t> &);
template const int64_t *held(const int64_t *, size_t, bool, Scratch<int64_t> &);

Rows copy_of(const F64Matrix &a) {
    Rows rows(a.shape(0), a.shape(1));
    if (rows.n_elem())
        std::memcpy(rows.data(), a.data(), rows.n_elem() * sizeof(double));
    return rows;
}

NumpyMatrix matrix_to_numpy(Rows &&rows) {
    const size_t shape[2] = {rows.n_rows(), rows.n_cols()};
    return wrap<NumpyMatrix>(std::move(rows), 2, shape);
}

NumpyVector vector_to_numpy(Rows &&values) {
    const size_t shape[1] = {values.n_elem()};
    return wrap<NumpyVector>(std::move(values), 1, shape);
}

NumpyIndexVector vector_to_numpy(Indices &&values) {
    const size_t shape[1] = {values.n_elem()};
    return wrap<NumpyIndexVector>(std::move(values), 1, shape);
}

Weights weights_from_object(nb::handle obj) {
    auto array = std::make_shared<F64Vector>(nb::cast<F64Vector>(obj, true));
    auto scratch = std::make_shared<Scratch<double>>();
    const VecView values = view_of(*array, *scratch);
    // The owner keeps the converted array (and an aligned copy, if one was made) alive.
    struct Owner {
        std::shared_ptr<F64Vector> array;
        std::shared_ptr<Scratch<double>> scratch;
    };
    return Weights{values, std::make_shared<Owner>(Owner{std::move(array), std::move(scratch)})};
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
