#include "pipeline.hpp"

#include "cancel.hpp"
#include "column_sums.hpp"
#include "kernels.hpp"
#include "messages.hpp"
#include "tensor.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <numeric>
#include <stdexcept>
#include <unordered_map>
#include <utility>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#endif

namespace qel {

namespace {

// The four outputs of one kind of directed lines (hits or misses), filled line by line.
struct LineOutputs {
    LineOutputs(uword n_lines, uword width, uword p)
        : rows(n_lines, width), self_rows(n_lines, p), sums(width), self_sums(p) {}

    Rows rows, self_rows;
    ColumnSums sums, self_sums;
};

// Where line u of one kind goes: its raw row, its self row, and the running sums that
// receive their weighted values. Every value is stored and summed as it is computed.
template <typename Weight> struct LineSink {
    LineSink(LineOutputs &o, uword u, Weight w)
        : line(o.rows.row(u)), self(o.self_rows.row(u)), sums(o.sums.next()),
          self_sums(o.self_sums.next()), weigh(w) {}

    void put(uword k, double x) {
        line[k] = x;
        sums[k] += weigh(x);
    }
    void put_self(uword j, double x) {
        self[j] = x;
        self_sums[j] += weigh(x);
    }
    // Zero-fills the line (`width` values) and its self row (p values) for a writer that
    // puts only the values that can differ from +0.0.
    void zero(uword width, uword p) {
        std::fill(line, line + width, 0.0);
        std::fill(self, self + p, 0.0);
    }

    double *line, *self, *sums, *self_sums;
    Weight weigh;
};

// Pair (i, j) of a folded hit line: entry (i, j) of the directed line plus entry (j, i).
inline double folded_connection(const double *v, const double *r, uword i, uword j, double h) {
    return directed_connection(v, r, i, j, h) + directed_connection(v, r, j, i, h);
}

// The hit line of ground v and response r under response weight w, finalised, and its
// self-connections: connection_matrix with ordered set, kept as it is or folded into pair
// order (entry (i, j) plus entry (j, i), the diagonal after the pairs of j), computed in
// place with the matrix's own expressions.
template <typename Sink>
void hit_line(const double *v, const double *r, double w, uword p, bool ordered, bool diagonal,
              Sink &&out) {
    const double h = w * 0.5;
    uword k = 0;
    for (uword j = 0; j < p; ++j) {
        if (ordered) {
            for (uword i = 0; i < p; ++i)
                out.put(k + i, i == j ? directed_self_connection(v, r, j, h)
                                      : directed_connection(v, r, i, j, h));
            k += p;
            continue;
        }
        for (uword i = 0; i < j; ++i)
            out.put(k + i, folded_connection(v, r, i, j, h));
        k += j;
        if (diagonal)
            out.put(k++, directed_self_connection(v, r, j, h));
    }
    for (uword j = 0; j < p; ++j)
        out.put_self(j, directed_self_connection(v, r, j, h));
}

// The miss line of ground v and response r, finalised, and its self-misses: the directed
// line M(a, b) = v[a] where response code b is absent (exactly 0.0), else 0.0. Folded,
// pair (i, j) is M(i, j) + M(j, i).
template <typename Sink>
void miss_line(const double *v, const double *r, uword p, bool ordered, bool diagonal, Sink &&out) {
    uword k = 0;
    for (uword j = 0; j < p; ++j) {
        const bool absent = r[j] == 0.0;
        const double vj = v[j];
        if (ordered) {
            for (uword i = 0; i < p; ++i)
                out.put(k + i, absent ? v[i] : 0.0);
            k += p;
            continue;
        }
        if (absent)
            for (uword i = 0; i < j; ++i)
                out.put(k + i, v[i] + (r[i] == 0.0 ? vj : 0.0));
        else
            for (uword i = 0; i < j; ++i)
                out.put(k + i, 0.0 + (r[i] == 0.0 ? vj : 0.0));
        k += j;
        if (diagonal)
            out.put(k++, absent ? vj : 0.0);
    }
    for (uword j = 0; j < p; ++j)
        out.put_self(j, r[j] == 0.0 ? v[j] : 0.0);
}

// Undirected lines of sparse rows. Where the response weight is finite and not negative,
// every response code is +0.0 or positive and finite, and every ground value is +0.0 or
// positive and finite, most folded pairs are exactly +0.0: every product with a +0.0 factor
// is +0.0, and +0.0 plus a non-negative y is y. Such a line is zero-filled and only pairs
// that can differ from +0.0 are computed, with the full fold's expressions:
//  hits:   pair (i, j) is +0.0 unless r[i] or r[j] is present, and with r[j] absent also
//          v[j] > 0; the self-pair of an absent code is +0.0;
//  misses: pair (i, j) is +0.0 unless v[i] or v[j] > 0; with v[j] = +0.0 it is +0.0 where
//          r[j] is present and v[i] + 0.0 where r[j] is absent; a self-miss needs v[j] > 0.
// Every model weighs +0.0 as +0.0, and a sum that starts at +0.0 is never -0.0, so the
// pairs left out would not have changed any sum.
class SparseLines {
public:
    explicit SparseLines(uword p) : present_(p), active_(p), absent_(p) {}

    // Whether the row qualifies; then the present codes of r and of v are listed.
    bool plain(const double *v, const double *r, double w, uword p) {
        constexpr double max = std::numeric_limits<double>::max();
        if (!(w >= 0.0 && w <= max))
            return false;
        bool ok = true;
        for (uword a = 0; a < p; ++a) {
            // +0.0 or positive and finite: -0.0, negatives, NaN and infinities fail.
            ok &= (r[a] > 0.0 && r[a] <= max) || (r[a] == 0.0 && !std::signbit(r[a]));
            ok &= (v[a] > 0.0 && v[a] <= max) || (v[a] == 0.0 && !std::signbit(v[a]));
        }
        if (!ok)
            return false;
        n_present_ = n_active_ = 0;
        for (uword a = 0; a < p; ++a) {
            absent_[a] = r[a] == 0.0 ? 1.0 : 0.0;
            if (r[a] != 0.0)
                present_[n_present_++] = a;
            if (v[a] != 0.0)
                active_[n_active_++] = a;
        }
        return true;
    }

    template <typename Sink>
    void hits(const double *v, const double *r, double h, uword p, bool diagonal, Sink &out) const {
        std::size_t below = 0; // present codes below j
        for (uword j = 0; j < p; ++j) {
            const uword k = pair_count(j, diagonal); // where column j starts
            if (r[j] != 0.0) {
                for (uword i = 0; i < j; ++i)
                    out.put(k + i, folded_connection(v, r, i, j, h));
                if (diagonal)
                    out.put(k + j, directed_self_connection(v, r, j, h));
                ++below;
            } else if (v[j] != 0.0) {
                for (std::size_t m = 0; m < below; ++m)
                    out.put(k + present_[m], folded_connection(v, r, present_[m], j, h));
            }
        }
        for (std::size_t m = 0; m < n_present_; ++m) {
            const uword j = present_[m];
            out.put_self(j, directed_self_connection(v, r, j, h));
        }
    }

    template <typename Sink>
    void misses(const double *v, const double *r, uword p, bool diagonal, Sink &out) const {
        std::size_t below = 0; // ground codes below j
        for (uword j = 0; j < p; ++j) {
            const uword k = pair_count(j, diagonal); // where column j starts
            if (v[j] != 0.0) {
                // (r[j] == 0 ? v[i] : 0) + (r[i] == 0 ? v[j] : 0), without branches: a finite
                // non-negative value times 1.0 or 0.0 is itself or +0.0.
                const double vj = v[j], aj = absent_[j];
                for (uword i = 0; i < j; ++i)
                    out.put(k + i, v[i] * aj + vj * absent_[i]);
                if (diagonal)
                    out.put(k + j, r[j] == 0.0 ? vj : 0.0);
                ++below;
            } else if (r[j] == 0.0) {
                for (std::size_t m = 0; m < below; ++m) {
                    const uword i = active_[m];
                    out.put(k + i, v[i] + 0.0);
                }
            }
        }
        for (std::size_t m = 0; m < n_active_; ++m) {
            const uword j = active_[m];
            out.put_self(j, r[j] == 0.0 ? v[j] : 0.0);
        }
    }

private:
    std::vector<uword> present_, active_;
    std::vector<double> absent_; // 1.0 where the response code is absent, else 0.0
    uword n_present_ = 0, n_active_ = 0;
};

} // namespace

UnitNetworkCounts accumulate_unit_networks(
    VecView tensor, const std::vector<int> &dims, const std::vector<int> & /*dims_sender*/,
    const std::vector<int> &dims_receiver, const std::vector<int> & /*dims_mode*/,
    FactorView context_lookup, const std::vector<int> &unit_rows, MatView codes, VecView times,
    bool ordered, WeightModel weight, bool misses, bool diagonal) {
    const TensorScan scan(tensor, dims, dims_receiver, context_lookup, unit_rows, codes, times);
    const uword p = codes.n_cols, n_units = scan.n_units();
    if (n_units > 0)
        check_foldable(p, ordered, diagonal);
    const uword width = connection_width(p, ordered, diagonal);

    LineOutputs hits(n_units, width, p);
    std::unique_ptr<LineOutputs> missed;
    if (misses)
        missed = std::make_unique<LineOutputs>(n_units, width, p);
    // Every line is directed (connection_matrix with ordered set) before it is finalised:
    // folding keeps each line's self-connections.
    std::vector<double> ground(p);
    const double *v = ground.data();
    SparseLines sparse(p);
    const auto line_work = static_cast<std::int64_t>(misses ? 2 * (width + p) : width + p);
    with_model(weight, ordered, [&](auto w) {
        for (uword u0 = 0; u0 < n_units; u0 += TensorScan::rows_per_report) {
            const uword u1 = std::min(n_units, u0 + TensorScan::rows_per_report);
            scan.report(u0, u1, line_work);
            for (uword u = u0; u < u1; ++u) {
                scan.ground(u, ground.data());
                const double *r = scan.response(u);
                const double rw = scan.response_weight(u);
                if (ordered || !sparse.plain(v, r, rw, p)) {
                    hit_line(v, r, rw, p, ordered, diagonal, LineSink(hits, u, w));
                    if (misses)
                        miss_line(v, r, p, ordered, diagonal, LineSink(*missed, u, w));
                    continue;
                }
                LineSink hit(hits, u, w);
                hit.zero(width, p);
                sparse.hits(v, r, rw * 0.5, p, diagonal, hit);
                if (!misses)
                    continue;
                LineSink miss(*missed, u, w);
                miss.zero(width, p);
                sparse.misses(v, r, p, diagonal, miss);
            }
        }
    });

    UnitNetworkCounts out;
    out.connection_counts = hits.sums.result();
    out.row_connection_counts = std::move(hits.rows);
    out.self_connection_counts = hits.self_sums.result();
    out.row_self_connection_counts = std::move(hits.self_rows);
    if (misses) {
        out.miss_counts = missed->sums.result();
        out.row_miss_counts = std::move(missed->rows);
        out.self_miss_counts = missed->self_sums.result();
        out.row_self_miss_counts = std::move(missed->self_rows);
    }
    return out;
}

namespace {

// Where a line goes when only the unit sums are kept: the running sums of its values.
template <typename Weight> struct SumSink {
    double *sums, *self_sums;
    Weight weigh;

    void put(uword k, double x) { sums[k] += weigh(x); }
    void put_self(uword j, double x) { self_sums[j] += weigh(x); }
};

} // namespace

struct LineSums::Sparse : SparseLines {
    using SparseLines::SparseLines;
};

LineSums::LineSums(uword p, bool ordered, WeightModel weight, bool misses, bool diagonal)
    : p_(p), ordered_(ordered), misses_(misses), diagonal_(diagonal), weight_(weight) {
    check_foldable(p, ordered, diagonal);
    const uword e = connection_width(p, ordered, diagonal);
    width_ = (e + p) * (misses ? 2 : 1);
    sparse_ = std::make_unique<Sparse>(p);
}

LineSums::~LineSums() = default;

// The line of accumulate_unit_networks: the full line, or the sparse one where it
// qualifies, whose left-out pairs are +0.0 and change no sum.
void LineSums::add(const double *v, const double *r, double w, double *sums) {
    const uword e = connection_width(p_, ordered_, diagonal_);
    double *hit = sums, *self_hit = hit + e, *miss = self_hit + p_, *self_miss = miss + e;
    with_model(weight_, ordered_, [&](auto f) {
        using Sink = SumSink<decltype(f)>;
        if (ordered_ || !sparse_->plain(v, r, w, p_)) {
            hit_line(v, r, w, p_, ordered_, diagonal_, Sink{hit, self_hit, f});
            if (misses_)
                miss_line(v, r, p_, ordered_, diagonal_, Sink{miss, self_miss, f});
            return;
        }
        Sink hits{hit, self_hit, f};
        sparse_->hits(v, r, w * 0.5, p_, diagonal_, hits);
        if (!misses_)
            return;
        Sink missed{miss, self_miss, f};
        sparse_->misses(v, r, p_, diagonal_, missed);
    });
}

namespace {

// The set bits of x (a portable popcount: the bit counts of pairs, nibbles and bytes, summed).
inline std::uint64_t popcount(std::uint64_t x) {
    x -= (x >> 1) & 0x5555555555555555ULL;
    x = (x & 0x3333333333333333ULL) + ((x >> 2) & 0x3333333333333333ULL);
    x = (x + (x >> 4)) & 0x0f0f0f0f0f0f0f0fULL;
    return (x * 0x0101010101010101ULL) >> 56;
}

// A code value whose products and sums keep their sign: +0.0, or within [2^-256, 2^256].
inline bool countable(double x) {
    return (x >= 0x1p-256 && x <= 0x1p256) || (x == 0.0 && !std::signbit(x));
}

// Transposes a 64 x 64 bit matrix in place: bit j of word i goes to bit i of word j. The
// blocks off the diagonal are swapped, halves first, then quarters, down to single bits.
inline void transpose64(std::uint64_t *a) {
    std::uint64_t m = 0x00000000FFFFFFFFULL;
    for (unsigned j = 32; j != 0; j >>= 1, m ^= m << j)
        for (unsigned k = 0; k < 64; k = ((k | j) + 1) & ~j) {
            const std::uint64_t t = ((a[k] >> j) ^ a[k | j]) & m;
            a[k] ^= t << j;
            a[k | j] ^= t;
        }
}

// The unit sums of binary undirected lines, counted. Under that model a line adds 1.0 to a
// sum where its value is positive and +0.0 elsewhere, so a sum is the number of lines with
// a positive value, in any order of adding. When the response codes and the ground values
// are +0.0 or within [2^-256, 2^256] and the response weight w is 0 or at least 1, no
// product of the line underflows, none is NaN, and which values are positive follows from
// which codes are present alone, R in the response and V in the ground:
//   pair (i, j):      R_j V_i or R_i V_j or (R_i R_j and w > 0)
//   self, diagonal:   R_j V_j
//   miss pair (i, j): (not R_j) V_i or (not R_i) V_j
//   self miss:        (not R_j) V_j
// Lines are taken 64 at a time, as code masks, then turned into one word per code of the
// lines where it is present (and a word of the lines with w > 0); each sum gains the bits
// set in one expression of those words.
class PairCounts {
public:
    PairCounts(uword p, bool diagonal, bool misses)
        : p_(p), words_((p + 63) / 64), e_(connection_width(p, false, diagonal)),
          diagonal_(diagonal), misses_(misses), response_(64 * words_), ground_(64 * words_),
          r_(64 * words_), v_(64 * words_), counts_((e_ + p) * (misses ? 2 : 1)) {}

    void clear() {
        std::fill(counts_.begin(), counts_.end(), std::uint64_t{0});
        n_ = 0;
        weighted_ = 0;
    }

    // A line: its response codes and ground codes as masks (bit a % 64 of word a / 64 for
    // code a), and whether its response weight is positive.
    void add(const std::uint64_t *response, const std::uint64_t *ground, bool weighted) {
        std::copy(response, response + words_, response_.data() + n_ * words_);
        std::copy(ground, ground + words_, ground_.data() + n_ * words_);
        weighted_ |= std::uint64_t{weighted} << n_;
        if (++n_ == 64)
            count();
    }

    // The sums (as many as LineSums::width) of every line added since clear().
    void finish(double *out) {
        if (n_ > 0)
            count();
        for (std::size_t k = 0; k < counts_.size(); ++k)
            out[k] = static_cast<double>(counts_[k]);
    }

private:
    // Line masks (64 x words) to code words (words x 64) in `codes`, the lines past n_ empty:
    // bit by bit for a few lines, else by transposing 64 x 64 blocks.
    void by_code(const std::vector<std::uint64_t> &lines, std::vector<std::uint64_t> &codes) const {
        if (n_ * std::min<uword>(p_, 64) <= 256) {
            std::fill(codes.begin(), codes.end(), std::uint64_t{0});
            for (uword l = 0; l < n_; ++l)
                for (uword a = 0; a < p_; ++a)
                    codes[a] |= ((lines[l * words_ + a / 64] >> (a % 64)) & 1U) << l;
            return;
        }
        for (uword w = 0; w < words_; ++w) {
            std::uint64_t *block = codes.data() + w * 64;
            for (uword i = 0; i < 64; ++i)
                block[i] = i < n_ ? lines[i * words_ + w] : 0;
            transpose64(block);
        }
    }

    void count() {
        by_code(response_, r_);
        by_code(ground_, v_);
        // The words hold no bit past the lines so far, so a miss (a ground code absent
        // from the response) needs no mask of the lines.
        const std::uint64_t *r = r_.data(), *v = v_.data(), w = weighted_;
        std::uint64_t *hit = counts_.data(), *self_hit = hit + e_, *miss = self_hit + p_,
                      *self_miss = miss + e_;
        for (uword j = 0; j < p_; ++j) {
            const uword k = pair_count(j, diagonal_); // where column j starts
            const std::uint64_t rj = r[j], vj = v[j], rwj = rj & w, nrj = ~rj;
            for (uword i = 0; i < j; ++i)
                hit[k + i] += popcount((rj & v[i]) | (r[i] & (vj | rwj)));
            if (misses_)
                for (uword i = 0; i < j; ++i)
                    miss[k + i] += popcount((nrj & v[i]) | (~r[i] & vj));
            const std::uint64_t self = popcount(rj & vj), self_missed = popcount(nrj & vj);
            self_hit[j] += self;
            if (diagonal_)
                hit[k + j] += self;
            if (misses_) {
                self_miss[j] += self_missed;
                if (diagonal_)
                    miss[k + j] += self_missed;
            }
        }
        n_ = 0;
        weighted_ = 0;
    }

    uword p_, words_, e_;
    bool diagonal_, misses_;
    // Up to 64 lines' masks, line by line, and the same bits code by code.
    std::vector<std::uint64_t> response_, ground_, r_, v_;
    std::uint64_t weighted_ = 0; // the lines whose response weight is positive
    uword n_ = 0;                // lines so far
    std::vector<std::uint64_t> counts_;
};

// Bit a set where x[a] != 0.0 (NaN included), for n <= 64 values; on x86-64 two at a time.
inline std::uint64_t nonzero_bits(const double *x, uword n) {
    std::uint64_t m = 0;
    uword a = 0;
#if defined(__SSE2__) || defined(_M_X64)
    const __m128d zero = _mm_setzero_pd();
    for (; a + 2 <= n; a += 2) {
        const int two = _mm_movemask_pd(_mm_cmpneq_pd(_mm_loadu_pd(x + a), zero));
        m |= static_cast<std::uint64_t>(two) << a;
    }
#endif
    for (; a < n; ++a)
        m |= std::uint64_t{x[a] != 0.0} << a;
    return m;
}

// Whether every one of x[0], ..., x[n-1] is countable; on x86-64 two at a time.
inline bool all_countable(const double *x, uword n) {
    uword a = 0;
    int bad = 0;
#if defined(__SSE2__) || defined(_M_X64)
    const __m128d low = _mm_set1_pd(0x1p-256), high = _mm_set1_pd(0x1p256);
    const __m128d zero = _mm_setzero_pd();
    for (; a + 2 <= n; a += 2) {
        const __m128d v = _mm_loadu_pd(x + a);
        const int inside = _mm_movemask_pd(_mm_and_pd(_mm_cmpge_pd(v, low), _mm_cmple_pd(v, high)));
        const int plus_zero = _mm_movemask_pd(_mm_cmpeq_pd(v, zero)) & ~_mm_movemask_pd(v);
        bad |= 3 & ~(inside | plus_zero);
    }
#endif
    for (; a < n; ++a)
        bad |= countable(x[a]) ? 0 : 1;
    return bad == 0;
}

// Each row's present codes as a mask (`words` words a row), and whether they can be counted.
void code_masks(MatView rows, uword words, std::uint64_t *masks, char *counts) {
    const uword p = rows.n_cols;
    for (uword k = 0; k < rows.n_rows; ++k) {
        const double *x = rows.row(k);
        counts[k] = all_countable(x, p);
        for (uword w = 0; w < words; ++w)
            masks[k * words + w] = nonzero_bits(x + 64 * w, std::min<uword>(64, p - 64 * w));
    }
}

void check_blocks(IdView units, IdView offsets, uword rows) {
    bool ok = offsets.n_elem > 0 && offsets[0] == 0 &&
              static_cast<std::uint64_t>(offsets[offsets.n_elem - 1]) == rows;
    for (uword b = 1; ok && b < offsets.n_elem; ++b)
        ok = offsets[b] >= offsets[b - 1];
    if (!ok)
        throw std::invalid_argument("offsets must rise from 0 to the number of code rows");
    if (units.n_elem != rows)
        throw std::invalid_argument("units must hold one id per code row");
}

// Every row is a unit row of some unit, so one call per unit would check every row's
// tensor index, mode axis included; in default mode the context is not read.
void check_levels(const std::vector<int> &dims, FactorView context, uword rows) {
    if ((dims.size() == 1 && dims[0] == 2) || rows == 0)
        return;
    const uword n = context.n_cols; // dims has n + 1 entries: checked before
    if (dims[n] < 2)
        throw std::out_of_range(messages::tensor_index_out_of_range);
    for (uword k = 0; k < rows; ++k)
        for (uword a = 0; a < n; ++a) {
            const std::int32_t f = context(k, a);
            if (f < 0 || f >= dims[a])
                throw std::out_of_range(messages::tensor_index_out_of_range);
        }
}

// Sorts rows[0, n) by `before`, a strict total order (so that any sort gives the same
// rows), in bounded steps that poll poll_cancel: short runs sorted, then merged pairwise,
// pass after pass, with a poll after every slice of a merge. `spare` holds n more; returns
// where the sorted rows are (rows or spare). A comparison counts as a few multiply-adds.
template <typename T, typename Before> T *sort_polled(T *rows, T *spare, uword n, Before before) {
    constexpr uword run = 4096, slice = 1024;
    constexpr std::int64_t cost = 8;
    for (uword a = 0; a < n; a += run) {
        const uword b = std::min(n, a + run);
        std::sort(rows + a, rows + b, before);
        poll_cancel(static_cast<std::int64_t>(b - a) * cost * 12);
    }
    T *from = rows, *to = spare;
    for (uword width = run; width < n; width *= 2) {
        for (uword a = 0; a < n; a += 2 * width) {
            const uword mid = std::min(n, a + width), end = std::min(n, a + 2 * width);
            const T *i = from + a, *j = from + mid;
            const T *const i_end = from + mid, *const j_end = from + end;
            T *out = to + a;
            for (uword step = 1; i != i_end && j != j_end; ++step) {
                *out++ = before(*j, *i) ? *j++ : *i++;
                if (step % slice == 0)
                    poll_cancel(static_cast<std::int64_t>(slice) * cost);
            }
            out = std::copy(i, i_end, out);
            std::copy(j, j_end, out);
            poll_cancel(static_cast<std::int64_t>(end - a));
        }
        std::swap(from, to);
    }
    return from;
}

// The rows of a block (counted from its start) grouped by unit, the groups by ascending
// id and each group's rows ascending: the unit rows of one call per unit, in order.
// Returns the number of groups. `spare` holds n ints of scratch.
uword group_rows(IdView units, uword start, int *rows, int *spare, int n) {
    std::iota(rows, rows + n, 0);
    const std::int64_t *id = units.data + start;
    if (std::any_of(id, id + n, [&](std::int64_t u) { return u != id[0]; })) {
        const int *sorted = sort_polled(rows, spare, static_cast<uword>(n), [&](int a, int b) {
            return id[a] < id[b] || (id[a] == id[b] && a < b);
        });
        if (sorted != rows)
            std::copy(sorted, sorted + n, rows);
    }
    uword groups = n > 0 ? 1 : 0;
    for (int k = 1; k < n; ++k)
        groups += id[rows[k]] != id[rows[k - 1]] ? 1 : 0;
    return groups;
}

} // namespace

ConversationSums conversation_sums(VecView tensor, const std::vector<int> &dims,
                                   const std::vector<int> & /*dims_sender*/,
                                   const std::vector<int> &dims_receiver,
                                   const std::vector<int> & /*dims_mode*/,
                                   FactorView context_lookup, IdView units, IdView offsets,
                                   MatView codes, VecView times, bool ordered, WeightModel weight,
                                   bool misses, bool diagonal) {
    const uword n = codes.n_rows, p = codes.n_cols, c = context_lookup.n_cols;
    check_blocks(units, offsets, n);
    // The checks of the model, the sizes and the context levels, once for all blocks.
    const TensorScan model(tensor, dims, dims_receiver, context_lookup, {}, codes, times);
    check_levels(dims, context_lookup, n);
    std::unique_ptr<LineSums> sums;
    if (n > 0)
        sums = std::make_unique<LineSums>(p, ordered, weight, misses, diagonal);
    const uword width = (connection_width(p, ordered, diagonal) + p) * (misses ? 2 : 1);

    // Each block's rows by unit, and the number of result rows.
    const uword n_blocks = offsets.n_elem - 1;
    std::vector<int> order(n), spare;
    uword n_parts = 0;
    for (uword b = 0; b < n_blocks; ++b) {
        const auto start = static_cast<uword>(offsets[b]);
        const auto size = static_cast<uword>(offsets[b + 1]) - start;
        if (size > static_cast<uword>(INT_MAX))
            throw std::length_error("a conversation has more lines than an int can count");
        spare.resize(std::max<uword>(spare.size(), size));
        n_parts +=
            group_rows(units, start, order.data() + start, spare.data(), static_cast<int>(size));
        poll_cancel(static_cast<std::int64_t>(size));
    }

    ConversationSums out;
    out.units = Indices(1, n_parts);
    out.blocks = Indices(1, n_parts);
    out.lines = Indices(1, n_parts);
    out.values = Rows(n_parts, width);
    // A unit's lines are summed in column-sum order, as accumulate_unit_networks sums them;
    // binary undirected lines are counted where counting gives the same sums.
    ColumnSums lanes(width);
    std::vector<double> ground(p);
    std::vector<int> unit_rows;
    const bool counted = weight == WeightModel::binary && !ordered && n > 0;
    const uword words = (p + 63) / 64;
    std::unique_ptr<PairCounts> pair_counts;
    if (counted)
        pair_counts = std::make_unique<PairCounts>(p, diagonal, misses);
    std::vector<std::uint64_t> row_masks, ground_mask(words);
    std::vector<char> row_countable;
    uword part = 0;
    for (uword b = 0; b < n_blocks; ++b) {
        const auto start = static_cast<uword>(offsets[b]);
        const auto size = static_cast<uword>(offsets[b + 1]) - start;
        if (size == 0)
            continue;
        // The scan takes every row of the block as a unit row, in order: a row's ground and
        // response weight are its own whatever the unit, so scan position = row.
        unit_rows.resize(size);
        std::iota(unit_rows.begin(), unit_rows.end(), 0);
        const FactorView context{context_lookup.data + start * c, c > 0 ? size : 0, c};
        const MatView block{codes.row(start), size, p};
        const TensorScan scan(tensor, dims, dims_receiver, context, unit_rows, block,
                              VecView{times.data + start, size});
        const int *grouped = order.data() + start; // the rows by unit
        if (counted) {
            row_masks.resize(size * words);
            row_countable.resize(size);
            code_masks(block, words, row_masks.data(), row_countable.data());
            poll_cancel(static_cast<std::int64_t>(size * p));
        }
        const std::int64_t *id = units.data + start;
        for (uword u = 0; u < size;) {
            const std::int64_t unit = id[grouped[u]];
            uword end = u;
            while (end < size && id[grouped[end]] == unit)
                ++end;
            bool done = false;
            if (counted) {
                pair_counts->clear();
                uword v = u;
                for (; v < end; ++v) {
                    const auto row = static_cast<uword>(grouped[v]);
                    const double w = scan.response_weight(row);
                    if (!row_countable[row] || !(w >= 0.0) ||
                        !scan.ground_mask(row, row_masks.data(), row_countable.data(), words,
                                          ground_mask.data()))
                        break;
                    pair_counts->add(row_masks.data() + row * words, ground_mask.data(), w > 0.0);
                    poll_cancel(static_cast<std::int64_t>(scan.scan_length(row) * words + p));
                }
                if (v == end) {
                    pair_counts->finish(out.values.row(part));
                    done = true;
                }
            }
            if (!done) {
                lanes.clear();
                for (uword v = u; v < end; ++v) {
                    const auto row = static_cast<uword>(grouped[v]);
                    scan.ground(row, ground.data());
                    sums->add(ground.data(), scan.response(row), scan.response_weight(row),
                              lanes.next());
                    poll_cancel(static_cast<std::int64_t>(scan.scan_length(row) * p + width));
                }
                lanes.finish(out.values.row(part));
            }
            out.units[part] = unit;
            out.blocks[part] = static_cast<std::int64_t>(b);
            out.lines[part] = static_cast<std::int64_t>(end - u);
            ++part;
            u = end;
        }
    }
    return out;
}

UnitLines unit_lines(VecView tensor, const std::vector<int> &dims,
                     const std::vector<int> & /*dims_sender*/,
                     const std::vector<int> &dims_receiver, const std::vector<int> & /*dims_mode*/,
                     FactorView context_lookup, IdView units, IdView offsets, MatView codes,
                     VecView times, std::int64_t unit, uword column, bool ordered,
                     WeightModel weight, bool diagonal) {
    const uword n = codes.n_rows, p = codes.n_cols, c = context_lookup.n_cols;
    // The checks of conversation_sums, in its order.
    check_blocks(units, offsets, n);
    const TensorScan model(tensor, dims, dims_receiver, context_lookup, {}, codes, times);
    check_levels(dims, context_lookup, n);
    UnitLines out;
    out.ground_start = Indices::zeros(1, 1);
    if (n == 0)
        return out;
    // A line's value before the weight model is its value under the product model.
    LineSums weighted(p, ordered, weight, true, diagonal);
    LineSums plain(p, ordered, WeightModel::product, true, diagonal);
    const uword width = weighted.width();
    if (column >= width)
        throw std::out_of_range("column is past the width of a line");

    std::vector<std::int64_t> rows, ground, ground_start{0};
    std::vector<double> raw, values, weights, ground_line(p), line(width);
    std::vector<uword> found;
    std::vector<int> unit_rows;
    for (uword b = 0; b + 1 < offsets.n_elem; ++b) {
        const auto start = static_cast<uword>(offsets[b]);
        const auto size = static_cast<uword>(offsets[b + 1]) - start;
        if (size > static_cast<uword>(INT_MAX))
            throw std::length_error("a conversation has more lines than an int can count");
        const std::int64_t *id = units.data + start;
        if (std::find(id, id + size, unit) == id + size)
            continue;
        // The block's scan as the batch pass makes it: every row a unit row, in order.
        unit_rows.resize(size);
        std::iota(unit_rows.begin(), unit_rows.end(), 0);
        const FactorView context{context_lookup.data + start * c, c > 0 ? size : 0, c};
        const MatView block{codes.row(start), size, p};
        const TensorScan scan(tensor, dims, dims_receiver, context, unit_rows, block,
                              VecView{times.data + start, size});
        ColumnSums lanes(1);
        for (uword row = 0; row < size; ++row) {
            if (id[row] != unit)
                continue;
            scan.ground(row, ground_line.data());
            const double *r = scan.response(row);
            const double w = scan.response_weight(row);
            std::fill(line.begin(), line.end(), 0.0);
            plain.add(ground_line.data(), r, w, line.data());
            raw.push_back(line[column]);
            // The line's weighted values, added to zeros: what the batch pass adds to its
            // lanes, and so to the column's own lane here.
            std::fill(line.begin(), line.end(), 0.0);
            weighted.add(ground_line.data(), r, w, line.data());
            values.push_back(line[column]);
            lanes.add(&line[column]);
            found.clear();
            scan.ground_rows(row, found, weights);
            std::reverse(weights.end() - static_cast<std::ptrdiff_t>(found.size()), weights.end());
            for (auto k = found.rbegin(); k != found.rend(); ++k)
                ground.push_back(static_cast<std::int64_t>(start + *k));
            ground_start.push_back(static_cast<std::int64_t>(ground.size()));
            rows.push_back(static_cast<std::int64_t>(start + row));
            poll_cancel(static_cast<std::int64_t>(scan.scan_length(row) * (p + 1) + 2 * width));
        }
        double block_sum = 0.0;
        lanes.finish(&block_sum);
        out.sum += block_sum;
    }
    const auto to_indices = [](const std::vector<std::int64_t> &v) {
        Indices x(1, v.size());
        std::copy(v.begin(), v.end(), x.data());
        return x;
    };
    const auto to_rows = [](const std::vector<double> &v) {
        Rows x(1, v.size());
        std::copy(v.begin(), v.end(), x.data());
        return x;
    };
    out.rows = to_indices(rows);
    out.ground_start = to_indices(ground_start);
    out.ground = to_indices(ground);
    out.weights = to_rows(weights);
    out.raw = to_rows(raw);
    out.values = to_rows(values);
    return out;
}

void add_rows(double *values, std::int64_t *lines, uword n_units, IdView ids, IdView counts,
              MatView part) {
    if (counts.n_elem != ids.n_elem || part.n_rows != ids.n_elem)
        throw std::invalid_argument("ids, counts and part must have one entry per row");
    for (uword r = 0; r < ids.n_elem; ++r)
        if (ids[r] < 0 || static_cast<std::uint64_t>(ids[r]) >= n_units)
            throw std::out_of_range("unit id out of range");
    // The counts first, each sum checked: on an overflow the counts added so far are taken
    // back (exactly, as integers) and nothing else has been touched.
    constexpr std::int64_t low = std::numeric_limits<std::int64_t>::min();
    constexpr std::int64_t high = std::numeric_limits<std::int64_t>::max();
    for (uword r = 0; r < ids.n_elem; ++r) {
        std::int64_t &total = lines[static_cast<uword>(ids[r])];
        const std::int64_t count = counts[r];
        if ((count > 0 && total > high - count) || (count < 0 && total < low - count)) {
            while (r-- > 0)
                lines[static_cast<uword>(ids[r])] -= counts[r];
            throw std::overflow_error("a unit's line count does not fit in a signed 64-bit "
                                      "integer");
        }
        total += count;
    }
    const uword width = part.n_cols;
    for (uword r = 0; r < ids.n_elem; ++r) {
        double *sum = values + static_cast<uword>(ids[r]) * width;
        const double *row = part.row(r);
        for (uword c = 0; c < width; ++c)
            sum[c] += row[c];
    }
}

Indices pair_ids(IdView first, IdView second) {
    const uword n = first.n_elem;
    if (second.n_elem != n)
        throw std::invalid_argument("first and second must have one id per row");
    std::uint64_t a_max = 0, b_max = 0;
    for (uword k = 0; k < n; ++k) {
        if (first[k] < 0 || second[k] < 0)
            throw std::invalid_argument("ids must not be negative");
        a_max = std::max(a_max, static_cast<std::uint64_t>(first[k]));
        b_max = std::max(b_max, static_cast<std::uint64_t>(second[k]));
    }
    Indices out(1, n);
    std::int64_t next = 0;
    // A table of every possible pair where it is not much larger than the rows, else a hash
    // map of the pairs seen.
    const std::uint64_t width = b_max + 1, room = std::max<std::uint64_t>(4 * n, 1024);
    if (a_max < room / width) {
        std::vector<std::int64_t> table((a_max + 1) * width, -1);
        for (uword k = 0; k < n; ++k) {
            std::int64_t &id = table[static_cast<std::uint64_t>(first[k]) * width +
                                     static_cast<std::uint64_t>(second[k])];
            if (id < 0)
                id = next++;
            out[k] = id;
        }
        return out;
    }
    struct PairHash {
        std::size_t operator()(const std::pair<std::int64_t, std::int64_t> &p) const {
            return std::hash<std::int64_t>()(p.first) * 0x9e3779b97f4a7c15ULL ^
                   std::hash<std::int64_t>()(p.second);
        }
    };
    std::unordered_map<std::pair<std::int64_t, std::int64_t>, std::int64_t, PairHash> seen;
    for (uword k = 0; k < n; ++k) {
        const auto found = seen.emplace(std::make_pair(first[k], second[k]), next);
        if (found.second)
            ++next;
        out[k] = found.first->second;
    }
    return out;
}

namespace {

// Time a before time b, a NaN after every number; neither before the other when equal
// (-0.0 and 0.0 alike) or both NaN.
bool earlier(double a, double b) {
    return a < b || (std::isnan(b) && !std::isnan(a));
}

// An unsigned key of a time that orders as `earlier` does: equal times (-0.0 and 0.0)
// and every NaN give one key each, a NaN the greatest.
std::uint64_t time_key(double x) {
    if (std::isnan(x))
        return ~std::uint64_t{0};
    x += 0.0; // -0.0 becomes 0.0
    std::uint64_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    return (bits >> 63) ? ~bits : bits | (std::uint64_t{1} << 63);
}

// Calls visit(k) for k = 0 to n - 1, polling poll_cancel after every slice of them.
template <typename Visit> void each_polled(uword n, Visit &&visit) {
    constexpr uword slice = uword{1} << 16;
    for (uword a = 0; a < n; a += slice) {
        const uword b = std::min(n, a + slice);
        for (uword k = a; k < b; ++k)
            visit(k);
        poll_cancel(static_cast<std::int64_t>(b - a));
    }
}

struct Keyed {
    std::uint64_t key;
    std::int64_t row;
};

// Sorts items[0, m) by key, equal keys by row, with scratch for m more; returns where
// the sorted items are (items or spare). A radix sort, 8 bits at a time, leaving out the
// digits that all keys share, keeps the items of equal keys in their order: given them
// by row, it gives the rows of the comparison sort that short runs take.
Keyed *sort_by_key(Keyed *items, Keyed *spare, uword m) {
    if (m < 256) // the radix sort's counts cost more than the comparisons
        return sort_polled(items, spare, m, [](const Keyed &a, const Keyed &b) {
            return a.key < b.key || (a.key == b.key && a.row < b.row);
        });
    constexpr int digits = 8;
    std::uint64_t counts[digits][256] = {};
    each_polled(m, [&](uword i) {
        for (int d = 0; d < digits; ++d)
            ++counts[d][(items[i].key >> (8 * d)) & 255];
    });
    Keyed *from = items, *to = spare;
    for (int d = 0; d < digits; ++d) {
        std::uint64_t *count = counts[d];
        if (count[(items[0].key >> (8 * d)) & 255] == m)
            continue; // every key has this digit
        std::uint64_t next = 0;
        for (int b = 0; b < 256; ++b) {
            const std::uint64_t here = count[b];
            count[b] = next;
            next += here;
        }
        each_polled(m, [&](uword i) { to[count[(from[i].key >> (8 * d)) & 255]++] = from[i]; });
        std::swap(from, to);
    }
    return from;
}

// Sorts one conversation's rows, rows[0, m) ascending, by time (the rows' order breaking
// ties), with scratch for 2 m keyed rows. Already in order, as a table's conversation
// often is, it is left.
void sort_by_time(std::int64_t *rows, VecView times, uword m, Keyed *items, Keyed *spare) {
    bool sorted = true;
    each_polled(m, [&](uword i) {
        items[i] = {time_key(times[static_cast<uword>(rows[i])]), rows[i]};
        sorted = sorted && (i == 0 || items[i - 1].key <= items[i].key);
    });
    if (sorted)
        return;
    const Keyed *order = sort_by_key(items, spare, m);
    each_polled(m, [&](uword i) { rows[i] = order[i].row; });
}

} // namespace

Indices line_order(IdView conversations, VecView times) {
    const uword n = conversations.n_elem;
    if (times.n_elem != n)
        throw std::invalid_argument("conversations and times must have one value per row");
    // Row a before row b: a total order (the row breaks ties), so that any sort gives
    // numpy.lexsort's rows.
    const auto before = [&](std::int64_t a, std::int64_t b) {
        const std::int64_t ca = conversations[static_cast<uword>(a)],
                           cb = conversations[static_cast<uword>(b)];
        if (ca != cb)
            return ca < cb;
        const double ta = times[static_cast<uword>(a)], tb = times[static_cast<uword>(b)];
        if (earlier(ta, tb))
            return true;
        if (earlier(tb, ta))
            return false;
        return a < b;
    };
    Indices order(1, n);
    if (n == 0)
        return order;
    const auto range = std::minmax_element(conversations.data, conversations.data + n);
    // The lowest id and the span of ids, as unsigned: no overflow from INT64_MIN to INT64_MAX.
    const auto low = static_cast<std::uint64_t>(*range.first);
    const std::uint64_t span = static_cast<std::uint64_t>(*range.second) - low;
    if (span > 2 * n + 4096) { // sparse ids: one sort of all rows
        Indices spare(1, n);
        std::iota(order.data(), order.data() + n, std::int64_t{0});
        const std::int64_t *sorted = sort_polled(order.data(), spare.data(), n, before);
        return sorted == order.data() ? std::move(order) : std::move(spare);
    }
    // Ids within about twice the number of rows, as factorised ids are: the rows counted
    // into their conversations (a stable counting sort, rows ascending within each), then
    // each conversation sorted by time on a copy of its own times, which reads them from
    // one place rather than from all over the table.
    const auto slot = [&](uword k) {
        return static_cast<uword>(static_cast<std::uint64_t>(conversations[k]) - low);
    };
    // ends[c]: the first row of conversation c, then, once the rows are placed, its end.
    Indices ends = Indices::zeros(1, static_cast<uword>(span) + 2);
    each_polled(n, [&](uword k) { ++ends[slot(k) + 1]; });
    std::partial_sum(ends.data(), ends.data() + ends.n_elem(), ends.data());
    each_polled(n, [&](uword k) {
        order[static_cast<uword>(ends[slot(k)]++)] = static_cast<std::int64_t>(k);
    });
    uword longest = 0;
    for (uword c = 0, a = 0; c < ends.n_elem(); a = static_cast<uword>(ends[c++]))
        longest = std::max(longest, static_cast<uword>(ends[c]) - a);
    Buffer<Keyed> items(1, longest), spare(1, longest);
    for (uword c = 0, a = 0; c < ends.n_elem(); a = static_cast<uword>(ends[c++])) {
        const uword m = static_cast<uword>(ends[c]) - a;
        if (m > 1)
            sort_by_time(order.data() + a, times, m, items.data(), spare.data());
    }
    return order;
}

} // namespace qel
