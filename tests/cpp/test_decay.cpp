// Decay-weighted unit accumulation: what the callbacks receive, rows at and past the
// matrix bounds, weight vectors of the wrong length and the order of the failures.
#include "adapt.hpp"
#include "decay.hpp"
#include "kernels.hpp"
#include "support.hpp"

#include <stdexcept>

using support::inf;
using support::int_max;
using support::int_min;
using support::NaN;

namespace {

// Decay functions and unit results as the cases write them, on Armadillo values.
using DistanceFn = std::function<arma::vec(arma::vec)>;
using RowFn = std::function<arma::vec(int, arma::uvec)>;

// Takes the name of the core's result type, so inside namespace qel the plain name means the
// core's buffers and ::UnitNetworks means this one.
struct UnitNetworks {
    arma::rowvec networks;
    // One line per entry of the unit, repeats included, and p*p wide even when networks is folded
    // to pairs.
    arma::mat row_networks;
};

} // namespace

// The accumulations on Armadillo values (tests/cpp/adapt.hpp). Overloads in qel itself
// (file-local), so that qel::accumulate_unit(arma::mat, ...) finds them beside the core's
// own on views.
namespace qel {

// The RowMajor and DistanceDecayFn arguments in the return statement select the core's overload on
// views, so this does not call itself.
static arma::rowvec accumulate_unit(const arma::mat &codes, const std::vector<int> &unit_rows,
                                    const DistanceFn &decay_fn, bool ordered) {
    // Capturing decay_fn by reference is enough because the wrapper is used only during the call
    // below.
    const DistanceDecayFn decay = [&decay_fn](Rows distances) {
        return adapt::weights(decay_fn(adapt::vec(distances)));
    };
    return adapt::rowvec(qel::accumulate_unit(adapt::rows(codes), unit_rows, decay, ordered));
}

// The leading :: is required: unqualified, UnitNetworks would resolve to the core's struct here.
static ::UnitNetworks accumulate_unit_with_rows(const arma::mat &codes,
                                                const std::vector<int> &unit_rows,
                                                const RowFn &decay_fn, bool ordered) {
    // The core hands over its own index buffer; the test callbacks take arma::uvec, so each index
    // is widened one by one. An empty buffer gives an empty vector, which row -1 relies on.
    const RowDecayFn decay = [&decay_fn](int row, Indices ground) {
        arma::uvec indices(ground.n_elem());
        for (arma::uword k = 0; k < ground.n_elem(); ++k)
            indices[k] = static_cast<arma::uword>(ground[k]);
        return adapt::weights(decay_fn(row, indices));
    };
    const UnitNetworks r =
        qel::accumulate_unit_with_rows(adapt::rows(codes), unit_rows, decay, ordered);
    return {adapt::rowvec(r.networks), adapt::mat(r.row_networks)};
}

} // namespace qel

namespace {

// CHECK_THROWS_EXACTLY compares the whole text, so these must match the thrown messages character
// for character.
const char *const row_message = "Mat::row(): index out of bounds";
const char *const trimatu_message = "trimatu_ind(): requested diagonal is out of bounds";

// A callback's own exception type, to see it come through unchanged.
struct DecayFailure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Records the calls of a distance callback and answers with `weights(r)`.
struct DistanceCalls {
    // Grows over every call made through fn(), so a case that reuses one recorder sees the running
    // total.
    std::vector<arma::vec> seen;
    // Receives the response row r, not a length, and must return r + 1 weights: one for each row
    // before r and a last one for r itself.
    std::function<arma::vec(arma::uword)> weights = [](arma::uword r) {
        return arma::vec(r + 1, arma::fill::ones);
    };
    // The returned function holds `this`, so the recorder must outlive it. It reads `weights` at
    // call time, so a case may replace that member between calls.
    DistanceFn fn() {
        return [this](arma::vec d) {
            seen.push_back(d);
            // The distances run from r down to 0, r + 1 of them, hence the minus one. This needs a
            // non-empty vector, and row 0 never gets here because accumulate_unit skips it.
            return weights(d.n_elem - 1);
        };
    }
};

// The counterpart for row callbacks, which get the row number and the ground indices 0 .. row
// instead of distances.
struct RowCalls {
    std::vector<std::pair<int, arma::uvec>> seen;
    // Takes the number of indices rather than the row, since that number can be 0 (row -1), where
    // count - 1 would wrap around.
    std::function<arma::vec(arma::uword)> weights = [](arma::uword count) {
        return arma::vec(count, arma::fill::ones);
    };
    RowFn fn() {
        return [this](int row, arma::uvec indices) {
            seen.emplace_back(row, indices);
            return weights(indices.n_elem);
        };
    }
};

// A code matrix with mixed counts, and the weights 1/distance for the rows before r
// (the row's own weight is set by the caller).
const arma::mat codes5 = {{1, 0, 1}, {0, 1, 1}, {1, 1, 0}, {0, 0, 1}, {1, 2, 1}};

// For r = 3 and own = 1 the result is {1/3, 1/2, 1, 1}; for r = 0 it holds the own weight alone.
arma::vec inverse_distance(arma::uword r, double own) {
    arma::vec w(r + 1);
    for (arma::uword k = 0; k < r; ++k)
        w[k] = 1.0 / static_cast<double>(r - k);
    w[r] = own;
    return w;
}

} // namespace

TEST_CASE("accumulate_unit_worked_example") {
    const arma::mat codes = {{1, 0}, {0, 1}, {1, 1}};
    DistanceCalls calls;
    // Rows 0 and 1 with weight 1 give the ground (1, 1), and the response is (1, 1), so each
    // directed value gets 1. The two codes of the response row itself add 0.5 in each direction,
    // which makes the off-diagonal values 1.5; folding gives 1.5 + 1.5 = 3.
    CHECK_SAME(qel::accumulate_unit(codes, {2}, calls.fn(), true), arma::rowvec({1, 1.5, 1.5, 1}));
    CHECK_SAME(qel::accumulate_unit(codes, {2}, calls.fn(), false), arma::rowvec({3}));
    CHECK(calls.seen.size() == 2);
    CHECK_SAME(calls.seen.at(0), arma::vec({2, 1, 0}));
    // Repeats count as often as they occur; row 0 is skipped without a call.
    CHECK_SAME(qel::accumulate_unit(codes, {0, 2, 0, 2}, calls.fn(), true),
               arma::rowvec({2, 3, 3, 2}));
    CHECK(calls.seen.size() == 4);
}

TEST_CASE("accumulate_unit_without_response_rows") {
    for (const std::vector<int> &rows : {std::vector<int>{}, std::vector<int>{0, 0}}) {
        DistanceCalls calls;
        CHECK_SAME(qel::accumulate_unit(codes5, rows, calls.fn(), true), arma::rowvec(9).zeros());
        CHECK_SAME(qel::accumulate_unit(codes5, rows, calls.fn(), false), arma::rowvec(3).zeros());
        // Even a matrix without rows accepts row 0, because it is skipped before its bounds are
        // checked.
        CHECK_SAME(qel::accumulate_unit(arma::mat(0, 3), rows, calls.fn(), false),
                   arma::rowvec(3).zeros());
        CHECK(calls.seen.empty());
    }
}

TEST_CASE("accumulate_unit_rejects_rows_outside_the_matrix_before_calling") {
    for (int bad : {-1, -2, 5, 6, int_min, int_max}) {
        INFO("row ", bad);
        DistanceCalls calls;
        // Rows are handled in unit order: row 4 reaches the callback, the bad row throws, and row
        // 3 is never tried.
        for (bool ordered : {true, false})
            CHECK_THROWS_EXACTLY(std::out_of_range, row_message,
                                 qel::accumulate_unit(codes5, {4, bad, 3}, calls.fn(), ordered));
        CHECK(calls.seen.size() == 2); // row 4 only, in both modes
    }
    CHECK_THROWS_EXACTLY(std::out_of_range, row_message,
                         qel::accumulate_unit(arma::mat(0, 2), {1}, DistanceCalls().fn(), true));
}

TEST_CASE("accumulate_unit_weight_count_must_match") {
    struct Row {
        arma::uword count;
        const char *message;
    };
    // Row 3 needs four weights, its own included, so three is one short and five one too many.
    const std::vector<Row> rows = {
        {0, "each_col(): incompatible size; expected 4x1, got 0x1"},
        {3, "each_col(): incompatible size; expected 4x1, got 3x1"},
        {5, "each_col(): incompatible size; expected 4x1, got 5x1"},
        {1000, "each_col(): incompatible size; expected 4x1, got 1000x1"},
    };
    for (const Row &row : rows) {
        DistanceCalls calls;
        calls.weights = [&](arma::uword) { return arma::vec(row.count, arma::fill::ones); };
        CHECK_THROWS_EXACTLY(std::logic_error, row.message,
                             qel::accumulate_unit(codes5, {3}, calls.fn(), true));
    }
}

TEST_CASE("accumulate_unit_callback_exception_comes_through") {
    // The explicit return type is needed: a body that only throws would deduce void, which does
    // not convert to DistanceFn.
    const DistanceFn boom = [](arma::vec) -> arma::vec { throw DecayFailure("boom"); };
    CHECK_THROWS_EXACTLY(DecayFailure, "boom", qel::accumulate_unit(codes5, {0, 4}, boom, false));
    // Row 0 is skipped, so the throwing callback is never reached and the result is plain zeros.
    CHECK_SAME(qel::accumulate_unit(codes5, {0}, boom, false), arma::rowvec(3).zeros());
}

TEST_CASE("own_weight_never_enters_the_ground") {
    DistanceCalls finite, odd;
    finite.weights = [](arma::uword r) { return inverse_distance(r, 1.0); };
    RowCalls finite_rows, odd_rows;
    finite_rows.weights = [](arma::uword count) { return inverse_distance(count - 1, 1.0); };
    const std::vector<int> unit = {4, 1, 3, 0};
    // Adding the own weight and subtracting it again would leave NaN for the infinities, and at
    // 1e300 would swallow the small weights, so only leaving it out of the sum passes every value.
    for (double own : {inf, -inf, NaN, 0.0, 1e300}) {
        INFO("own weight ", own);
        odd.weights = [own](arma::uword r) { return inverse_distance(r, own); };
        odd_rows.weights = [own](arma::uword count) { return inverse_distance(count - 1, own); };
        for (bool ordered : {true, false}) {
            const arma::rowvec want = qel::accumulate_unit(codes5, unit, finite.fn(), ordered);
            // Guards the comparison below: CHECK_SAME treats NaN as equal to NaN, so a reference
            // that was itself spoiled could match.
            CHECK(want.is_finite());
            CHECK_SAME(qel::accumulate_unit(codes5, unit, odd.fn(), ordered), want);
            const UnitNetworks a =
                qel::accumulate_unit_with_rows(codes5, unit, finite_rows.fn(), ordered);
            const UnitNetworks b =
                qel::accumulate_unit_with_rows(codes5, unit, odd_rows.fn(), ordered);
            CHECK_SAME(b.networks, a.networks);
            CHECK_SAME(b.row_networks, a.row_networks);
        }
    }
}

TEST_CASE("accumulate_unit_narrow_code_matrices") {
    DistanceCalls calls;
    // p = 1: the directed value is the sum of g_0 x_0 over the response rows.
    const arma::mat one = arma::vec({2, 3, 5});
    // Row 1 has ground 2 and response 3; row 2 has ground 2 + 3 and response 5. A lone code gets
    // no half share from its own row.
    CHECK_SAME(qel::accumulate_unit(one, {1, 2}, calls.fn(), true), arma::rowvec({2 * 3 + 5 * 5}));
    CHECK_THROWS_EXACTLY(std::out_of_range, trimatu_message,
                         qel::accumulate_unit(one, {1, 2}, calls.fn(), false));
    CHECK_SAME(qel::accumulate_unit(arma::mat(3, 0), {1, 2}, calls.fn(), true), arma::rowvec());
    // The missing pair is reported even for an empty unit, so the check does not depend on any row
    // being processed.
    CHECK_THROWS_EXACTLY(std::out_of_range, trimatu_message,
                         qel::accumulate_unit(arma::mat(3, 0), {}, calls.fn(), false));
}

TEST_CASE("accumulate_unit_with_rows_worked_example") {
    const arma::mat codes = {{1, 1}, {1, 0}};
    RowCalls calls;
    // Row 0 is not skipped here: it has no ground, but its line still carries the 0.5 shares of
    // its own two codes. Row 1 has ground (1, 1) and response (1, 0), giving {1, 1, 0, 0}.
    const UnitNetworks directed = qel::accumulate_unit_with_rows(codes, {0, 1}, calls.fn(), true);
    const UnitNetworks folded = qel::accumulate_unit_with_rows(codes, {0, 1}, calls.fn(), false);
    CHECK_SAME(directed.networks, arma::rowvec({1, 1.5, 0.5, 0}));
    CHECK_SAME(folded.networks, arma::rowvec({2}));
    const arma::mat rows = {{0, 0.5, 0.5, 0}, {1, 1, 0, 0}};
    CHECK_SAME(directed.row_networks, rows);
    // Only the unit vector is folded (1.5 + 0.5 = 2); the lines stay directed in both modes.
    CHECK_SAME(folded.row_networks, rows);
    // Two calls per accumulation; the first two entries come from the directed one.
    CHECK(calls.seen.size() == 4);
    CHECK(calls.seen.at(0).first == 0);
    CHECK_SAME(arma::conv_to<arma::vec>::from(calls.seen.at(0).second), arma::vec({0}));
    CHECK(calls.seen.at(1).first == 1);
    CHECK_SAME(arma::conv_to<arma::vec>::from(calls.seen.at(1).second), arma::vec({0, 1}));
}

TEST_CASE("accumulate_unit_with_rows_repeats_and_empty_units") {
    RowCalls calls;
    const UnitNetworks twice = qel::accumulate_unit_with_rows(codes5, {2, 2}, calls.fn(), true);
    CHECK_SAME(twice.row_networks.row(0), twice.row_networks.row(1));
    CHECK_SAME(twice.networks, 2.0 * twice.row_networks.row(0));
    for (bool ordered : {true, false}) {
        const UnitNetworks none = qel::accumulate_unit_with_rows(codes5, {}, calls.fn(), ordered);
        CHECK_SAME(none.networks, arma::rowvec(ordered ? 9 : 3).zeros());
        // Nine columns in both modes, as the lines are never folded.
        CHECK_SAME(none.row_networks, arma::mat(0, 9));
    }
    CHECK(calls.seen.size() == 2);
}

TEST_CASE("accumulate_unit_with_rows_failures_in_order") {
    const char *acquire = "arma::memory::acquire(): requested size is too large";
    struct Row {
        const char *name;
        // 0 selects a matrix of five rows and no columns; other values use codes5, which also has
        // five rows.
        arma::uword p;
        int row;
        arma::uword weights; // returned by the callback
        bool logic;          // std::logic_error, else std::out_of_range
        const char *message;
        // Shows which side of the callback a failure falls on: 0 when the row is refused first, 1
        // when the returned weights are at fault or row -1 fails afterwards.
        std::size_t calls;
    };
    const std::vector<Row> rows = {
        {"below -1", 3, -2, 0, true, acquire, 0},
        {"int min", 3, int_min, 0, true, acquire, 0},
        {"-1", 3, -1, 0, false, "Mat::tail_rows(): size out of bounds", 1},
        {"-1 with a weight", 3, -1, 1, true, "each_col(): incompatible size; expected 0x1, got 1x1",
         1},
        // Rows past the code matrix fail before the callback is offered their indices.
        {"n", 3, 5, 6, false, "Mat::elem(): index out of bounds", 0},
        {"past n", 3, 9, 10, false, "Mat::elem(): index out of bounds", 0},
        {"int max", 3, int_max, 0, false, "Mat::elem(): index out of bounds", 0},
        {"n, no codes", 0, 5, 6, false, row_message, 0},
        {"no codes, short", 0, 4, 2, true, "each_col(): incompatible size; expected 5x1, got 2x1",
         1},
        {"short", 3, 3, 3, true, "each_col(): incompatible size; expected 4x1, got 3x1", 1},
        {"long", 3, 0, 2, true, "each_col(): incompatible size; expected 1x1, got 2x1", 1},
    };
    for (const Row &row : rows) {
        INFO(row.name);
        const arma::mat m = row.p == 0 ? arma::mat(5, 0) : codes5;
        RowCalls calls;
        calls.weights = [&](arma::uword) { return arma::vec(row.weights, arma::fill::ones); };
        // The macro needs the type as written code, so the table holds a flag and each kind has
        // its own branch. std::out_of_range derives from std::logic_error, which is why the exact
        // type is compared.
        if (row.logic)
            CHECK_THROWS_EXACTLY(std::logic_error, row.message,
                                 qel::accumulate_unit_with_rows(m, {row.row}, calls.fn(), true));
        else
            CHECK_THROWS_EXACTLY(std::out_of_range, row.message,
                                 qel::accumulate_unit_with_rows(m, {row.row}, calls.fn(), true));
        CHECK(calls.seen.size() == row.calls);
        // Besides protecting the element access, this keeps row + 1 from being computed for
        // int_max, where it would overflow.
        if (!calls.seen.empty()) {
            CHECK(calls.seen[0].first == row.row);
            CHECK(calls.seen[0].second.n_elem == arma::uword(row.row + 1));
        }
    }
}

TEST_CASE("accumulate_unit_with_rows_narrow_code_matrices") {
    RowCalls calls;
    const arma::mat one = arma::vec({2, 3});
    const UnitNetworks directed = qel::accumulate_unit_with_rows(one, {0, 1}, calls.fn(), true);
    // Row 0 has no ground and gives 0; row 1 gives 2 * 3 = 6.
    CHECK_SAME(directed.networks, arma::rowvec({6}));
    CHECK_SAME(directed.row_networks, arma::vec({0, 6}));
    CHECK_THROWS_EXACTLY(std::out_of_range, trimatu_message,
                         qel::accumulate_unit_with_rows(one, {0}, calls.fn(), false));
    const UnitNetworks none =
        qel::accumulate_unit_with_rows(arma::mat(2, 0), {1, 0}, calls.fn(), true);
    CHECK_SAME(none.networks, arma::rowvec());
    CHECK_SAME(none.row_networks, arma::mat(2, 0));
}

TEST_CASE("accumulate_unit_with_rows_callback_exception_comes_through") {
    const RowFn boom = [](int, arma::uvec) -> arma::vec { throw DecayFailure("boom"); };
    // Row 0 is enough to reach the callback here, unlike in accumulate_unit.
    CHECK_THROWS_EXACTLY(DecayFailure, "boom",
                         qel::accumulate_unit_with_rows(codes5, {0}, boom, true));
}
