// Pair order, connection matrix and the whole-matrix kernels: known answers, empty and
// degenerate shapes, and every window extreme a 32-bit argument can carry.
#include "adapt.hpp"
#include "kernels.hpp"
#include "support.hpp"

#include <algorithm>
#include <stdexcept>

using std::int64_t;
using support::inf;
using support::int_max;
using support::int_min;
using support::NaN;

// The kernels on Armadillo values, so that the cases below compare Armadillo matrices.
// Overloads in qel itself (file-local), so that qel::row_connections(arma::mat, ...) finds
// them beside the core's own on views.
namespace qel {

static arma::mat connection_matrix(const arma::rowvec &ground, const arma::rowvec &response,
                                   double response_weight, bool ordered) {
    // The views from adapt::rows select the core's overload here. Passing the Armadillo vectors on
    // unchanged would match this wrapper again and recurse without end; the three wrappers below
    // rely on the same conversion.
    return adapt::mat(qel::connection_matrix(adapt::rows(ground), adapt::rows(response),
                                             response_weight, ordered));
}

static arma::mat row_connections(const arma::mat &codes, bool binary) {
    return adapt::mat(qel::row_connections(adapt::rows(codes), binary));
}

static arma::mat rolling_window_sum(const arma::mat &codes, std::int32_t window_size) {
    return adapt::mat(qel::rolling_window_sum(adapt::rows(codes), window_size));
}

static arma::mat accumulate_stanza(const arma::mat &codes, std::int32_t window_back,
                                   std::int32_t window_forward, bool binary, bool ordered) {
    return adapt::mat(
        qel::accumulate_stanza(adapt::rows(codes), window_back, window_forward, binary, ordered));
}

} // namespace qel

namespace {

// Armadillo's wording when a diagonal is asked for outside the matrix. The comparison is exact, so
// the text must match to the letter.
const char *const trimatu_message = "trimatu_ind(): requested diagonal is out of bounds";

// 1, 2, ..., n as a directed row.
arma::vec one_to(arma::uword n) {
    arma::vec v(n);
    for (arma::uword k = 0; k < n; ++k)
        v[k] = static_cast<double>(k + 1);
    return v;
}

// Takes its argument by value, so the caller's matrix stays unbinarized for further comparisons.
arma::mat binarized(arma::mat m) {
    // Only positive values become 1. Zero and negative values stay, and so does NaN, because NaN >
    // 0 is false: 6 gives 1, -2 stays -2.
    m.transform([](double v) { return v > 0.0 ? 1.0 : v; });
    return m;
}

// Rows reached by a window argument; unbounded_window reaches everything.
int64_t reach(std::int32_t window, int64_t at_least) {
    // The result is 64-bit so that the models can add a row index to it without overflow; 2^40
    // exceeds the row count of every input here. Other windows are raised to at_least: reach(0, 1)
    // is 1 and reach(int_min, 0) is 0.
    return window == qel::unbounded_window ? int64_t(1) << 40 : std::max<int64_t>(window, at_least);
}

// Undirected stanza rows by their definition: two window rows k, l meet when one of
// them is the focal row or they lie on opposite sides of it.
arma::mat stanza_model(const arma::mat &x, std::int32_t back, std::int32_t forward) {
    // Signed on purpose: the window start is computed by subtraction and goes below zero near the
    // top, where an unsigned index would wrap before the clamp to 0.
    const auto n = static_cast<int64_t>(x.n_rows);
    const arma::uword p = x.n_cols;
    arma::mat out(x.n_rows, qel::choose_two(p));
    for (int64_t i = 0; i < n; ++i) {
        // The back window counts the focal row itself, so 0 and 1 both start at i, and 2 at row 5
        // starts at row 4.
        const int64_t lo = std::max<int64_t>(0, i - (reach(back, 1) - 1));
        // The forward window does not count the focal row: 2 at row 5 of 9 ends at row 7. Negative
        // values act as 0.
        const int64_t hi = std::min<int64_t>(n - 1, i + reach(forward, 0));
        arma::uword c = 0;
        // Pairs run (0,1), (0,2), (1,2), (0,3) and so on, the column order expected of the
        // kernels. With fewer than two codes there is no pair and c stays 0.
        for (arma::uword b = 1; b < p; ++b)
            for (arma::uword a = 0; a < b; ++a, ++c) {
                double v = 0.0;
                // Both orders of two distinct rows are visited, since k supplies code a and l code
                // b. Two different rows on the same side of the focal row are skipped, and so is a
                // non-focal row paired with itself. In the worked example below, row 1 with back 2
                // gives pair (1,2) the terms 1*1 from rows 0 and 1, and 1*1 within row 1: 2.
                for (int64_t k = lo; k <= hi; ++k)
                    for (int64_t l = lo; l <= hi; ++l)
                        if (k == i || l == i || (k < i) != (l < i))
                            v += x(arma::uword(k), a) * x(arma::uword(l), b);
                out(arma::uword(i), c) = v;
            }
    }
    return out;
}

// Directed stanza rows: the earlier window rows summed into the ground.
arma::mat directed_stanza_model(const arma::mat &x, std::int32_t back) {
    const auto n = static_cast<int64_t>(x.n_rows);
    const arma::uword p = x.n_cols;
    arma::mat out(x.n_rows, p * p);
    for (int64_t i = 0; i < n; ++i) {
        // Stays zero for the first row and for back windows of 0 or 1, which leaves only the
        // line's connections with itself.
        arma::rowvec g(p, arma::fill::zeros);
        // Stops before i: the focal row is the response and must not enter its own ground.
        for (int64_t k = std::max<int64_t>(0, i - (reach(back, 1) - 1)); k < i; ++k)
            g += support::row_of(x, arma::uword(k));
        const arma::rowvec line = support::row_of(x, arma::uword(i));
        // Leans on the core's connection_matrix, whose values are pinned by known answers in its
        // own case below, so this model checks the windowing rather than the matrix formula.
        support::set_row(out, arma::uword(i),
                         support::flat(qel::connection_matrix(g, line, 1.0, true)));
    }
    return out;
}

arma::mat rolling_model(const arma::mat &x, std::int32_t window) {
    arma::mat out(x.n_rows, x.n_cols);
    for (int64_t k = 0; k < static_cast<int64_t>(x.n_rows); ++k) {
        arma::rowvec sum(x.n_cols, arma::fill::zeros);
        // Widening to 64 bits comes before the subtraction, as int_min - 1 would overflow in 32.
        // Window 3 at row 5 sums rows 3 to 5; anything below 1 sums the row alone.
        for (int64_t j = std::max<int64_t>(0, k - (std::max<int64_t>(window, 1) - 1)); j <= k; ++j)
            sum += support::row_of(x, arma::uword(j));
        support::set_row(out, arma::uword(k), sum);
    }
    return out;
}

// Small counts, and values in halves: both sum exactly in any order, the second
// through the kernels' path for non-integer codes.
std::vector<arma::mat> window_inputs() {
    support::Rng rng(7);
    // Products of halves are multiples of 1/4, which doubles hold exactly, so model and kernel can
    // be compared without a tolerance. The negative values also reach the branch of binarized that
    // leaves a sum as it is.
    return {rng.integers(9, 4, 0, 3), rng.integers(9, 4, -4, 4) / 2.0};
}

// Negative back windows are left out because the undirected mode throws on them;
// stanza_negative_back_window covers those. The values next to int_max would overflow if a row
// index were added in 32 bits.
const std::vector<std::int32_t> backs = {0, 1, 2, 3, 6, int_max - 1, int_max};
const std::vector<std::int32_t> forwards = {int_min, -1, 0, 1, 2, int_max - 1, int_max};

} // namespace

TEST_CASE("pair_counts") {
    // The arrays run in parallel: 5 codes give 5*4/2 = 10 pairs, or 15 with the diagonal. At p = 0
    // an unsigned p - 1 wraps, yet the count must still be 0.
    const arma::uword p[] = {0, 1, 2, 3, 5}, pairs[] = {0, 0, 1, 3, 10},
                      with_diag[] = {0, 1, 3, 6, 15};
    for (int k = 0; k < 5; ++k) {
        CHECK(qel::choose_two(p[k]) == pairs[k]);
        CHECK(qel::pair_count(p[k], false) == pairs[k]);
        CHECK(qel::pair_count(p[k], true) == with_diag[k]);
    }
}

TEST_CASE("fold_to_unordered_pads_or_cuts_non_square_lengths") {
    struct Row {
        arma::uword length;
        bool diagonal;
        arma::rowvec expected;
    };
    // The input is 1, 2, ..., length; p = round(sqrt(length)).
    const std::vector<Row> rows = {
        {9, false, {6, 10, 14}},
        {9, true, {1, 6, 5, 10, 14, 9}},
        {10, false, {6, 10, 14}},
        {10, true, {1, 6, 5, 10, 14, 9}}, // 10th value ignored
        {7, false, {6, 10, 6}},
        {7, true, {1, 6, 5, 10, 6, 0}}, // two zeros appended
        {5, false, {5}},
        {5, true, {1, 5, 4}},
        {3, false, {5}},
        {3, true, {1, 5, 0}},
        {2, true, {1}},
        {1, true, {1}},
        {0, true, arma::rowvec()},
    };
    // Values fill the p x p matrix column by column, and each cell above the diagonal gains its
    // mirror. Length 9 gives 4+2, 7+3 and 8+6. Length 7 rounds 2.65 up to p = 3, so the missing
    // 8th value counts as 0 and the last pair is 0+6.
    for (const Row &row : rows) {
        INFO("length ", row.length, row.diagonal ? " diag" : "");
        CHECK_SAME(adapt::fold_to_unordered(one_to(row.length), row.diagonal), row.expected);
    }
    // These lengths give p of 0 or 1, which has no diagonal above the main one. The same lengths
    // are accepted when the main diagonal is included.
    for (arma::uword length : {0u, 1u, 2u}) {
        INFO("length ", length);
        CHECK_THROWS_EXACTLY(std::out_of_range, trimatu_message,
                             adapt::fold_to_unordered(one_to(length), false));
    }
}

TEST_CASE("upper_pair_products_in_pair_order") {
    CHECK_SAME(adapt::upper_pair_products({2, 3, 5, 7}), arma::rowvec({6, 10, 15, 14, 21, 35}));
    CHECK_SAME(adapt::upper_pair_products({-2, NaN}), arma::rowvec({NaN}));
    CHECK_SAME(adapt::upper_pair_products({4}), arma::rowvec());
    CHECK_SAME(adapt::upper_pair_products(arma::rowvec()), arma::rowvec());
}

TEST_CASE("connection_matrix_values_and_sizes") {
    const arma::rowvec g = {1, 2}, r = {3, 4};
    // Directed: ground times response, plus half the response's own products off the diagonal.
    // Cell (0,1) is 1*4 + 3*4/2 = 10.
    CHECK_SAME(qel::connection_matrix(g, r, 1.0, true), arma::mat({{3, 10}, {12, 8}}));
    // Undirected: both directions plus the response's own products in full, diagonal included.
    // Cell (0,1) is 1*4 + 2*3 + 3*4 = 22.
    CHECK_SAME(qel::connection_matrix(g, r, 1.0, false), arma::mat({{15, 22}, {22, 32}}));
    CHECK_SAME(qel::connection_matrix({2}, {3}, 5.0, true), arma::vec({6}));
    // The weight scales only the response's own product: 5*3*3 = 45, plus 2*3 in each direction.
    CHECK_SAME(qel::connection_matrix({2}, {3}, 5.0, false), arma::vec({45 + 12}));
    // The zeroed directed diagonal is still scaled by the weight.
    CHECK_SAME(qel::connection_matrix(g, r, inf, true), arma::mat({{NaN, inf}, {inf, NaN}}));
    for (bool ordered : {true, false})
        CHECK_SAME(qel::connection_matrix(arma::rowvec(), arma::rowvec(), 1.0, ordered),
                   arma::mat());
    // The two modes report the sizes in opposite order, so each message pins which operand comes
    // first in the addition.
    CHECK_THROWS_EXACTLY(std::logic_error, "addition: incompatible matrix dimensions: 2x3 and 3x3",
                         qel::connection_matrix({1, 2}, {1, 2, 3}, 1.0, true));
    CHECK_THROWS_EXACTLY(std::logic_error, "addition: incompatible matrix dimensions: 3x3 and 2x3",
                         qel::connection_matrix({1, 2}, {1, 2, 3}, 1.0, false));
    CHECK_THROWS_EXACTLY(std::logic_error, "addition: incompatible matrix dimensions: 0x1 and 1x1",
                         qel::connection_matrix(arma::rowvec(), {1}, 1.0, true));
}

TEST_CASE("row_connections_values_and_shapes") {
    const arma::mat codes = {{1, 1, 0}, {0, 2, 3}, {-1, 2, 0}, {NaN, 0.5, 4}};
    CHECK_SAME(qel::row_connections(codes, false),
               arma::mat({{1, 0, 0}, {0, 0, 6}, {-2, 0, 0}, {NaN, NaN, 2}}));
    // Binary mode turns 6 and 2 into 1 but leaves -2 and NaN, the same rule that binarized
    // follows.
    CHECK_SAME(qel::row_connections(codes, true),
               arma::mat({{1, 0, 0}, {0, 0, 1}, {-2, 0, 0}, {NaN, NaN, 1}}));
    // Each entry is rows, codes and expected pairs. All the results hold no elements, so only
    // their shape is compared.
    const arma::uword shapes[][3] = {{0, 3, 3}, {0, 0, 0}, {2, 0, 0}, {2, 1, 0}, {0, 1, 0}};
    for (const auto &s : shapes)
        for (bool binary : {true, false})
            CHECK_SAME(qel::row_connections(arma::mat(s[0], s[1], arma::fill::ones), binary),
                       arma::mat(s[0], s[2], arma::fill::ones));
}

TEST_CASE("rolling_window_sum_known_answers") {
    const arma::mat codes = {{1, 0}, {0, 1}, {1, 1}};
    const arma::mat totals = {{1, 0}, {1, 1}, {2, 2}};
    // The last row is {0,1} + {1,1} = {1,2}: row 0 has left the window.
    CHECK_SAME(qel::rolling_window_sum(codes, 2), arma::mat({{1, 0}, {1, 1}, {1, 2}}));
    for (std::int32_t w : {1, 0, -3, int_min})
        CHECK_SAME(qel::rolling_window_sum(codes, w), codes);
    for (std::int32_t w : {3, 4, int_max - 1, int_max})
        CHECK_SAME(qel::rolling_window_sum(codes, w), totals);
}

TEST_CASE("rolling_window_sum_matches_model_for_every_window") {
    for (const arma::mat &codes : window_inputs())
        for (std::int32_t w : {int_min, -3, 0, 1, 2, 3, 8, 9, 100, int_max - 1, int_max}) {
            INFO("window ", w);
            CHECK_SAME(qel::rolling_window_sum(codes, w), rolling_model(codes, w));
        }
}

TEST_CASE("rolling_window_sum_keeps_rounding_and_non_finite_values_local") {
    // A running total would carry inf - inf = NaN, or the lost 1 of 2^53 + 1, into
    // later rows; each window must be its own sum.
    const double big = 9007199254740992.0; // 2^53
    CHECK_SAME(qel::rolling_window_sum(arma::vec({inf, 1, 2}), 2), arma::vec({inf, inf, 3}));
    CHECK_SAME(qel::rolling_window_sum(arma::vec({NaN, -inf, 2, 3}), 1),
               arma::vec({NaN, -inf, 2, 3}));
    // In a running total, 2^53 + 1 rounds back to 2^53; adding -2^53 and removing the first value
    // then leaves -2^53, where the window's own sum is 1 - 2^53.
    CHECK_SAME(qel::rolling_window_sum(arma::vec({big, 1, -big}), 2),
               arma::vec({big, big, 1 - big}));
}

TEST_CASE("rolling_window_sum_empty_shapes") {
    for (std::int32_t w : {int_min, 0, 1, int_max}) {
        CHECK_SAME(qel::rolling_window_sum(arma::mat(0, 3), w), arma::mat(0, 3));
        CHECK_SAME(qel::rolling_window_sum(arma::mat(4, 0), w), arma::mat(4, 0));
        CHECK_SAME(qel::rolling_window_sum(arma::mat(), w), arma::mat());
    }
}

TEST_CASE("stanza_worked_example") {
    const arma::mat codes = {{1, 1, 0}, {0, 1, 1}, {1, 0, 1}};
    CHECK_SAME(qel::accumulate_stanza(codes, 2, 0, false, false),
               arma::mat({{1, 0, 0}, {1, 1, 2}, {1, 2, 1}}));
    // The cap applies to the finished sums, so each 2 above becomes 1.
    CHECK_SAME(qel::accumulate_stanza(codes, 2, 0, true, false),
               arma::mat({{1, 0, 0}, {1, 1, 1}, {1, 1, 1}}));
    const arma::mat directed = qel::accumulate_stanza(codes, 2, 0, false, true);
    // Each row is the 3 x 3 connection matrix read column by column, ground code varying fastest.
    // In row 1 the ground is {1,1,0} and the response {0,1,1}: ground 1 to response 2 gives 1 +
    // 0.5 = 1.5, stored at position 7.
    CHECK_SAME(directed.rows(0, 1),
               arma::mat({{0, 0.5, 0, 0.5, 0, 0, 0, 0, 0}, {0, 0, 0, 1, 1, 0.5, 1, 1.5, 0}}));
}

TEST_CASE("stanza_matches_model_for_every_window") {
    for (const arma::mat &codes : window_inputs())
        for (std::int32_t back : backs) {
            const arma::mat directed = directed_stanza_model(codes, back);
            for (std::int32_t forward : forwards) {
                INFO("back ", back, " forward ", forward);
                const arma::mat undirected = stanza_model(codes, back, forward);
                CHECK_SAME(qel::accumulate_stanza(codes, back, forward, false, false), undirected);
                // Binarizing follows the window sum, not each product: terms 2 and -1 sum to 1 and
                // give 1, whereas capping the terms first would give 0.
                CHECK_SAME(qel::accumulate_stanza(codes, back, forward, true, false),
                           binarized(undirected));
                // The forward window plays no part in the directed mode.
                CHECK_SAME(qel::accumulate_stanza(codes, back, forward, false, true), directed);
                CHECK_SAME(qel::accumulate_stanza(codes, back, forward, true, true),
                           binarized(directed));
            }
        }
}

TEST_CASE("stanza_negative_back_window") {
    const arma::mat codes = support::Rng(3).integers(5, 3, 0, 2);
    // Directed: a start after the focal row leaves the ground at zero.
    const arma::mat own = qel::accumulate_stanza(codes, 1, 0, false, true);
    for (std::int32_t back : {-1, -7, int_min})
        for (std::int32_t forward : {int_min, 0, 3, int_max})
            CHECK_SAME(qel::accumulate_stanza(codes, back, forward, false, true), own);

    const char *rows = "Mat::rows(): indices out of bounds or incorrectly used";
    const char *tail = "Mat::tail_rows(): size out of bounds";
    struct Row {
        std::int32_t back, forward;
        const char *message;
    };
    // Undirected mode throws for negative back windows, and the message depends on both arguments:
    // with back -1 it changes between forward 1 and 2.
    const std::vector<Row> failures = {
        {-1, 0, rows},
        {-1, 1, rows},
        {-1, 2, tail},
        {-1, int_max, tail},
        {-2, int_max - 1, tail},
        {int_min, 0, rows},
        {int_min, int_max, rows},
    };
    for (const Row &f : failures) {
        INFO("back ", f.back, " forward ", f.forward);
        // Both settings must fail alike, with the same message.
        for (bool binary : {true, false})
            CHECK_THROWS_EXACTLY(std::out_of_range, f.message,
                                 qel::accumulate_stanza(codes, f.back, f.forward, binary, false));
        // With no rows there is no window to check.
        CHECK_SAME(qel::accumulate_stanza(arma::mat(0, 3), f.back, f.forward, true, false),
                   arma::mat(0, 3));
    }
}

TEST_CASE("stanza_empty_and_narrow_shapes") {
    const arma::uword shapes[][2] = {{0, 0}, {0, 1}, {0, 4}, {3, 0}, {3, 1}, {3, 2}};
    for (const auto &s : shapes)
        for (std::int32_t back : {0, 1, int_max})
            for (std::int32_t forward : {int_min, 0, int_max}) {
                const arma::mat codes(s[0], s[1], arma::fill::ones);
                INFO(s[0], "x", s[1]);
                // With a single code the undirected result has no columns, while the directed one
                // below keeps one: for three rows of ones and an int_max back window it holds 0,
                // 1, 2.
                CHECK_SAME(qel::accumulate_stanza(codes, back, forward, true, false),
                           binarized(stanza_model(codes, back, forward)));
                CHECK_SAME(qel::accumulate_stanza(codes, back, forward, false, true),
                           directed_stanza_model(codes, back));
            }
}
