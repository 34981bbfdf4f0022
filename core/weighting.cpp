#include "weighting.hpp"

#include "column_sums.hpp"
#include "kernels.hpp"
#include "messages.hpp"
#include "tensor.hpp"
#include "work_meter.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

namespace qel {

namespace {

// Calls f with the model's element-wise function, chosen once per call rather than per
// value. Binary sets positive values of undirected lines to 1 (branch-free, so the loops
// vectorise); directed lines keep raw counts; NaN and non-positive values stay as they are.
template <typename F> void with_model(WeightModel model, bool ordered, F &&f) {
    switch (model) {
    case WeightModel::binary:
        if (!ordered) {
            f([](double x) { return x > 0.0 ? 1.0 : x; });
            return;
        }
        f([](double x) { return x; });
        return;
    case WeightModel::product:
        f([](double x) { return x; });
        return;
    case WeightModel::sqrt:
        f([](double x) { return std::sqrt(x); });
        return;
    case WeightModel::log1p:
        f([](double x) { return std::log1p(x); });
        return;
    }
}

// The models are element-wise, so weighting a whole matrix at once is the same as
// weighting each of its lines.
void weigh(double *x, arma::uword n, WeightModel model, bool ordered) {
    with_model(model, ordered, [&](auto w) {
        // A block of values at a time, each full block reported to the cancellation hook
        // (a line's few values are counted by its caller).
        const arma::uword block = arma::uword(1) << 16;
        for (arma::uword k0 = 0; k0 < n; k0 += block) {
            const arma::uword k1 = std::min(n, k0 + block);
            if (k1 - k0 == block)
                poll_cancel(static_cast<std::int64_t>(block));
            for (arma::uword k = k0; k < k1; ++k)
                x[k] = w(x[k]);
        }
    });
}

arma::uword code_count(int n_codes) {
    if (n_codes < 0)
        throw std::invalid_argument("n_codes must not be negative");
    return static_cast<arma::uword>(n_codes);
}

void check_directed_columns(MatView row_conn, arma::uword p) {
    if (row_conn.n_cols != p * p)
        throw std::invalid_argument("row_conn must have n_codes^2 columns");
}

// The failure of folding a line when there is no pair to fold into.
void check_foldable(arma::uword p, bool ordered, bool diagonal) {
    if (!ordered && !diagonal && p < 2)
        throw std::out_of_range(messages::trimatu_out_of_bounds);
}

// One finalised line from a directed one: as it is (ordered), or folded into pair order.
void finalise_line(const double *directed, arma::uword p, bool ordered, bool diagonal,
                   double *out) {
    if (ordered)
        std::copy(directed, directed + p * p, out);
    else
        fold_directed(directed, p, diagonal, out);
}

Rows weighted_copy(MatView rows, bool ordered, WeightModel weight) {
    Rows out(rows.n_rows, rows.n_cols);
    if (out.n_elem()) {
        std::copy(rows.data, rows.data + out.n_elem(), out.data());
        weigh(out.data(), out.n_elem(), weight, ordered);
    }
    return out;
}

} // namespace

WeightModel parse_weight_model(const std::variant<bool, std::string> &weight) {
    if (const bool *flag = std::get_if<bool>(&weight))
        return *flag ? WeightModel::binary : WeightModel::product;
    const std::string &name = std::get<std::string>(weight);
    // ASCII-only lower-casing, independent of the locale; nothing is trimmed.
    std::string key = name;
    for (char &c : key)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    if (key == "binary")
        return WeightModel::binary;
    if (key == "product")
        return WeightModel::product;
    if (key == "sqrt")
        return WeightModel::sqrt;
    if (key == "log1p" || key == "log")
        return WeightModel::log1p;
    throw std::invalid_argument("Unknown weight model '" + name +
                                "'; expected one of 'binary', 'product', 'sqrt', 'log1p'.");
}

arma::uword connection_width(arma::uword p, bool ordered, bool diagonal) {
    return ordered ? p * p : pair_count(p, diagonal);
}

Rows finalize_row_connections(MatView row_conn, int n_codes, bool ordered, WeightModel weight,
                              bool diagonal) {
    const arma::uword p = code_count(n_codes);
    const arma::uword width = connection_width(p, ordered, diagonal);
    if (row_conn.n_rows == 0)
        return Rows(0, width);
    check_directed_columns(row_conn, p);
    check_foldable(p, ordered, diagonal);
    Rows out(row_conn.n_rows, width);
    WorkMeter meter;
    for (arma::uword k = 0; k < row_conn.n_rows; ++k) {
        meter.add(static_cast<std::int64_t>(width));
        finalise_line(row_conn.row(k), p, ordered, diagonal, out.row(k));
    }
    weigh(out.data(), out.n_elem(), weight, ordered);
    return out;
}

Rows finalize_self_connections(MatView row_conn, int n_codes, bool ordered, WeightModel weight) {
    const arma::uword p = code_count(n_codes);
    check_directed_columns(row_conn, p);
    Rows out(row_conn.n_rows, p);
    // Ground j -> response j sits at j + j*p.
    WorkMeter meter;
    for (arma::uword k = 0; k < row_conn.n_rows; ++k) {
        meter.add(static_cast<std::int64_t>(p + 1));
        for (arma::uword j = 0; j < p; ++j)
            out.row(k)[j] = row_conn.row(k)[j * (p + 1)];
    }
    weigh(out.data(), out.n_elem(), weight, ordered);
    return out;
}

Rows weight_rows(MatView rows, bool ordered, WeightModel weight) {
    return weighted_copy(rows, ordered, weight);
}

Rows aggregate_row_connections(MatView row_conn, int n_codes, bool ordered, WeightModel weight,
                               bool diagonal) {
    const Rows lines = finalize_row_connections(row_conn, n_codes, ordered, weight, diagonal);
    ColumnSums sums(lines.n_cols());
    for (arma::uword k = 0; k < lines.n_rows(); ++k)
        sums.add(lines.row(k));
    return sums.result();
}

Rows aggregate_self_connections(MatView row_conn, int n_codes, bool ordered, WeightModel weight) {
    const arma::uword p = code_count(n_codes);
    // No lines: p zeros without the column check that finalisation makes.
    if (row_conn.n_rows == 0)
        return Rows::zeros(1, p);
    const Rows lines = finalize_self_connections(row_conn, n_codes, ordered, weight);
    ColumnSums sums(p);
    for (arma::uword k = 0; k < lines.n_rows(); ++k)
        sums.add(lines.row(k));
    return sums.result();
}

namespace {

// The four outputs of one kind of directed lines (hits or misses), filled line by line.
struct LineOutputs {
    LineOutputs(arma::uword n_lines, arma::uword width, arma::uword p)
        : rows(n_lines, width), self_rows(n_lines, p), sums(width), self_sums(p) {}

    Rows rows, self_rows;
    ColumnSums sums, self_sums;
};

// Where line u of one kind goes: its raw row, its self row, and the running sums that
// receive their weighted values. Every value is stored and summed as it is computed.
template <typename Weight> struct LineSink {
    LineSink(LineOutputs &o, arma::uword u, Weight w)
        : line(o.rows.row(u)), self(o.self_rows.row(u)), sums(o.sums.next()),
          self_sums(o.self_sums.next()), weigh(w) {}

    void put(arma::uword k, double x) {
        line[k] = x;
        sums[k] += weigh(x);
    }
    void put_self(arma::uword j, double x) {
        self[j] = x;
        self_sums[j] += weigh(x);
    }
    // Zero-fills the line (`width` values) and its self row (p values) for a writer that
    // puts only the values that can differ from +0.0.
    void zero(arma::uword width, arma::uword p) {
        std::fill(line, line + width, 0.0);
        std::fill(self, self + p, 0.0);
    }

    double *line, *self, *sums, *self_sums;
    Weight weigh;
};

// Pair (i, j) of a folded hit line: entry (i, j) of the directed line plus entry (j, i).
inline double folded_connection(const double *v, const double *r, arma::uword i, arma::uword j,
                                double h) {
    return directed_connection(v, r, i, j, h) + directed_connection(v, r, j, i, h);
}

// The hit line of ground v and response r under response weight w, finalised, and its
// self-connections: connection_matrix with ordered set, kept as it is or folded into pair
// order (entry (i, j) plus entry (j, i), the diagonal after the pairs of j), computed in
// place with the matrix's own expressions.
template <typename Sink>
void hit_line(const double *v, const double *r, double w, arma::uword p, bool ordered,
              bool diagonal, Sink &&out) {
    const double h = w * 0.5;
    arma::uword k = 0;
    for (arma::uword j = 0; j < p; ++j) {
        if (ordered) {
            for (arma::uword i = 0; i < p; ++i)
                out.put(k + i, i == j ? directed_self_connection(v, r, j, h)
                                      : directed_connection(v, r, i, j, h));
            k += p;
            continue;
        }
        for (arma::uword i = 0; i < j; ++i)
            out.put(k + i, folded_connection(v, r, i, j, h));
        k += j;
        if (diagonal)
            out.put(k++, directed_self_connection(v, r, j, h));
    }
    for (arma::uword j = 0; j < p; ++j)
        out.put_self(j, directed_self_connection(v, r, j, h));
}

// The miss line of ground v and response r, finalised, and its self-misses: the directed
// line M(a, b) = v[a] where response code b is absent (exactly 0.0), else 0.0. Folded,
// pair (i, j) is M(i, j) + M(j, i).
template <typename Sink>
void miss_line(const double *v, const double *r, arma::uword p, bool ordered, bool diagonal,
               Sink &&out) {
    arma::uword k = 0;
    for (arma::uword j = 0; j < p; ++j) {
        const bool absent = r[j] == 0.0;
        const double vj = v[j];
        if (ordered) {
            for (arma::uword i = 0; i < p; ++i)
                out.put(k + i, absent ? v[i] : 0.0);
            k += p;
            continue;
        }
        if (absent)
            for (arma::uword i = 0; i < j; ++i)
                out.put(k + i, v[i] + (r[i] == 0.0 ? vj : 0.0));
        else
            for (arma::uword i = 0; i < j; ++i)
                out.put(k + i, 0.0 + (r[i] == 0.0 ? vj : 0.0));
        k += j;
        if (diagonal)
            out.put(k++, absent ? vj : 0.0);
    }
    for (arma::uword j = 0; j < p; ++j)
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
    explicit SparseLines(arma::uword p) : present_(p), active_(p), absent_(p) {}

    // Whether the row qualifies; then the present codes of r and of v are listed.
    bool plain(const double *v, const double *r, double w, arma::uword p) {
        constexpr double max = std::numeric_limits<double>::max();
        if (!(w >= 0.0 && w <= max))
            return false;
        bool ok = true;
        for (arma::uword a = 0; a < p; ++a) {
            // +0.0 or positive and finite: -0.0, negatives, NaN and infinities fail.
            ok &= (r[a] > 0.0 && r[a] <= max) || (r[a] == 0.0 && !std::signbit(r[a]));
            ok &= (v[a] > 0.0 && v[a] <= max) || (v[a] == 0.0 && !std::signbit(v[a]));
        }
        if (!ok)
            return false;
        n_present_ = n_active_ = 0;
        for (arma::uword a = 0; a < p; ++a) {
            absent_[a] = r[a] == 0.0 ? 1.0 : 0.0;
            if (r[a] != 0.0)
                present_[n_present_++] = a;
            if (v[a] != 0.0)
                active_[n_active_++] = a;
        }
        return true;
    }

    template <typename Sink>
    void hits(const double *v, const double *r, double h, arma::uword p, bool diagonal,
              Sink &out) const {
        std::size_t below = 0; // present codes below j
        for (arma::uword j = 0; j < p; ++j) {
            const arma::uword k = pair_count(j, diagonal); // where column j starts
            if (r[j] != 0.0) {
                for (arma::uword i = 0; i < j; ++i)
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
            const arma::uword j = present_[m];
            out.put_self(j, directed_self_connection(v, r, j, h));
        }
    }

    template <typename Sink>
    void misses(const double *v, const double *r, arma::uword p, bool diagonal,
                Sink &out) const {
        std::size_t below = 0; // ground codes below j
        for (arma::uword j = 0; j < p; ++j) {
            const arma::uword k = pair_count(j, diagonal); // where column j starts
            if (v[j] != 0.0) {
                // (r[j] == 0 ? v[i] : 0) + (r[i] == 0 ? v[j] : 0), without branches: a finite
                // non-negative value times 1.0 or 0.0 is itself or +0.0.
                const double vj = v[j], aj = absent_[j];
                for (arma::uword i = 0; i < j; ++i)
                    out.put(k + i, v[i] * aj + vj * absent_[i]);
                if (diagonal)
                    out.put(k + j, r[j] == 0.0 ? vj : 0.0);
                ++below;
            } else if (r[j] == 0.0) {
                for (std::size_t m = 0; m < below; ++m) {
                    const arma::uword i = active_[m];
                    out.put(k + i, v[i] + 0.0);
                }
            }
        }
        for (std::size_t m = 0; m < n_active_; ++m) {
            const arma::uword j = active_[m];
            out.put_self(j, r[j] == 0.0 ? v[j] : 0.0);
        }
    }

private:
    std::vector<arma::uword> present_, active_;
    std::vector<double> absent_; // 1.0 where the response code is absent, else 0.0
    arma::uword n_present_ = 0, n_active_ = 0;
};

} // namespace

UnitNetworkCounts accumulate_unit_networks(VecView tensor, const std::vector<int> &dims,
                                           const std::vector<int> & /*dims_sender*/,
                                           const std::vector<int> &dims_receiver,
                                           const std::vector<int> & /*dims_mode*/,
                                           FactorView context_lookup,
                                           const std::vector<int> &unit_rows, MatView codes,
                                           VecView times, bool ordered, WeightModel weight,
                                           bool misses, bool diagonal) {
    const TensorScan scan(tensor, dims, dims_receiver, context_lookup, unit_rows, codes, times);
    const arma::uword p = codes.n_cols, n_units = scan.n_units();
    if (n_units > 0)
        check_foldable(p, ordered, diagonal);
    const arma::uword width = connection_width(p, ordered, diagonal);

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
        for (arma::uword u0 = 0; u0 < n_units; u0 += TensorScan::rows_per_report) {
            const arma::uword u1 = std::min(n_units, u0 + TensorScan::rows_per_report);
            scan.report(u0, u1, line_work);
            for (arma::uword u = u0; u < u1; ++u) {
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

    void put(arma::uword k, double x) { sums[k] += weigh(x); }
    void put_self(arma::uword j, double x) { self_sums[j] += weigh(x); }
};

} // namespace

struct LineSums::Sparse : SparseLines {
    using SparseLines::SparseLines;
};

LineSums::LineSums(arma::uword p, bool ordered, WeightModel weight, bool misses, bool diagonal)
    : p_(p), ordered_(ordered), misses_(misses), diagonal_(diagonal), weight_(weight) {
    check_foldable(p, ordered, diagonal);
    const arma::uword e = connection_width(p, ordered, diagonal);
    width_ = (e + p) * (misses ? 2 : 1);
    sparse_ = std::make_unique<Sparse>(p);
}

LineSums::~LineSums() = default;

// The line of accumulate_unit_networks: the full line, or the sparse one where it
// qualifies, whose left-out pairs are +0.0 and change no sum.
void LineSums::add(const double *v, const double *r, double w, double *sums) {
    const arma::uword e = connection_width(p_, ordered_, diagonal_);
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

} // namespace qel
