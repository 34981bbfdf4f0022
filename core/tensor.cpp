#include "tensor.hpp"

#include "cancel.hpp"
#include "kernels.hpp"
#include "messages.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#endif

namespace qel {

namespace {

using std::int64_t;

// Truncates toward zero to a 32-bit int. NaN gives 0 and values beyond the range
// saturate, so no input reaches an undefined conversion.
std::int32_t truncate_to_int32(double x) {
    if (std::isnan(x))
        return 0;
    if (x >= 2147483647.0)
        return std::numeric_limits<std::int32_t>::max();
    if (x <= -2147483648.0)
        return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(x);
}

// Rows of a ground scan between two questions to the cancellation hook. A shorter scan asks
// nothing: its caller counts it with the rest of the unit row's work.
constexpr uword rows_per_poll = 1024;

// The six argument checks, in order. Returns whether the call runs in default mode.
bool validate(VecView tensor, const std::vector<int> &dims, const std::vector<int> &dims_receiver,
              FactorView context_lookup, const std::vector<int> &unit_rows, MatView codes,
              VecView times) {
    // The product is exact while it fits 64 bits; a larger one matches no tensor length.
    std::uint64_t product = 1;
    bool product_overflow = false;
    for (int d : dims) {
        if (d < 1)
            throw std::invalid_argument("tensor dims must be positive");
        const auto du = static_cast<std::uint64_t>(d);
        if (product > std::numeric_limits<std::uint64_t>::max() / du)
            product_overflow = true;
        else
            product *= du;
    }
    if (product_overflow || product != tensor.n_elem)
        throw std::invalid_argument("tensor length does not match the product of dims");

    const uword n = context_lookup.n_cols, rows = codes.n_rows;
    const bool default_mode = dims.size() == 1 && dims[0] == 2;
    if (!default_mode && dims.size() != n + 1)
        throw std::invalid_argument("dims must have one entry per context column plus one");
    if (times.n_elem < rows || (n > 0 && context_lookup.n_rows < rows))
        throw std::invalid_argument("times and context_lookup must cover every code row");
    for (int r : unit_rows)
        if (r < 0 || static_cast<uword>(r) >= rows)
            throw std::out_of_range("unit row index out of range");
    for (int a : dims_receiver)
        if (a < 0 || static_cast<uword>(a) > n)
            throw std::out_of_range("receiver dimension out of range");
    return default_mode;
}

// The lowest row k in [from, to) whose time can reach `response_time` under a window of
// at most `max_window`: fl(t[k] + max_window) > response_time (false for NaN), or `to`.
// On x86-64 sixteen rows are tested at a time with SSE2, by their largest time: rounding is
// monotone, so some row of a block passes exactly when its largest non-NaN time does (NaN
// times are passed over by the maximum, as they fail the test). Elsewhere, and to find the
// row within a block that passes, rows are tested one at a time.
uword first_reaching(const double *t, uword from, uword to, double max_window,
                     double response_time) {
    uword k = from;
#if defined(__SSE2__) || defined(_M_X64)
    const double lowest = -std::numeric_limits<double>::infinity();
    for (; k + 16 <= to; k += 16) {
        // _mm_max_pd(x, m) gives m where x is NaN, and m is never NaN.
        __m128d m0 = _mm_set1_pd(lowest), m1 = m0;
        for (uword l = 0; l < 16; l += 4) {
            m0 = _mm_max_pd(_mm_loadu_pd(t + k + l), m0);
            m1 = _mm_max_pd(_mm_loadu_pd(t + k + l + 2), m1);
        }
        const __m128d m = _mm_max_pd(m0, m1);
        const double latest = std::max(_mm_cvtsd_f64(m), _mm_cvtsd_f64(_mm_unpackhi_pd(m, m)));
        if (latest + max_window > response_time)
            break;
    }
#endif
    while (k < to && !(t[k] + max_window > response_time))
        ++k;
    return k;
}

} // namespace

int64_t flat_index(const std::vector<int> &indices, const std::vector<int> &dims) {
    if (indices.size() != dims.size())
        throw std::invalid_argument("Number of indices must match number of dimensions.");
    constexpr int64_t max = std::numeric_limits<int64_t>::max();
    // Below 2^32 a stride times a 32-bit size fits 64 bits without a division to check it.
    constexpr int64_t small_stride = int64_t(1) << 32;
    // Invariant: position < stride, so while stride * d fits, position + i * stride fits
    // too. Only the axis whose stride * d exceeds 64 bits needs a test of the position,
    // and past it any index above 0 overflows.
    int64_t position = 0, stride = 1;
    bool stride_overflow = false, overflow = false;
    for (std::size_t a = 0; a < dims.size(); ++a) {
        const int d = dims[a], i = indices[a];
        if (d < 1 || i < 0 || i >= d)
            throw std::out_of_range(messages::tensor_index_out_of_range);
        // A position that does not fit is reported after the loop, so that a bad index
        // on a later axis still decides the error.
        if (stride_overflow) {
            overflow = overflow || i > 0;
        } else if (stride <= small_stride || stride <= max / d) {
            position += i * stride;
            stride *= d;
        } else {
            // position + i * stride <= max, tested without forming the product.
            if (i > 0 && stride > (max - position) / i)
                overflow = true;
            else
                position += i * stride;
            stride_overflow = true;
        }
    }
    if (overflow)
        throw std::overflow_error("Tensor position does not fit in a signed 64-bit integer.");
    return position;
}

TensorScan::TensorScan(VecView tensor, const std::vector<int> &dims,
                       const std::vector<int> &dims_receiver, FactorView context_lookup,
                       const std::vector<int> &unit_rows, MatView codes, VecView times)
    : codes_(codes), times_(times), context_(context_lookup) {
    default_mode_ = validate(tensor, dims, dims_receiver, context_lookup, unit_rows, codes, times);
    const uword n_units = unit_rows.size();
    rows_.reserve(n_units);
    for (int r : unit_rows)
        rows_.push_back(static_cast<uword>(r));
    // Every row below the largest unit row can be a ground row of some unit row.
    const uword n_candidates = rows_.empty() ? 0 : *std::max_element(rows_.begin(), rows_.end());

    if (default_mode_) {
        defaults_[0] = truncate_to_int32(tensor[0]);
        defaults_[1] = truncate_to_int32(tensor[1]);
        response_weight_.assign(n_units, defaults_[0]);
        find_reach(defaults_[1], n_candidates);
        return;
    }

    // General mode. A pair position splits into a part from the ground row's sender axes,
    // a part from the response row's receiver axes and the mode: the mode axis is last,
    // so mode 1 (the windows) is one contiguous slice, window_offset_ past the weights.
    values_ = tensor.data;
    const uword n = context_lookup.n_cols;
    std::vector<char> receiver(n, 0);
    for (int a : dims_receiver)
        if (static_cast<std::size_t>(a) < n) // the mode axis keeps its own index
            receiver[static_cast<std::size_t>(a)] = 1;
    std::vector<int64_t> strides(n + 1);
    int64_t stride = 1;
    for (uword a = 0; a <= n; ++a) {
        strides[a] = stride;
        if (a < n) // the product of all dims is the tensor length, so every stride fits
            stride *= dims[a];
    }
    window_offset_ = strides[n];
    for (uword a = 0; a < n; ++a)
        if (!receiver[a])
            sender_axes_.push_back(SenderAxis{a, strides[a], dims[a]});

    // Each unit row's response index must address the tensor with mode 1 (so a mode axis
    // of fewer than 2 levels fails here); its weight is the entry with mode 0.
    std::vector<int> index(n + 1);
    response_weight_.reserve(n_units);
    receiver_base_.reserve(n_units);
    for (uword i : rows_) {
        for (uword a = 0; a < n; ++a)
            index[a] = context_lookup(i, a);
        index[n] = 1;
        flat_index(index, dims);
        index[n] = 0;
        response_weight_.push_back(
            truncate_to_int32(tensor[static_cast<uword>(flat_index(index, dims))]));
        int64_t base = 0;
        for (uword a = 0; a < n; ++a)
            if (receiver[a])
                base += static_cast<int64_t>(index[a]) * strides[a];
        receiver_base_.push_back(base);
    }

    // The largest window any pair can look up bounds every reach; NaN windows reach nothing.
    double max_window = -std::numeric_limits<double>::infinity();
    if (!rows_.empty()) {
        const auto slice = static_cast<uword>(window_offset_);
        for (uword pos = slice; pos < 2 * slice; ++pos)
            if (tensor[pos] > max_window)
                max_window = tensor[pos];
    }
    find_reach(max_window, n_candidates);
}

// Finds each unit row's lowest reachable row, and in general mode checks that every row
// below the largest unit row has sender factors that address the tensor (a bad factor fails
// the call even outside every window). A row k can reach response time t only if
// fl(t[k] + W) > t, W the largest window: rounding is monotone, and where t[k] + W is NaN
// (infinities of opposite signs) t[k] + w is NaN or -inf for every window w <= W. The lowest
// such row only rises with t, so one forward pass serves all unit rows taken by time.
void TensorScan::find_reach(double max_window, uword n_candidates) {
    if (!default_mode_ && !sender_axes_.empty())
        for (uword k0 = 0; k0 < n_candidates; k0 += rows_per_poll) {
            const uword k1 = std::min(n_candidates, k0 + rows_per_poll);
            poll_cancel(static_cast<std::int64_t>((k1 - k0) * sender_axes_.size()));
            for (uword k = k0; k < k1; ++k)
                for (const SenderAxis &axis : sender_axes_) {
                    const std::int32_t f = context_(k, axis.column);
                    if (f < 0 || f >= axis.levels)
                        throw std::out_of_range(messages::tensor_index_out_of_range);
                }
        }

    const uword n_units = rows_.size();
    const double *t = times_.data;
    first_reach_.assign(n_units, 0);
    // A NaN response time is reached by no row.
    std::vector<uword> order;
    order.reserve(n_units);
    for (uword u = 0; u < n_units; ++u) {
        if (std::isnan(t[rows_[u]]))
            first_reach_[u] = rows_[u];
        else
            order.push_back(u);
    }
    const auto earlier = [&](uword a, uword b) { return t[rows_[a]] < t[rows_[b]]; };
    if (!std::is_sorted(order.begin(), order.end(), earlier)) // rows mostly come in time order
        std::sort(order.begin(), order.end(), earlier);
    uword k = 0;
    for (uword u : order) {
        k = first_reaching(t, k, n_candidates, max_window, t[rows_[u]]);
        first_reach_[u] = std::min(k, rows_[u]);
    }
}

void TensorScan::report(uword u0, uword u1, std::int64_t line) const {
    uword scanned = 0;
    for (uword u = u0; u < u1; ++u)
        scanned += rows_[u] - first_reach_[u];
    poll_cancel(static_cast<std::int64_t>(scanned * (codes_.n_cols + 1)) +
                static_cast<std::int64_t>(u1 - u0) * line);
}

int64_t TensorScan::sender_position(uword k) const {
    int64_t pos = 0;
    for (const SenderAxis &axis : sender_axes_)
        pos += static_cast<int64_t>(context_(k, axis.column)) * axis.stride;
    return pos;
}

template <typename Visit> bool TensorScan::each_ground_row(uword u, Visit &&visit) const {
    const uword p = codes_.n_cols, i = rows_[u], lowest = first_reach_[u];
    const double *t = times_.data;
    const double ti = t[i];
    // From row i-1 down. The window test is strict, and any NaN fails it.
    // The rows are taken a block at a time, each full block reported to the cancellation
    // hook.
    const auto block_end = [&](uword k) {
        if (k - lowest <= rows_per_poll)
            return lowest;
        poll_cancel(static_cast<std::int64_t>(rows_per_poll * (p + 1)));
        return k - rows_per_poll;
    };
    if (default_mode_) {
        const double weight = defaults_[0], window = defaults_[1];
        for (uword k = i; k > lowest;)
            for (const uword stop = block_end(k); k > stop;) {
                --k;
                if (window + t[k] > ti && !visit(k, weight))
                    return false;
            }
        return true;
    }
    const int64_t base = receiver_base_[u];
    for (uword k = i; k > lowest;)
        for (const uword stop = block_end(k); k > stop;) {
            --k;
            const auto pos = static_cast<uword>(sender_position(k) + base);
            if (values_[pos + static_cast<uword>(window_offset_)] + t[k] > ti &&
                !visit(k, values_[pos]))
                return false;
        }
    return true;
}

void TensorScan::ground(uword u, double *v) const {
    const uword p = codes_.n_cols;
    std::fill(v, v + p, 0.0);
    // Summed from the nearest row down: the order fixes the rounding of the sum.
    each_ground_row(u, [&](uword k, double weight) {
        const double *x = codes_.row(k);
        for (uword a = 0; a < p; ++a)
            v[a] += weight * x[a];
        return true;
    });
}

bool TensorScan::ground_mask(uword u, const std::uint64_t *row_masks, const char *countable,
                             uword words, std::uint64_t *mask) const {
    constexpr double low = 0x1p-256, high = 0x1p256;
    std::fill(mask, mask + words, std::uint64_t{0});
    // A weight of +-0.0 adds +-0.0 to every ground value of a countable row: none changes.
    return each_ground_row(u, [&](uword k, double weight) {
        if (!countable[k] || !(weight == 0.0 || (weight >= low && weight <= high)))
            return false;
        if (weight != 0.0) {
            const std::uint64_t *m = row_masks + k * words;
            for (uword w = 0; w < words; ++w)
                mask[w] |= m[w];
        }
        return true;
    });
}

void TensorScan::ground_rows(uword u, std::vector<uword> &rows,
                             std::vector<double> &weights) const {
    each_ground_row(u, [&](uword k, double weight) {
        rows.push_back(k);
        weights.push_back(weight);
        return true;
    });
}

TensorNetworks apply_tensor_unit(VecView tensor, const std::vector<int> &dims,
                                 const std::vector<int> & /*dims_sender*/,
                                 const std::vector<int> &dims_receiver,
                                 const std::vector<int> & /*dims_mode*/, FactorView context_lookup,
                                 const std::vector<int> &unit_rows, MatView codes, VecView times,
                                 bool ordered, bool misses) {
    const TensorScan scan(tensor, dims, dims_receiver, context_lookup, unit_rows, codes, times);
    const uword p = codes.n_cols, pp = p * p, n_units = scan.n_units();
    TensorNetworks out;
    out.connection_counts = Rows::zeros(1, pp);
    out.row_connection_counts = Rows(n_units, pp);
    if (misses) {
        out.miss_counts = Rows::zeros(1, pp);
        out.row_miss_counts = Rows(n_units, pp);
    }
    // Running sums over the unit rows in order.
    const auto add_row = [pp](Rows &sum, const double *row) {
        double *s = sum.data();
        for (uword j = 0; j < pp; ++j)
            s[j] += row[j];
    };
    std::vector<double> ground(p);
    double *v = ground.data();
    const auto line_work = static_cast<std::int64_t>(misses ? 2 * pp : pp);
    for (uword u0 = 0; u0 < n_units; u0 += TensorScan::rows_per_report) {
        const uword u1 = std::min(n_units, u0 + TensorScan::rows_per_report);
        scan.report(u0, u1, line_work);
        for (uword u = u0; u < u1; ++u) {
            scan.ground(u, v);
            const double *r = scan.response(u);
            double *hits = out.row_connection_counts.row(u);
            connection_matrix_into(v, r, p, scan.response_weight(u), ordered, hits);
            add_row(out.connection_counts, hits);
            if (misses) {
                // M(a, b) = v[a] where response code b is absent: column b of the p x p block.
                double *m = out.row_miss_counts.row(u);
                for (uword b = 0; b < p; ++b) {
                    if (r[b] == 0.0)
                        std::copy(v, v + p, m + b * p);
                    else
                        std::fill(m + b * p, m + (b + 1) * p, 0.0);
                }
                add_row(out.miss_counts, m);
            }
        }
    }
    return out;
}

} // namespace qel
