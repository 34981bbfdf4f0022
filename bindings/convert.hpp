// Conversions between Python objects and library values: every argument kind,
// every result kind, and the signature text each kind renders as.
#pragma once

#include "arrays.hpp"
#include "pipeline.hpp"

#include <cstdint>
#include <memory>
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <vector>

namespace qel::py {

namespace nb = nanobind;

// Array arguments. The element type is const so that read-only arrays (broadcast
// views, memory maps) are accepted: the library never writes its inputs. Arrays of
// another dtype or memory order are converted to these by nanobind.
using F64Vector = nb::ndarray<const double, nb::ndim<1>, nb::c_contig, nb::device::cpu>;
using F64Matrix = nb::ndarray<const double, nb::ndim<2>, nb::c_contig, nb::device::cpu>;
using I32Matrix = nb::ndarray<const int32_t, nb::ndim<2>, nb::c_contig, nb::device::cpu>;
using I64Vector = nb::ndarray<const int64_t, nb::ndim<1>, nb::c_contig, nb::device::cpu>;

// An integer-list argument (indices, dims, unit rows). Converted from one snapshot of
// the Python sequence, so that an item's __index__ cannot change what is being read.
struct IntList : std::vector<int> {};

// Integer array arguments of the private module, taken in any dtype and layout, without
// conversion, so that each value is checked in its own type (see ids_of, levels_of).
using AnyVector = nb::ndarray<nb::ro, nb::ndim<1>, nb::device::cpu>;
using AnyMatrix = nb::ndarray<nb::ro, nb::ndim<2>, nb::device::cpu>;

// Results: fresh NumPy arrays that own their buffer through a capsule.
using NumpyVector = nb::ndarray<nb::numpy, double, nb::ndim<1>>;
using NumpyMatrix = nb::ndarray<nb::numpy, double, nb::ndim<2>>;
using NumpyIndexVector = nb::ndarray<nb::numpy, int64_t, nb::ndim<1>>;

// In-place views of array arguments. nanobind has already converted any other dtype or
// memory order into a C-contiguous temporary that lives for the call; an array at a
// misaligned address is copied once more into `storage`, since it cannot be read through
// a typed pointer. The view is valid while the argument and `storage` live, and only
// while no Python code runs that could change the caller's array.
template <typename T> struct Scratch {
    std::unique_ptr<T[]> data;
};
VecView view_of(const F64Vector &a, Scratch<double> &storage);
MatView view_of(const F64Matrix &a, Scratch<double> &storage);
FactorView view_of(const I32Matrix &a, Scratch<int32_t> &storage);
IdView view_of(const I64Vector &a, Scratch<int64_t> &storage);

// The values of an array argument (n elements at data) that a call reads without the
// interpreter lock, when other threads may run: a copy taken now, with the lock held, or,
// when the caller vouches that no other thread reaches the array (borrow), the array's own
// memory as view_of reads it. Valid while the argument and `storage` live.
template <typename T> const T *held(const T *data, size_t n, bool borrow, Scratch<T> &storage);

// The values of a 1-D array of any integer dtype (signed or unsigned, any width, layout or
// alignment), each checked in its own type and copied into `storage` as int64: one beyond
// int64 (uint64 from 2^63 on) throws OverflowError, an array of anything but integers
// (floats, bools) TypeError, both naming the argument: nothing is truncated or wrapped.
IdView ids_of(const AnyVector &a, const char *name, Scratch<int64_t> &storage);

// The levels of a 2-D array of any integer dtype, copied into `storage` as row-major int32,
// each one beyond int32 saturated: every axis is shorter than 2^31 - 1, so such a level is
// reported as the level outside its axis that it is, never wrapped onto a valid one.
// Anything but integers throws TypeError naming the argument.
FactorView levels_of(const AnyMatrix &a, const char *name, Scratch<int32_t> &storage);

// An owned row-major copy of a matrix argument, for calls that run Python code (a decay
// callable may change the caller's array while the library reads it).
Rows copy_of(const F64Matrix &a);

// Results: the buffer becomes the NumPy array's own memory, without a copy.
NumpyMatrix matrix_to_numpy(Rows &&rows);
NumpyVector vector_to_numpy(Rows &&values);
NumpyIndexVector vector_to_numpy(Indices &&values);

// Any Python object converted as a float64 vector argument is (implicit conversion
// allowed), read in place and kept alive by the result; on failure the Python error the
// attempt set, or std::bad_cast.
Weights weights_from_object(nb::handle obj);

} // namespace qel::py

namespace nanobind::detail {

// Takes a tuple of the sequence first (a tuple owns its items and cannot change), then
// converts its items as nanobind converts a std::vector<int>: the same sequences, the
// same items and the same failures are accepted and rejected.
template <> struct type_caster<qel::py::IntList> {
    NB_TYPE_CASTER(qel::py::IntList,
                   io_name("collections.abc.Sequence", "list") + const_name("[int]"))
    bool from_python(handle src, uint32_t flags, cleanup_list *cleanup) noexcept;
};

} // namespace nanobind::detail

// The const element types above would render as read-only arrays, so every function
// gives its signature with nb::sig, from the table in bindings/surface.py.
