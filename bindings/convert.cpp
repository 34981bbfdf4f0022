/*
 * Moves arrays and integer lists between Python and the library. On the way in, arrays of the
 * exact element type are read in place unless misaligned, while ids and levels of other integer
 * widths are converted into a Scratch that the caller supplies and must keep alive as long as the
 * returned view. On the way out, a result's heap buffer passes to NumPy without a copy. Weights
 * returned by a Python callable carry their own owner, because no caller's Scratch outlives them.
 */
#include "convert.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>

namespace qel::py {

namespace {

// Hands a filled heap buffer to NumPy: a capsule owns it and frees it with the
// last array that uses it. Until the capsule exists, the unique_ptr does.
template <typename Result, typename T>
Result wrap(Buffer<T> &&buffer, size_t ndim, const size_t *shape) {
    // std::free means the buffer must come from the malloc family. The capsule is made from data()
    // before release(), so a throw while making it leaves the buffer with its first owner.
    nb::capsule owner(buffer.data(), [](void *p) noexcept { std::free(p); });
    return Result(buffer.release(), ndim, shape, owner);
}

template <typename T> bool aligned(const T *p) {
    // With an 8-byte alignment, address 4100 leaves remainder 4 and counts as misaligned.
    return reinterpret_cast<std::uintptr_t>(p) % alignof(T) == 0;
}

// The array's own memory when it is aligned, else an aligned copy in `storage`.
template <typename T> const T *readable(const T *data, size_t n, Scratch<T> &storage) {
    // Reading a T through a misaligned pointer is undefined, hence the memcpy below, which takes
    // any address. It copies n adjacent elements, so the array must be contiguous.
    if (n == 0 || aligned(data))
        return data;
    storage.data.reset(new T[n]);
    std::memcpy(storage.data.get(), data, n * sizeof(T));
    return storage.data.get();
}

// Calls read(value) for element k of each integer type the dtype can be, as
// read(From), the value read through memcpy (any alignment).
template <typename Read>
void read_integer(const nb::dlpack::dtype &dtype, const unsigned char *at, Read &&read) {
    // The argument only carries the type. read is compiled for all eight integer types, so callers
    // separate signed from unsigned with if constexpr.
    auto as = [&](auto zero) {
        decltype(zero) v;
        std::memcpy(&v, at, sizeof v);
        read(v);
    };
    // Any code but Int is read as unsigned, and any unlisted width as 64 bits. check_integers must
    // therefore run first, or a float32 would be read as uint32.
    const bool is_signed = dtype.code == static_cast<uint8_t>(nb::dlpack::dtype_code::Int);
    switch (dtype.bits) {
    case 8:
        return is_signed ? as(int8_t{}) : as(uint8_t{});
    case 16:
        return is_signed ? as(int16_t{}) : as(uint16_t{});
    case 32:
        return is_signed ? as(int32_t{}) : as(uint32_t{});
    default:
        return is_signed ? as(int64_t{}) : as(uint64_t{});
    }
}

std::string dtype_name(const nb::dlpack::dtype &dtype) {
    using code = nb::dlpack::dtype_code;
    const std::string bits = std::to_string(dtype.bits);
    switch (static_cast<code>(dtype.code)) {
    case code::Float:
        return "float" + bits;
    case code::Complex:
        return "complex" + bits;
    case code::Bool:
        return "bool";
    default:
        return "dtype code " + std::to_string(dtype.code) + " of " + bits + " bits";
    }
}

template <typename Array> void check_integers(const Array &a, const char *name) {
    const nb::dlpack::dtype dtype = a.dtype();
    // These widths match the cases of read_integer. Booleans have their own dtype code and are
    // refused, and an empty array of a wrong type is refused too.
    const bool integer =
        (dtype.code == static_cast<uint8_t>(nb::dlpack::dtype_code::Int) ||
         dtype.code == static_cast<uint8_t>(nb::dlpack::dtype_code::UInt)) &&
        dtype.lanes == 1 &&
        (dtype.bits == 8 || dtype.bits == 16 || dtype.bits == 32 || dtype.bits == 64);
    if (!integer)
        throw nb::type_error(
            (std::string(name) + " must hold integers, not " + dtype_name(dtype) + " values")
                .c_str());
}

// Element (i, j) of an array of `itemsize`-byte values with element strides s0, s1.
const unsigned char *element(const void *data, size_t itemsize, int64_t s0, int64_t s1, size_t i,
                             size_t j) {
    // Strides count elements, not bytes, and are negative for a reversed view: with s0 = -1,
    // itemsize 4 and i = 2, j = 0, the offset is -8 bytes.
    const int64_t offset = (static_cast<int64_t>(i) * s0 + static_cast<int64_t>(j) * s1) *
                           static_cast<int64_t>(itemsize);
    return static_cast<const unsigned char *>(data) + offset;
}

} // namespace

IdView ids_of(const AnyVector &a, const char *name, Scratch<int64_t> &storage) {
    check_integers(a, name);
    const size_t n = a.shape(0);
    storage.data.reset(new int64_t[n ? n : 1]);
    for (size_t k = 0; k < n; ++k)
        read_integer(a.dtype(), element(a.data(), a.itemsize(), a.stride(0), 0, k, 0), [&](auto v) {
            // Signed values skip this test, since -1 compared as unsigned would look too large. A
            // uint64 of 9223372036854775807 passes; one more throws.
            if constexpr (std::is_unsigned_v<decltype(v)>)
                if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
                    throw std::overflow_error(std::string(name) + " holds " + std::to_string(v) +
                                              ", beyond a signed 64-bit integer");
            storage.data[k] = static_cast<int64_t>(v);
        });
    return IdView{storage.data.get(), n};
}

// Unlike ids_of, this clamps values outside int32 instead of throwing, so distinct levels beyond
// the range become equal: 3000000000 and 4000000000 both give 2147483647.
FactorView levels_of(const AnyMatrix &a, const char *name, Scratch<int32_t> &storage) {
    check_integers(a, name);
    const size_t rows = a.shape(0), cols = a.shape(1), n = rows * cols;
    storage.data.reset(new int32_t[n ? n : 1]);
    constexpr int64_t low = std::numeric_limits<int32_t>::min();
    constexpr int64_t high = std::numeric_limits<int32_t>::max();
    for (size_t i = 0; i < rows; ++i)
        for (size_t j = 0; j < cols; ++j)
            read_integer(a.dtype(), element(a.data(), a.itemsize(), a.stride(0), a.stride(1), i, j),
                         [&](auto v) {
                             int32_t level;
                             // Large unsigned values are tested before any signed cast: 2^63 cast
                             // to int64_t would turn negative and clamp to the lowest level
                             // instead of the highest.
                             if constexpr (std::is_unsigned_v<decltype(v)>)
                                 level = v > static_cast<uint64_t>(high)
                                             ? static_cast<int32_t>(high)
                                             : static_cast<int32_t>(v);
                             else
                                 level = static_cast<int32_t>(
                                     std::clamp<int64_t>(static_cast<int64_t>(v), low, high));
                             // The copy is dense and row by row whatever the source strides: with
                             // 3 columns, element (2, 1) goes to slot 7.
                             storage.data[i * cols + j] = level;
                         });
    return FactorView{storage.data.get(), rows, cols};
}

// The view owns nothing: it stays valid only while both the array and storage live.
VecView view_of(const F64Vector &a, Scratch<double> &storage) {
    return VecView{readable(a.data(), a.size(), storage), a.shape(0)};
}

MatView view_of(const F64Matrix &a, Scratch<double> &storage) {
    return MatView{readable(a.data(), a.size(), storage), a.shape(0), a.shape(1)};
}

FactorView view_of(const I32Matrix &a, Scratch<int32_t> &storage) {
    return FactorView{readable(a.data(), a.size(), storage), a.shape(0), a.shape(1)};
}

IdView view_of(const I64Vector &a, Scratch<int64_t> &storage) {
    return IdView{readable(a.data(), a.size(), storage), a.shape(0)};
}

// Without borrow the data is copied even when aligned, so later changes to the caller's array are
// not seen. With borrow a misaligned array is still copied.
template <typename T> const T *held(const T *data, size_t n, bool borrow, Scratch<T> &storage) {
    if (borrow)
        return readable(data, n, storage);
    storage.data.reset(new T[n ? n : 1]);
    if (n)
        std::memcpy(storage.data.get(), data, n * sizeof(T));
    return storage.data.get();
}

// The template's body is visible only in this source file, so another element type needs its own
// instantiation here.
template const double *held(const double *, size_t, bool, Scratch<double> &);
template const int32_t *held(const int32_t *, size_t, bool, Scratch<int32_t> &);
template const int64_t *held(const int64_t *, size_t, bool, Scratch<int64_t> &);

// memcpy accepts a misaligned source, so this needs no Scratch.
Rows copy_of(const F64Matrix &a) {
    Rows rows(a.shape(0), a.shape(1));
    if (rows.n_elem())
        std::memcpy(rows.data(), a.data(), rows.n_elem() * sizeof(double));
    return rows;
}

NumpyMatrix matrix_to_numpy(Rows &&rows) {
    // The shape is read first, because wrap releases the buffer.
    const size_t shape[2] = {rows.n_rows(), rows.n_cols()};
    return wrap<NumpyMatrix>(std::move(rows), 2, shape);
}

NumpyVector vector_to_numpy(Rows &&values) {
    // n_elem drops the row structure: a 2 by 3 Rows becomes a vector of 6.
    const size_t shape[1] = {values.n_elem()};
    return wrap<NumpyVector>(std::move(values), 1, shape);
}

NumpyIndexVector vector_to_numpy(Indices &&values) {
    const size_t shape[1] = {values.n_elem()};
    return wrap<NumpyIndexVector>(std::move(values), 1, shape);
}

Weights weights_from_object(nb::handle obj) {
    // The cast may convert, so the callable can return a list or another dtype; a failed
    // conversion throws. The length is not checked here.
    auto array = std::make_shared<F64Vector>(nb::cast<F64Vector>(obj, true));
    auto scratch = std::make_shared<Scratch<double>>();
    const VecView values = view_of(*array, *scratch);
    // The owner keeps the converted array (and an aligned copy, if one was made) alive.
    struct Owner {
        std::shared_ptr<F64Vector> array;
        std::shared_ptr<Scratch<double>> scratch;
    };
    // Moving the shared pointers leaves the array and scratch where they are, so the pointer in
    // values stays valid.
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
    // A false return only means no match, so the pending Python error is cleared first.
    if (!snapshot.is_valid()) {
        PyErr_Clear();
        return false;
    }
    // The tuple's size is fixed, so the loop bound holds even if the source list changes during
    // conversion.
    const Py_ssize_t size = PyTuple_GET_SIZE(snapshot.ptr());
    value.reserve(static_cast<size_t>(size));
    make_caster<int> item;
    for (Py_ssize_t k = 0; k < size; ++k) {
        // One item that does not fit an int rejects the whole list; an empty sequence is accepted
        // as an empty list.
        if (!item.from_python(PyTuple_GET_ITEM(snapshot.ptr(), k),
                              flags_for_local_caster<int>(flags), cleanup))
            return false;
        value.push_back(item.operator cast_t<int>());
    }
    return true;
}

} // namespace nanobind::detail
