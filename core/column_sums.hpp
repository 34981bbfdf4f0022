// The order in which sums must be taken to match a column sum of Armadillo's bit for bit:
// one running sum over the values at even positions (0, 2, 4, ...), one over those at odd
// positions, and the two added last. Every sum that must have those bits goes through here,
// a row at a time (ColumnSums); the two kernels of kernels.cpp that write it out say why.
#pragma once

#include "arrays.hpp"
#include "work_meter.hpp"

#include <algorithm>

namespace qel {

// The column sums of rows of `width` values taken one at a time: row k goes into the even
// lane or the odd lane by the parity of its position k, one running sum per column in each.
// Allocated as results are (a width that cannot be had fails as std::bad_alloc).
class ColumnSums {
public:
    explicit ColumnSums(uword width) : even_(Rows::zeros(1, width)), odd_(Rows::zeros(1, width)) {}

    uword width() const { return even_.n_elem(); }

    // Both lanes back to zero, the next row at position 0.
    void clear() {
        std::fill(even_.data(), even_.data() + width(), 0.0);
        std::fill(odd_.data(), odd_.data() + width(), 0.0);
        count_ = 0;
    }

    // The lane of the row at `position`, for callers that add its values themselves.
    double *lane(uword position) { return position % 2 == 0 ? even_.data() : odd_.data(); }
    // The lane of the next row, counting the rows given so far; moves on by one row.
    double *next() { return lane(count_++); }

    // Adds the next row.
    void add(const double *row) {
        meter_.add(static_cast<std::int64_t>(width()));
        double *s = next();
        for (uword c = 0, w = width(); c < w; ++c)
            s[c] += row[c];
    }

    // The sums: each column's even lane plus its odd lane, written to `out` (width values).
    void finish(double *out) const {
        const double *e = even_.data(), *o = odd_.data();
        for (uword c = 0, w = width(); c < w; ++c)
            out[c] = e[c] + o[c];
    }
    Rows result() const {
        Rows out(1, width());
        finish(out.data());
        return out;
    }

private:
    Rows even_, odd_;
    uword count_ = 0;
    WorkMeter meter_; // rows added are work reported to the cancellation hook
};

} // namespace qel
