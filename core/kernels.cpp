#include "kernels.hpp"

#include "messages.hpp"
#include "work_meter.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

namespace qel {

namespace {

std::string size_text(uword rows, uword cols) {
    return std::to_string(rows) + "x" + std::to_string(cols);
}

// The final step of the row kernels: every positive count becomes 1.
template <bool Binary> double finish(double v) {
    return Binary && v > 0.0 ? 1.0 : v;
}

void binarize(double *values, uword n) {
    for (uword k = 0; k < n; ++k)
        values[k] = finish<true>(values[k]);
}

// How many leading rows of a code matrix can be summed in any order without rounding. When
// every value is an integer of magnitude at most 2^53 / n, every sum of some of the n rows is
// an integer of magnitude at most 2^53, which a double holds exactly: each partial sum is
// exact, in whatever order rows are added or taken off, so it has the bits of the column
// sum. Rows are checked once each, as the sums first reach them, up to the first that fails.
class ExactRows {
public:
    explicit ExactRows(MatView codes) : codes_(codes) {
        const std::uint64_t limit = std::uint64_t(1) << 53;
        const std::uint64_t n = codes.n_rows ? codes.n_rows : 1;
        // At most 2^51, where the integer test below holds; exact, as an integer below 2^53.
        bound_ = static_cast<double>(std::min<std::uint64_t>(limit / n, limit / 4));
    }

    // Whether rows 0 .. end-1 all pass. Rows are checked a block at a time, as one run of
    // values (the rows are adjacent); a block that fails ends the passing rows where it
    // starts.
    bool through(uword end) {
        const uword n = codes_.n_rows, p = codes_.n_cols, block = 128;
        while (passed_ < end && !stopped_) {
            const uword stop = std::min(n, passed_ + block);
            if (!passes(codes_.row(passed_), (stop - passed_) * p)) {
                stopped_ = true;
                break;
            }
            passed_ = stop;
        }
        return end <= passed_;
    }

private:
    bool passes(const double *x, uword count) const {
        const double shift = 6755399441055744.0; // 1.5 * 2^52
        const double bound = bound_;
        // Up to 2^51, (v + 1.5 * 2^52) - 1.5 * 2^52 is v rounded to an integer: it gives v
        // back only when v is one. Infinities and NaN fail the bound. Failures are counted in
        // eight lanes, which vectorises.
        const auto fails = [&](double v) {
            return ((std::fabs(v) <= bound) & ((v + shift) - shift == v)) ? 0.0 : 1.0;
        };
        double lanes[8] = {0, 0, 0, 0, 0, 0, 0, 0};
        uword k = 0;
        for (; k + 8 <= count; k += 8)
            for (uword j = 0; j < 8; ++j)
                lanes[j] += fails(x[k + j]);
        double total = 0.0;
        for (; k < count; ++k)
            total += fails(x[k]);
        for (const double lane : lanes)
            total += lane;
        return total == 0.0;
    }

    MatView codes_;
    double bound_;
    uword passed_ = 0;
    bool stopped_ = false;
};

// Column sums of ranges of rows, first .. last-1, each with the bits of ColumnSums over the
// range, written to a given place. Over rows that ExactRows passes the sums run on: as the
// range moves on, the rows that enter are added to the previous sums and those that leave
// are taken off. Elsewhere a range is summed in full.
class RangeSums {
public:
    RangeSums(MatView codes, ExactRows &exact) : codes_(codes), exact_(exact), odd_(codes.n_cols) {}

    // Writes the p sums to `out`, which must stay as written until the next call (the
    // previous sums are read from where they were written).
    void operator()(uword first, uword last, double *out) {
        if (exact_.through(last)) {
            slide(first, last, out);
        } else {
            prev_ = nullptr;
            full(first, last, out);
        }
    }

private:
    void slide(uword first, uword last, double *out) {
        const uword p = codes_.n_cols;
        const double *from = prev_;
        // A range that does not overlap the previous one, or lies before it, starts afresh.
        if (!from || first < lo_ || last < hi_ || first >= hi_) {
            std::fill(out, out + p, 0.0);
            from = out;
            lo_ = hi_ = first;
        }
        // One row in and one out: the step of a window of fixed length.
        for (; hi_ < last && lo_ < first; ++hi_, ++lo_) {
            const double *in = codes_.row(hi_), *gone = codes_.row(lo_);
            for (uword c = 0; c < p; ++c)
                out[c] = (from[c] + in[c]) - gone[c];
            from = out;
        }
        for (; hi_ < last; ++hi_) {
            const double *in = codes_.row(hi_);
            for (uword c = 0; c < p; ++c)
                out[c] = from[c] + in[c];
            from = out;
        }
        for (; lo_ < first; ++lo_) {
            const double *gone = codes_.row(lo_);
            for (uword c = 0; c < p; ++c)
                out[c] = from[c] - gone[c];
            from = out;
        }
        if (from != out) // the same range again
            std::copy(from, from + p, out);
        prev_ = out;
    }

    // The column sums of the range's rows in ColumnSums' order (column_sums.hpp), written
    // out here: the even rows in one lane (kept in out), the odd rows in the other, the two
    // added last. Through ColumnSums, whose lanes are apart from `out`, the long windows and
    // the stanzas took 1 to 2% more instructions (callgrind, GCC 12).
    void full(uword first, uword last, double *out) {
        const uword p = codes_.n_cols;
        meter_.add(static_cast<std::int64_t>((last - first + 1) * p));
        double *even = out, *odd = odd_.data();
        std::fill(even, even + p, 0.0);
        std::fill(odd_.begin(), odd_.end(), 0.0);
        uword k = first + 1;
        for (; k < last; k += 2) {
            const double *x = codes_.row(k - 1), *y = codes_.row(k);
            for (uword c = 0; c < p; ++c) {
                even[c] += x[c];
                odd[c] += y[c];
            }
        }
        if (k - 1 < last) {
            const double *x = codes_.row(k - 1);
            for (uword c = 0; c < p; ++c)
                even[c] += x[c];
        }
        for (uword c = 0; c < p; ++c)
            even[c] = even[c] + odd[c];
    }

    MatView codes_;
    ExactRows &exact_;
    std::vector<double> odd_;
    WorkMeter meter_;
    const double *prev_ = nullptr; // the previous sums, of rows lo_ .. hi_-1, while exact
    uword lo_ = 0, hi_ = 0;
};

// x_b * x_a for every pair a < b, written in pair order: pair (a, b) at b(b-1)/2 + a.
template <bool Binary> void pair_products_into(const double *x, uword p, double *out) {
    for (uword b = 1; b < p; ++b) {
        const double xb = x[b];
        for (uword a = 0; a < b; ++a)
            out[a] = finish<Binary>(xb * x[a]);
        out += b;
    }
}

// One undirected stanza row in pair order: ((W_b W_a - B_b B_a) - F_b F_a), where the
// before (B) and after (F) terms are left out when that side of the window is empty.
template <bool Binary>
void stanza_pairs(const double *w, const double *before, const double *after, uword p,
                  double *out) {
    for (uword b = 1; b < p; ++b) {
        const double wb = w[b];
        if (before && after) {
            const double bb = before[b], fb = after[b];
            for (uword a = 0; a < b; ++a)
                out[a] = finish<Binary>((wb * w[a] - bb * before[a]) - fb * after[a]);
        } else if (before) {
            const double bb = before[b];
            for (uword a = 0; a < b; ++a)
                out[a] = finish<Binary>(wb * w[a] - bb * before[a]);
        } else if (after) {
            const double fb = after[b];
            for (uword a = 0; a < b; ++a)
                out[a] = finish<Binary>(wb * w[a] - fb * after[a]);
        } else {
            for (uword a = 0; a < b; ++a)
                out[a] = finish<Binary>(wb * w[a]);
        }
        out += b;
    }
}

// Rolling sums of windows of W rows (W known when compiling), from row W - 1 on: each is
// the column sum of its rows in ColumnSums' order, column by column, the two lanes held in
// registers. Written out here: summed through a helper, the same sums compiled (GCC 12) to
// as many instructions, but rolling_window_sum's ExactRows scan, inlined beside them, to
// about a third more (callgrind).
template <uword W> Rows short_window_sums(MatView codes, Rows out) {
    const uword p = codes.n_cols;
    steps_with_polls(W - 1, codes.n_rows, static_cast<std::int64_t>(W * p), [&](uword k) {
        const double *x = codes.row(k - (W - 1));
        double *o = out.row(k);
        for (uword c = 0; c < p; ++c) {
            double even = 0.0, odd = 0.0;
            for (uword j = 0; j < W; ++j) {
                if (j % 2 == 0)
                    even += x[j * p + c];
                else
                    odd += x[j * p + c];
            }
            o[c] = even + odd;
        }
    });
    return out;
}

} // namespace

uword directed_count(uword p) {
    if (p != 0 && p > std::numeric_limits<uword>::max() / p)
        throw std::bad_alloc();
    return p * p;
}

void fold_directed(const double *directed, uword p, bool diagonal, double *out) {
    // Walk the upper triangle column by column: that is the pair order.
    for (uword j = 0; j < p; ++j) {
        for (uword i = 0; i < j; ++i)
            *out++ = directed[i + j * p] + directed[j + i * p];
        if (diagonal)
            *out++ = directed[j + j * p];
    }
}

void connection_matrix_into(const double *g, const double *r, uword p, double response_weight,
                            bool ordered, double *out) {
    connection_entries(g, r, p, response_weight, ordered,
                       [out, p](uword i, uword j, double v) { out[i + j * p] = v; });
}

Rows connection_matrix(VecView ground, VecView response, double response_weight, bool ordered) {
    const uword pg = ground.n_elem, pr = response.n_elem;
    if (pg != pr) {
        // Operands in the order the matrix sums take them: G + R directed, R + G undirected.
        const std::string G = size_text(pg, pr), R = size_text(pr, pr);
        throw std::logic_error(ordered ? messages::addition_size(G, R)
                                       : messages::addition_size(R, G));
    }
    Rows out(pr, pr);
    double *o = out.data();
    connection_entries(ground.data, response.data, pr, response_weight, ordered,
                       [o, pr](uword i, uword j, double v) { o[i * pr + j] = v; });
    return out;
}

Rows row_connections(MatView codes, bool binary) {
    const uword n = codes.n_rows, p = codes.n_cols;
    Rows out(n, choose_two(p));
    steps_with_polls(uword(0), n, static_cast<std::int64_t>(choose_two(p) + 1), [&](uword i) {
        if (binary)
            pair_products_into<true>(codes.row(i), p, out.row(i));
        else
            pair_products_into<false>(codes.row(i), p, out.row(i));
    });
    return out;
}

Rows rolling_window_sum(MatView codes, std::int32_t window_size) {
    const uword n = codes.n_rows, p = codes.n_cols;
    Rows out(n, p);
    if (n == 0) // no scratch for the columns of a result without rows
        return out;
    // Row k sums rows k - reach .. k; the first reach rows start at row 0.
    const auto reach = static_cast<uword>(std::max<std::int64_t>(window_size, 1) - 1);
    const uword head = std::min(n, reach);
    ExactRows exact(codes);
    RangeSums sums(codes, exact);
    WorkMeter meter;
    for (uword k = 0; k < head; ++k) {
        meter.add(static_cast<std::int64_t>(p + 1));
        sums(0, k + 1, out.row(k));
    }
    if (head == n)
        return out;
    // A short window is summed in full, with no check: that costs less than running sums.
    switch (reach + 1) {
    case 1:
        return short_window_sums<1>(codes, std::move(out));
    case 2:
        return short_window_sums<2>(codes, std::move(out));
    case 3:
        return short_window_sums<3>(codes, std::move(out));
    case 4:
        return short_window_sums<4>(codes, std::move(out));
    case 5:
        return short_window_sums<5>(codes, std::move(out));
    case 6:
        return short_window_sums<6>(codes, std::move(out));
    default:
        break;
    }
    const uword block = 256;
    std::vector<double> run(p);
    bool running = false;
    for (uword k0 = head; k0 < n; k0 += block) {
        const uword k1 = std::min(n, k0 + block);
        meter.add(static_cast<std::int64_t>((k1 - k0) * (p + 1)));
        if (!exact.through(k1)) {
            for (uword k = k0; k < k1; ++k)
                sums(k - reach, k + 1, out.row(k));
            continue;
        }
        // Exact sums run on down the rows: each row's sums are the previous row's, plus the
        // row that enters, less the one that leaves the window. They are kept in `run` rather
        // than read back from the previous result row, which the processor could not forward
        // from its pending stores.
        uword k = k0;
        if (!running) {
            sums(k - reach, k + 1, run.data());
            std::copy(run.begin(), run.end(), out.row(k));
            running = true;
            ++k;
        }
        for (; k < k1; ++k) {
            const double *in = codes.row(k), *gone = codes.row(k - reach - 1);
            double *o = out.row(k);
            for (uword c = 0; c < p; ++c)
                o[c] = run[c] = (run[c] + in[c]) - gone[c];
        }
    }
    return out;
}

Rows accumulate_stanza(MatView codes, std::int32_t window_back, std::int32_t window_forward,
                       bool binary, bool ordered) {
    const auto n = static_cast<std::int64_t>(codes.n_rows);
    const uword p = codes.n_cols;
    // First row of the window of row i; after i when window_back is negative.
    const auto window_start = [&](std::int64_t i) -> std::int64_t {
        if (window_back == unbounded_window)
            return 0;
        if (window_back == 0)
            return i;
        return std::max<std::int64_t>(0, i - window_back + 1);
    };
    const auto window_end = [&](std::int64_t i) -> std::int64_t {
        if (window_forward == unbounded_window)
            return n - 1;
        if (window_forward <= 0)
            return i;
        return std::min<std::int64_t>(i + window_forward, n - 1);
    };
    const auto u = [](std::int64_t v) { return static_cast<uword>(v); };

    // Scratch is O(p): each result row is written in place. A result without rows needs none.
    if (n == 0)
        return Rows(0, ordered ? directed_count(p) : choose_two(p));
    ExactRows exact(codes);
    if (ordered) {
        const uword width = directed_count(p);
        Rows out(u(n), width);
        RangeSums before(codes, exact);
        std::vector<double> ground(p);
        const std::vector<double> none(p, 0.0);
        const auto work = static_cast<std::int64_t>(width + p);
        steps_with_polls(std::int64_t{0}, n, work, [&](std::int64_t i) {
            const std::int64_t start = window_start(i);
            if (start < i)
                before(u(start), u(i), ground.data());
            const double *g = start < i ? ground.data() : none.data();
            double *o = out.row(u(i));
            connection_matrix_into(g, codes.row(u(i)), p, 1.0, true, o);
            if (binary)
                binarize(o, width);
        });
        return out;
    }
    Rows out(u(n), choose_two(p));
    RangeSums window(codes, exact), before(codes, exact), after(codes, exact);
    std::vector<double> w(p), b(p), f(p);
    const auto work = static_cast<std::int64_t>(choose_two(p) + 3 * p + 1);
    steps_with_polls(std::int64_t{0}, n, work, [&](std::int64_t i) {
        const std::int64_t start = window_start(i), end = window_end(i);
        if (start > end || end >= n)
            throw std::out_of_range(messages::rows_out_of_bounds);
        const std::int64_t size = end - start + 1;
        // The rows after the focal row are the window's last end - i rows.
        if (end > i && end - i > size)
            throw std::out_of_range(messages::tail_rows_out_of_bounds);
        // Pairs of the whole window, less those formed only before or only after the focal
        // row.
        window(u(start), u(end) + 1, w.data());
        const bool has_before = start<i, has_after = end> i;
        if (has_before)
            before(u(start), u(i), b.data());
        if (has_after)
            after(u(i) + 1, u(end) + 1, f.data());
        const double *bp = has_before ? b.data() : nullptr, *fp = has_after ? f.data() : nullptr;
        if (binary)
            stanza_pairs<true>(w.data(), bp, fp, p, out.row(u(i)));
        else
            stanza_pairs<false>(w.data(), bp, fp, p, out.row(u(i)));
    });
    return out;
}

} // namespace qel
