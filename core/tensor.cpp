#include "tensor.hpp"

#include "kernels.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>

namespace qel {

namespace {

using std::int64_t;

// Rows per block of the ground scan. A block whose latest possible window end does
// not reach the response time holds no ground row and is skipped as a whole.
constexpr arma::uword scan_block = 64;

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

// A context factor as a per-axis index. Factors come from 32-bit data; a wider value
// cannot be a valid level of any axis, so it maps to -1 rather than wrapping around.
int factor_index(arma::sword v) {
    if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max())
        return -1;
    return static_cast<int>(v);
}

// The six argument checks, in order. Returns whether the call runs in default mode.
bool validate(const arma::vec &tensor, const std::vector<int> &dims,
              const std::vector<int> &dims_receiver, const arma::imat &context_lookup,
              const std::vector<int> &unit_rows, const arma::mat &codes, const arma::vec &times) {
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

    const arma::uword n = context_lookup.n_cols, rows = codes.n_rows;
    const bool default_mode = dims.size() == 1 && dims[0] == 2;
    if (!default_mode && dims.size() != n + 1)
        throw std::invalid_argument("dims must have one entry per context column plus one");
    if (times.n_elem < rows || (n > 0 && context_lookup.n_rows < rows))
        throw std::invalid_argument("times and context_lookup must cover every code row");
    for (int r : unit_rows)
        if (r < 0 || static_cast<arma::uword>(r) >= rows)
            throw std::out_of_range("unit row index out of range");
    for (int a : dims_receiver)
        if (a < 0 || static_cast<arma::uword>(a) > n)
            throw std::out_of_range("receiver dimension out of range");
    return default_mode;
}

// Every tensor position the scan needs, resolved before it starts. A pair position
// splits into a part from the ground row's sender axes, a part from the response
// row's receiver axes and the mode: sender_base[k] + receiver_base[u] + mode * mode_stride.
struct PairTable {
    double defaults[2] = {0.0, 0.0};     // default mode: [weight, window], truncated
    std::vector<int64_t> sender_base;    // per candidate row k below the largest unit row
    std::vector<int64_t> receiver_base;  // per unit row
    std::vector<double> response_weight; // per unit row, truncated
    int64_t mode_stride = 1;
    double max_window = 0.0; // largest non-NaN window the scan can look up, -inf if none
};

PairTable default_table(const arma::vec &tensor, arma::uword n_units, arma::uword n_candidates) {
    PairTable t;
    const double weight = truncate_to_int32(tensor[0]), window = truncate_to_int32(tensor[1]);
    t.defaults[0] = weight;
    t.defaults[1] = window;
    t.sender_base.assign(n_candidates, 0);
    t.receiver_base.assign(n_units, 0);
    t.response_weight.assign(n_units, weight);
    t.max_window = window;
    return t;
}

// Resolves every lookup through flat_index, so exactly the inputs that would fail a
// lookup during the scan fail here: a bad factor of a unit row or of any row before
// the largest unit row, or a mode axis of fewer than 2 levels.
PairTable general_table(const arma::vec &tensor, const std::vector<int> &dims,
                        const std::vector<int> &dims_receiver, const arma::imat &context_lookup,
                        const std::vector<int> &unit_rows, arma::uword n_candidates) {
    const std::size_t n = context_lookup.n_cols;
    std::vector<char> receiver(n, 0);
    for (int a : dims_receiver)
        if (static_cast<std::size_t>(a) < n) // the mode axis keeps its own index
            receiver[static_cast<std::size_t>(a)] = 1;

    PairTable t;
    std::vector<int> index(n + 1);
    // Fills `index` with row r's factors on the axes selected by `keep`, 0 elsewhere.
    auto fill = [&](arma::uword r, auto keep, int mode) {
        for (std::size_t a = 0; a < n; ++a)
            index[a] = keep(a) ? factor_index(context_lookup(r, a)) : 0;
        index[n] = mode;
    };
    const auto all = [](std::size_t) { return true; };
    const auto on_receiver = [&](std::size_t a) { return receiver[a] != 0; };
    const auto on_sender = [&](std::size_t a) { return receiver[a] == 0; };

    for (int row : unit_rows) {
        const auto i = static_cast<arma::uword>(row);
        fill(i, all, 1);
        flat_index(index, dims); // the response index must address the tensor
        index[n] = 0;
        t.response_weight.push_back(
            truncate_to_int32(tensor[static_cast<arma::uword>(flat_index(index, dims))]));
        fill(i, on_receiver, 0);
        t.receiver_base.push_back(flat_index(index, dims));
    }
    t.sender_base.resize(n_candidates);
    for (arma::uword k = 0; k < n_candidates; ++k) {
        fill(k, on_sender, 0);
        t.sender_base[k] = flat_index(index, dims);
    }
    if (unit_rows.empty())
        return t;

    // With the mode axis last, mode index 1 selects one contiguous slice: the windows.
    std::fill(index.begin(), index.end(), 0);
    index[n] = 1;
    t.mode_stride = flat_index(index, dims);
    t.max_window = -std::numeric_limits<double>::infinity();
    const auto stride = static_cast<arma::uword>(t.mode_stride);
    for (arma::uword pos = stride; pos < 2 * stride; ++pos)
        if (tensor[pos] > t.max_window)
            t.max_window = tensor[pos];
    return t;
}

// Turns one-column-per-unit-row storage into the result's rows. Armadillo's transpose
// reads element 0 even of an empty matrix, so an empty result is sized directly.
arma::mat rows_of(const arma::mat &columns) {
    if (columns.n_elem == 0)
        return arma::mat(columns.n_cols, columns.n_rows);
    return columns.t();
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
            throw std::out_of_range("Tensor index out of range for its dimension.");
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

TensorNetworks apply_tensor_unit(const arma::vec &tensor, const std::vector<int> &dims,
                                 const std::vector<int> & /*dims_sender*/,
                                 const std::vector<int> &dims_receiver,
                                 const std::vector<int> & /*dims_mode*/,
                                 const arma::imat &context_lookup,
                                 const std::vector<int> &unit_rows, const arma::mat &codes,
                                 const arma::vec &times, bool ordered, bool misses) {
    const bool default_mode =
        validate(tensor, dims, dims_receiver, context_lookup, unit_rows, codes, times);

    const arma::uword p = codes.n_cols, pp = p * p, n_units = unit_rows.size();
    // Rows the scans can reach: every row below the largest unit row is a candidate.
    const arma::uword n_candidates =
        unit_rows.empty()
            ? 0
            : static_cast<arma::uword>(*std::max_element(unit_rows.begin(), unit_rows.end()));

    const PairTable table = default_mode ? default_table(tensor, n_units, n_candidates)
                                         : general_table(tensor, dims, dims_receiver,
                                                         context_lookup, unit_rows, n_candidates);

    // Built transposed (one contiguous p*p column per unit row) and transposed once at
    // the end.
    arma::mat hits(pp, n_units, arma::fill::zeros);
    arma::mat miss_rows(misses ? pp : 0, misses ? n_units : 0, arma::fill::zeros);
    TensorNetworks result;
    result.connection_counts.zeros(pp);
    if (misses)
        result.miss_counts.zeros(pp);
    // Running sums over the unit rows in order: the column sums of the row matrices.
    const auto add_row = [pp](arma::rowvec &sum, const double *row) {
        double *s = sum.memptr();
        for (arma::uword j = 0; j < pp; ++j)
            s[j] += row[j];
    };

    // Upper bound of every window end (window + time) in each block of candidates.
    // max over k of fl(w_k + t_k) <= fl(max w + max t), since rounding is monotone.
    const arma::uword n_blocks = (n_candidates + scan_block - 1) / scan_block;
    std::vector<double> block_reach(n_blocks);
    for (arma::uword b = 0; b < n_blocks; ++b) {
        double latest = -std::numeric_limits<double>::infinity();
        const arma::uword end = std::min(n_candidates, (b + 1) * scan_block);
        for (arma::uword k = b * scan_block; k < end; ++k)
            if (times[k] > latest)
                latest = times[k];
        const double reach = table.max_window + latest;
        // inf - inf bounds nothing: such a block is always scanned.
        block_reach[b] = std::isnan(reach) ? std::numeric_limits<double>::infinity() : reach;
    }

    const double *t = times.memptr();
    const double *code_mem = codes.memptr();
    const arma::uword n_rows = codes.n_rows;
    const double *values = default_mode ? table.defaults : tensor.memptr();
    const auto window_offset = static_cast<arma::uword>(table.mode_stride);
    const int64_t *sender_base = table.sender_base.data();
    arma::vec ground(p), response(p);
    for (arma::uword u = 0; u < n_units; ++u) {
        const auto i = static_cast<arma::uword>(unit_rows[u]);
        const double ti = t[i];
        const int64_t receiver_base = table.receiver_base[u];
        double *v = ground.memptr();
        std::fill(v, v + p, 0.0);
        // Ground scan over k = i-1 ... 0; the order fixes the rounding of the sum.
        arma::uword k = i;
        while (k > 0) {
            const arma::uword lo = (k - 1) / scan_block * scan_block;
            if (!(block_reach[(k - 1) / scan_block] > ti)) { // also true for a NaN time
                k = lo;
                continue;
            }
            while (k > lo) {
                --k;
                const auto pos = static_cast<arma::uword>(sender_base[k] + receiver_base);
                // Strict test; any NaN fails it.
                if (values[pos + window_offset] + t[k] > ti) {
                    // Row k of the column-major codes; as k falls, each code column
                    // is read backwards in sequence.
                    const double w = values[pos];
                    for (arma::uword a = 0; a < p; ++a)
                        v[a] += w * code_mem[k + a * n_rows];
                }
            }
        }

        double *r = response.memptr();
        for (arma::uword a = 0; a < p; ++a)
            r[a] = code_mem[i + a * n_rows];
        double *out = hits.memptr() + u * pp; // colptr() of a 0 x C matrix is not valid
        connection_matrix_into(v, r, p, table.response_weight[u], ordered, out);
        add_row(result.connection_counts, out);
        if (misses) {
            // M(a, b) = v[a] where response code b is absent: column b of the p x p block.
            double *m = miss_rows.memptr() + u * pp;
            for (arma::uword b = 0; b < p; ++b)
                if (r[b] == 0.0)
                    std::copy(v, v + p, m + b * p);
            add_row(result.miss_counts, m);
        }
    }

    result.row_connection_counts = rows_of(hits);
    if (misses)
        result.row_miss_counts = rows_of(miss_rows);
    return result;
}

} // namespace qel
