// The array types at the library's edge: read-only row-major views of input data (the
// caller's own memory where it already has the right layout) and owned row-major result
// buffers, which the binding layer hands to NumPy as they are, without a further copy.
#pragma once

#include "types.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>

namespace qel {

// n_rows x n_cols values, row i at data + i * n_cols. Never written through.
template <typename T> struct RowsView {
    const T *data = nullptr;
    uword n_rows = 0, n_cols = 0;

    const T *row(uword i) const { return data + i * n_cols; }
    T operator()(uword i, uword j) const { return data[i * n_cols + j]; }
};

using MatView = RowsView<double>;
using FactorView = RowsView<std::int32_t>;

// n_elem adjacent values. Never written through.
struct VecView {
    const double *data = nullptr;
    uword n_elem = 0;

    double operator[](uword k) const { return data[k]; }
};

// Asks the system to back a large freshly allocated buffer with huge pages where it offers
// them (Linux), which makes writing it much cheaper; elsewhere, and for small buffers, it
// does nothing.
void prefer_large_pages(void *data, std::size_t bytes);

// An owned n_rows x n_cols row-major buffer: a matrix result, or a vector result (one
// row) that the binding exports as one dimension. Its shape is checked before anything is
// allocated: one whose dimensions' product (zeros left out) times the element size does not
// fit a signed machine word cannot exist as an array, empty or not, and throws
// std::bad_alloc, as an allocation that fails does.
template <typename T> class Buffer {
public:
    Buffer() = default;
    Buffer(uword n_rows, uword n_cols) : n_rows_(n_rows), n_cols_(n_cols) {
        constexpr uword max_elems = PTRDIFF_MAX / sizeof(T);
        const uword r = n_rows ? n_rows : 1, c = n_cols ? n_cols : 1;
        if (r > max_elems / c)
            throw std::bad_alloc();
        // Left uninitialised: every element is written before the buffer is handed out.
        // malloc rather than new: an allocation that cannot be made gives null and is thrown
        // as std::bad_alloc everywhere, also under AddressSanitizer, whose operator new
        // aborts the process instead.
        void *memory = std::malloc(std::max<uword>(n_rows * n_cols, 1) * sizeof(T));
        if (memory == nullptr)
            throw std::bad_alloc();
        data_.reset(static_cast<T *>(memory));
        prefer_large_pages(data_.get(), n_rows * n_cols * sizeof(T));
    }
    static Buffer zeros(uword n_rows, uword n_cols) {
        Buffer b(n_rows, n_cols);
        std::fill(b.data(), b.data() + b.n_elem(), T(0));
        return b;
    }

    uword n_rows() const { return n_rows_; }
    uword n_cols() const { return n_cols_; }
    uword n_elem() const { return n_rows_ * n_cols_; }
    T *data() { return data_.get(); }
    const T *data() const { return data_.get(); }
    T *row(uword i) { return data_.get() + i * n_cols_; }
    const T *row(uword i) const { return data_.get() + i * n_cols_; }
    T &operator[](uword k) { return data_[k]; }
    T operator[](uword k) const { return data_[k]; }
    RowsView<T> view() const { return {data_.get(), n_rows_, n_cols_}; }
    // Gives up the buffer to its new owner, which frees it with std::free.
    T *release() { return data_.release(); }

private:
    struct Free {
        void operator()(T *p) const noexcept { std::free(p); }
    };
    std::unique_ptr<T[], Free> data_;
    uword n_rows_ = 0, n_cols_ = 0;
};

using Rows = Buffer<double>;
using Indices = Buffer<std::int64_t>;

// Values read in place from storage that `owner` keeps alive (a decay function's result).
struct Weights {
    VecView values;
    std::shared_ptr<const void> owner;
};

} // namespace qel
