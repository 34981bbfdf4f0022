// The batch pass: every unit of every conversation in one call, bit for bit what one
// accumulate_unit_networks call per unit and conversation gives; its checks before any
// work, and its cancellation.
#include "adapt.hpp"
#include "cancel.hpp"
#include "pipeline.hpp"
#include "support.hpp"
#include "weighting.hpp"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

using qel::WeightModel;
using std::int64_t;
using support::inf;
using support::NaN;

namespace {

// A corpus of conversations: blocks of rows, each row with a unit id, codes, a time and
// context levels. Row-major storage, as the binding hands it over.
struct Corpus {
    std::vector<int64_t> offsets{0}, units;
    std::vector<double> codes, times;
    std::vector<std::int32_t> context;
    arma::uword p = 0, c = 0;

    arma::uword rows() const { return p > 0 ? codes.size() / p : units.size(); }
    qel::MatView code_view() const { return {codes.data(), rows(), p}; }
    qel::FactorView context_view() const { return {context.data(), c > 0 ? rows() : 0, c}; }
};

// Blocks of 0 to 12 lines (some of one line), a few units per block drawn from ids that
// recur across blocks, times with ties and out of order, sparse codes with now and then a
// value that the sparse lines do not take (negative, fractional, NaN, infinite).
Corpus made_up(unsigned seed, arma::uword p, arma::uword c, int levels) {
    support::Rng rng(seed);
    Corpus k;
    k.p = p;
    k.c = c;
    for (int b = 0; b < 14; ++b) {
        const int size = b == 3 ? 0 : b == 5 ? 1 : rng.integer(2, 12);
        double t = 0.0;
        for (int i = 0; i < size; ++i) {
            k.units.push_back(int64_t{10} * rng.integer(0, 4) - 7);
            t += rng.pick({0, 0, 1, 2.5, -1});
            k.times.push_back(t);
            for (arma::uword a = 0; a < p; ++a)
                k.codes.push_back(
                    rng.integer(0, 9) < 6 ? 0.0 : rng.pick({1, 1, 1, 2, 0.5, -1, NaN, inf}));
            for (arma::uword a = 0; a < c; ++a)
                k.context.push_back(rng.integer(0, levels - 1));
        }
        k.offsets.push_back(static_cast<int64_t>(k.units.size()));
    }
    return k;
}

struct Model {
    std::vector<double> tensor;
    std::vector<int> dims, sender, receiver, mode;
};

qel::ConversationSums batch(const Corpus &k, const Model &m, bool ordered, WeightModel weight,
                            bool misses, bool diagonal) {
    return qel::conversation_sums(
        {m.tensor.data(), m.tensor.size()}, m.dims, m.sender, m.receiver, m.mode, k.context_view(),
        {k.units.data(), k.units.size()}, {k.offsets.data(), k.offsets.size()}, k.code_view(),
        {k.times.data(), k.times.size()}, ordered, weight, misses, diagonal);
}

// One accumulate_unit_networks call per unit of each block, units by ascending id, each
// on the block alone: its sums end to end.
struct Part {
    int64_t unit, block, lines;
    std::vector<double> values;
};

std::vector<Part> per_unit(const Corpus &k, const Model &m, bool ordered, WeightModel weight,
                           bool misses, bool diagonal) {
    std::vector<Part> out;
    for (std::size_t b = 0; b + 1 < k.offsets.size(); ++b) {
        const auto start = static_cast<arma::uword>(k.offsets[b]);
        const auto size = static_cast<arma::uword>(k.offsets[b + 1]) - start;
        std::map<int64_t, std::vector<int>> rows;
        for (arma::uword i = 0; i < size; ++i)
            rows[k.units[start + i]].push_back(static_cast<int>(i));
        for (const auto &[unit, unit_rows] : rows) {
            const qel::UnitNetworkCounts r = qel::accumulate_unit_networks(
                {m.tensor.data(), m.tensor.size()}, m.dims, m.sender, m.receiver, m.mode,
                {k.context.data() + start * k.c, k.c > 0 ? size : 0, k.c}, unit_rows,
                {k.codes.data() + start * k.p, size, k.p}, {k.times.data() + start, size}, ordered,
                weight, misses, diagonal);
            Part part{unit, static_cast<int64_t>(b), static_cast<int64_t>(unit_rows.size()), {}};
            for (const qel::Rows *sum : {&r.connection_counts, &r.self_connection_counts,
                                         &r.miss_counts, &r.self_miss_counts})
                part.values.insert(part.values.end(), sum->data(), sum->data() + sum->n_elem());
            out.push_back(std::move(part));
        }
    }
    return out;
}

bool same_bits(const double *a, const double *b, std::size_t n) {
    return n == 0 || std::memcmp(a, b, n * sizeof(double)) == 0;
}

void check_against_per_unit(const Corpus &k, const Model &m,
                            const std::vector<WeightModel> &weights = {
                                WeightModel::binary, WeightModel::product, WeightModel::sqrt,
                                WeightModel::log1p}) {
    for (WeightModel weight : weights)
        for (bool ordered : {false, true})
            for (bool diagonal : {false, true})
                for (bool misses : {true, false}) {
                    if (ordered && diagonal)
                        continue;
                    INFO("weight ", static_cast<int>(weight), ordered ? " ordered" : "",
                         diagonal ? " diagonal" : "", misses ? " misses" : "");
                    const qel::ConversationSums got =
                        batch(k, m, ordered, weight, misses, diagonal);
                    const std::vector<Part> want =
                        per_unit(k, m, ordered, weight, misses, diagonal);
                    REQUIRE(got.values.n_rows() == want.size());
                    REQUIRE(got.units.n_elem() == want.size());
                    for (std::size_t r = 0; r < want.size(); ++r) {
                        INFO("row ", r);
                        CHECK(got.units[r] == want[r].unit);
                        CHECK(got.blocks[r] == want[r].block);
                        CHECK(got.lines[r] == want[r].lines);
                        REQUIRE(got.values.n_cols() == want[r].values.size());
                        CHECK(same_bits(got.values.row(r), want[r].values.data(),
                                        want[r].values.size()));
                    }
                }
}

} // namespace

TEST_CASE("batch_default_mode_is_bit_for_bit_the_per_unit_calls") {
    for (double window : {3.0, 0.0, inf, NaN}) {
        INFO("window ", window);
        check_against_per_unit(made_up(11, 4, 0, 1), {{1, window}, {2}, {}, {}, {}});
    }
    // The weight is truncated, as per unit.
    check_against_per_unit(made_up(12, 3, 0, 1), {{2.7, 4.5}, {2}, {}, {}, {}});
}

TEST_CASE("batch_general_mode_is_bit_for_bit_the_per_unit_calls") {
    // Two context columns of 3 levels: axis 0 read from the ground line, axis 1 from the
    // response line; weights and windows differ by level, one window NaN.
    Model m{{}, {3, 3, 2}, {0}, {1}, {2}};
    for (int k = 0; k < 9; ++k)
        m.tensor.push_back(0.5 * k - 1.0);
    for (int k = 0; k < 9; ++k)
        m.tensor.push_back(k == 4 ? NaN : 1.0 + k % 4);
    check_against_per_unit(made_up(21, 5, 2, 3), m);
}

namespace {

// Long blocks (units of more than 64 lines among them) of codes that binary undirected lines
// count, 0, 1, 2 or 0.5. One row in `rare` has its present codes all set to one value at or
// past the edges of what they count: 2^-256 and 2^256 are counted; 1e-300 (whose products
// underflow to 0), 1e300 (whose products overflow, and times a weight of 0 are NaN) and NaN
// are not; or its absent codes set to -0.0, which is not counted either.
Corpus long_blocks(unsigned seed, arma::uword p, arma::uword c, int levels, int rare) {
    support::Rng rng(seed);
    Corpus k;
    k.p = p;
    k.c = c;
    for (int b = 0; b < 6; ++b) {
        const int size = b == 2 ? 1 : rng.integer(60, 220);
        double t = 0.0;
        for (int i = 0; i < size; ++i) {
            k.units.push_back(rng.integer(0, 2));
            t += rng.pick({0, 0.5, 1, 3});
            k.times.push_back(t);
            const double edge = rng.integer(1, rare) == 1
                                    ? rng.pick({0x1p-256, 0x1p256, 1e-300, 1e300, -0.0, NaN})
                                    : 0.0;
            for (arma::uword a = 0; a < p; ++a) {
                double x = rng.integer(0, 4) < 3 ? 0.0 : rng.pick({1, 1, 2, 0.5});
                if (std::signbit(edge))
                    x = x == 0.0 ? -0.0 : x;
                else if (edge != 0.0 && x != 0.0)
                    x = edge;
                k.codes.push_back(x);
            }
            for (arma::uword a = 0; a < c; ++a)
                k.context.push_back(rng.integer(0, levels - 1));
        }
        k.offsets.push_back(static_cast<int64_t>(k.units.size()));
    }
    return k;
}

} // namespace

// Binary undirected sums are counted where every value of a unit's lines allows it, and
// summed line by line where one does not: both ways give the per-unit calls' bits. (Other
// models never count: the cases above cover them.)
TEST_CASE("batch_counts_binary_lines_bit_for_bit") {
    const std::vector<WeightModel> binary{WeightModel::binary};
    for (int rare : {1000000, 40, 8}) {
        INFO("edge values: 1 row in ", rare);
        for (unsigned p : {2U, 7U}) {
            INFO("codes ", p);
            const Corpus k = long_blocks(41 + p, p, 0, 1, rare);
            for (double weight : {1.0, 0.0, 2.7, -1.0}) {
                INFO("weight ", weight);
                check_against_per_unit(k, {{weight, 4.0}, {2}, {}, {}, {}}, binary);
            }
        }
        // 70 codes: two words per line.
        check_against_per_unit(long_blocks(111, 70, 0, 1, rare), {{1.0, 4.0}, {2}, {}, {}, {}},
                               binary);
        // Pair weights by the ground line's level: 0, -0.0 and within the edges are counted;
        // a negative one, or one past the edges, in a window is summed. (A response weight
        // is truncated: 5e-324 is 0 there, but halves a code of 0.5 to 0 in a ground vector;
        // 1e308 saturates there, but doubles a code of 2 to infinity.)
        const Corpus k = long_blocks(47, 5, 1, 4, rare);
        for (const std::vector<double> &weights : {std::vector<double>{1, 0.5, 3, 2},
                                                   {0, -0.0, 0x1p256, 0x1p-256},
                                                   {1, 2, -1, 1},
                                                   {1, 5e-324, 1, 1},
                                                   {1, 1, 1e308, 1}}) {
            Model m{weights, {4, 2}, {0}, {}, {1}};
            for (double window : {2.0, 1.0, 0.5, 6.0})
                m.tensor.push_back(window);
            check_against_per_unit(k, m, binary);
        }
    }
}

TEST_CASE("batch_without_lines_or_blocks") {
    const Model m{{1, 3}, {2}, {}, {}, {}};
    Corpus k;
    k.p = 1; // no line, so no fold is needed
    for (const std::vector<int64_t> &offsets :
         {std::vector<int64_t>{0}, std::vector<int64_t>{0, 0, 0}}) {
        k.offsets = offsets;
        const qel::ConversationSums out = batch(k, m, false, WeightModel::binary, true, false);
        CHECK(out.values.n_rows() == 0);
        CHECK(out.units.n_elem() == 0);
    }
}

TEST_CASE("batch_checks_everything_before_it_scans") {
    const Model plain{{1, 3}, {2}, {}, {}, {}};
    const Model general{{1, 1, 3, 3}, {2, 2}, {}, {0}, {1}};
    const auto run = [](const Corpus &k, const Model &m, bool diagonal = false) {
        return batch(k, m, false, WeightModel::binary, true, diagonal);
    };
    const Corpus good = made_up(31, 2, 1, 2);
    const char *const offsets = "offsets must rise from 0 to the number of code rows";
    const char *const level = "Tensor index out of range for its dimension.";
    for (int change = 0; change < 4; ++change) {
        INFO("offsets change ", change);
        Corpus k = good;
        if (change == 0)
            k.offsets.front() = 1;
        else if (change == 1)
            k.offsets.back() -= 1;
        else if (change == 2)
            std::swap(k.offsets[2], k.offsets[4]);
        else
            k.offsets.clear();
        CHECK_THROWS_EXACTLY(std::invalid_argument, offsets, run(k, plain));
    }
    Corpus k = good;
    k.units.pop_back();
    CHECK_THROWS_EXACTLY(std::invalid_argument, "units must hold one id per code row",
                         run(k, plain));
    k = good;
    k.times.pop_back();
    CHECK_THROWS_EXACTLY(std::invalid_argument,
                         "times and context_lookup must cover every code row", run(k, plain));
    // A context level outside its axis in the last line of the last block: the unit of
    // that line would fail its call, after the calls of every earlier unit succeeded.
    k = good;
    k.context.back() = 2;
    CHECK_THROWS_EXACTLY(std::out_of_range, level, run(k, general));
    // A mode axis without windows.
    CHECK_THROWS_EXACTLY(std::out_of_range, level, run(good, Model{{1, 1}, {2, 1}, {}, {0}, {1}}));
    // The context is not read in default mode.
    CHECK_NOTHROW(run(k, plain));
    k = made_up(32, 1, 0, 1);
    CHECK_THROWS_EXACTLY(std::out_of_range, "trimatu_ind(): requested diagonal is out of bounds",
                         run(k, plain));
    CHECK_NOTHROW(run(k, plain, true));
}

namespace {

struct Asked {
    int times = 0;
    int stop_after = -1; // never
};

bool count_and_stop(void *state) {
    Asked &a = *static_cast<Asked *>(state);
    return ++a.times == a.stop_after;
}

// One long conversation whose every line reaches every earlier one.
Corpus long_conversation(arma::uword lines) {
    Corpus k;
    k.p = 6;
    for (arma::uword i = 0; i < lines; ++i) {
        k.units.push_back(static_cast<int64_t>(i % 3));
        k.times.push_back(static_cast<double>(i));
        for (arma::uword a = 0; a < k.p; ++a)
            k.codes.push_back((i + a) % 4 == 0 ? 1.0 : 0.0);
    }
    k.offsets.push_back(static_cast<int64_t>(lines));
    return k;
}

} // namespace

TEST_CASE("batch_polls_and_stops_when_asked") {
    const Corpus k = long_conversation(3000);
    const Model m{{1, inf}, {2}, {}, {}, {}};
    Asked asked;
    {
        qel::CancelScope scope(count_and_stop, &asked);
        batch(k, m, false, WeightModel::binary, true, false);
    }
    // About 3000^2 / 2 * 6 multiply-adds in the ground scans alone.
    CHECK(asked.times >= 4);
    Asked stop;
    stop.stop_after = 2;
    qel::CancelScope scope(count_and_stop, &stop);
    CHECK_THROWS_AS(batch(k, m, false, WeightModel::binary, true, false), qel::Cancelled);
    CHECK(stop.times == 2);
}
