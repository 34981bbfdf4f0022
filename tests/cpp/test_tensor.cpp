// Tensor indexing and tensor unit accumulation: positions at the edge of 64 bits,
// validation order, lookups of bad factors, and a direct model of the ground scan run
// on inputs full of NaN and infinite times, windows and weights.
#include "adapt.hpp"
#include "kernels.hpp"
#include "support.hpp"
#include "tensor.hpp"

#include <limits>
#include <stdexcept>

using std::int64_t;
using support::inf;
using support::int_max;
using support::int_min;
using support::NaN;

namespace {

// Compared word for word. The factor tests expect this same text from a whole accumulation, so a
// failed lookup has to reach the caller with the message flat_index gave it.
const char *const range_message = "Tensor index out of range for its dimension.";
const char *const overflow_message = "Tensor position does not fit in a signed 64-bit integer.";

// The defaults are a valid call: dims of {2} select default mode with weight 1 and window 4, and
// unit row 3 has three earlier rows, all inside the window. A test that changes one field
// therefore breaks one rule at a time.
struct Args {
    arma::vec tensor = {1, 4};
    std::vector<int> dims = {2}, sender, receiver, mode;
    // Four rows and no columns: no factors, yet the row count still matches the four code rows.
    arma::imat context = arma::imat(4, 0);
    std::vector<int> units = {3};
    arma::mat codes = {{1, 0}, {0, 1}, {1, 1}, {1, 0}};
    arma::vec times = {0, 1, 2, 3};
    bool ordered = true, misses = true;
};

adapt::TensorNetworks run(const Args &a) {
    return adapt::apply_tensor_unit(a.tensor, a.dims, a.sender, a.receiver, a.mode, a.context,
                                    a.units, a.codes, a.times, a.ordered, a.misses);
}

// Mirrors a conversion to a 32-bit integer that saturates: 3.7 gives 3, -1.5 gives -1, 1e300 gives
// 2147483647 and NaN gives 0.
double truncated(double x) {
    // NaN has to be caught first, because every comparison with it is false and it would pass
    // through both the max and the min unchanged.
    if (std::isnan(x))
        return 0.0;
    return std::trunc(std::min(std::max(x, -2147483648.0), 2147483647.0));
}

// The accumulation as a direct scan: every lookup through flat_index, every earlier row
// visited from i - 1 down to 0, the ground summed in that order.
adapt::TensorNetworks model(const Args &a) {
    const arma::uword n = a.context.n_cols, p = a.codes.n_cols, c = a.units.size();
    // Only dims of exactly {2} select default mode, where the context is ignored even if it has
    // columns. In that mode tensor[0] is the weight and tensor[1] the window.
    const bool by_default = a.dims == std::vector<int>{2};
    // flat_index throws on an index outside its dimension, so a bad factor stops the model here
    // instead of reading past the tensor.
    const auto lookup = [&](const std::vector<int> &index) {
        return a.tensor[static_cast<arma::uword>(qel::flat_index(index, a.dims))];
    };
    // Builds an index of n factors followed by the mode. All n + 1 entries start as the mode and
    // the first n are overwritten, so the mode stays in last place: 0 selects a weight, 1 a
    // window.
    const auto factors = [&](arma::uword row, int mode) {
        std::vector<int> index(n + 1, mode);
        for (arma::uword f = 0; f < n; ++f)
            index[f] = static_cast<int>(a.context(row, f));
        return index;
    };
    adapt::TensorNetworks out;
    out.connection_counts.zeros(p * p);
    out.row_connection_counts.zeros(c, p * p);
    if (a.misses) {
        out.miss_counts.zeros(p * p);
        out.row_miss_counts.zeros(c, p * p);
    }
    for (arma::uword u = 0; u < c; ++u) {
        const auto i = static_cast<arma::uword>(a.units[u]);
        // The value is thrown away, but the lookup matters: a bad factor in the unit row, or a
        // mode axis of one level, fails even when the unit is row 0 and the scan below has nothing
        // to visit.
        std::vector<int> response = factors(i, 1);
        if (!by_default)
            lookup(response);
        arma::rowvec v(p, arma::fill::zeros);
        // The test comes before the decrement, so the unsigned counter stops cleanly: i = 3 visits
        // 2, 1, 0 and i = 0 visits nothing. The direction matters too, since sums that mix 1e20
        // with small values depend on their order.
        for (arma::uword k = i; k-- > 0;) {
            std::vector<int> pair = factors(k, 1);
            // Receiver axes take the unit row's level and the other axes keep the earlier row's.
            // The mode axis may be listed as well; both indices hold 1 there, so the copy changes
            // nothing.
            for (int axis : a.receiver)
                pair[static_cast<std::size_t>(axis)] = response[static_cast<std::size_t>(axis)];
            // The window is looked up before the time test, so a bad factor fails even in a row
            // far outside any window. Only default mode truncates it; the general tensor's value
            // is used as it is.
            const double window = by_default ? truncated(a.tensor[1]) : lookup(pair);
            // Strict, so a row exactly one window back is left out: with window 4, a row at time 0
            // counts for a unit at time 3 but not at time 4. A NaN on either side makes the test
            // false and drops the row.
            if (window + a.times[k] > a.times[i]) {
                // The same cell with mode 0 holds the weight, which is read only for rows inside
                // the window.
                pair[n] = 0;
                const double w = by_default ? truncated(a.tensor[0]) : lookup(pair);
                v += w * support::row_of(a.codes, k);
            }
        }
        // The unit row's own weight is truncated in both modes, unlike the ground weights above,
        // which general mode uses with their fractions.
        response[n] = 0;
        const double weight = truncated(by_default ? a.tensor[0] : lookup(response));
        const arma::rowvec hit = support::flat(adapt::mat(qel::connection_matrix(
            adapt::rows(v), adapt::rows(support::row_of(a.codes, i)), weight, a.ordered)));
        support::set_row(out.row_connection_counts, u, hit);
        out.connection_counts += hit;
        if (a.misses) {
            // Column b receives the whole ground when the unit row lacks code b. With ground [2,
            // 1] and codes [1, 0], column 0 stays zero and column 1 becomes (2, 1). The unit row's
            // own weight plays no part.
            arma::mat miss(p, p, arma::fill::zeros);
            for (arma::uword b = 0; b < p; ++b)
                if (a.codes(i, b) == 0.0)
                    miss.col(b) = v.t();
            support::set_row(out.row_miss_counts, u, support::flat(miss));
            out.miss_counts += support::flat(miss);
        }
    }
    // A run without misses has to return these two empty, not filled with zeros.
    if (!a.misses) {
        out.miss_counts.reset();
        out.row_miss_counts.reset();
    }
    return out;
}

// Compares the totals as well as the lines per unit, since the totals are summed separately in the
// model and their rounding depends on the order of the units.
void check_against_model(const Args &a) {
    const adapt::TensorNetworks got = run(a), want = model(a);
    CHECK_SAME(got.connection_counts, want.connection_counts);
    CHECK_SAME(got.row_connection_counts, want.row_connection_counts);
    CHECK_SAME(got.miss_counts, want.miss_counts);
    CHECK_SAME(got.row_miss_counts, want.row_miss_counts);
}

// Times that rise by 0 .. 3 per row, optionally with NaN and infinite ones mixed in.
arma::vec rising_times(support::Rng &rng, arma::uword rows, bool extreme) {
    arma::vec t(rows);
    double now = 0.0;
    for (arma::uword k = 0; k < rows; ++k) {
        now += rng.integer(0, 3);
        // An odd value replaces only this row's entry. The running time is kept, so the finite
        // times after it go on rising from where they were.
        t[k] = extreme && rng.integer(0, 5) == 0 ? rng.pick({NaN, inf, -inf}) : now;
    }
    return t;
}

// Row 0 has no earlier rows and the last row has the longest scan, so both ends are present beside
// ten random rows. At least one row is required.
std::vector<int> some_units(support::Rng &rng, arma::uword rows) {
    std::vector<int> units = {0, static_cast<int>(rows) - 1};
    for (int k = 0; k < 10; ++k)
        units.push_back(rng.integer(0, static_cast<int>(rows) - 1));
    units.push_back(units.back()); // a repeat
    return units;
}

} // namespace

// The first dimension varies fastest: {2, 3} in {3, 4} is 2 + 3 * 3 = 11, and {0, 0, 1} in {5, 7,
// 2} is 5 * 7 = 35. An index with no dimensions is position 0, while a dimension of 0 or less has
// no valid index.
TEST_CASE("flat_index_known_positions_and_errors") {
    struct Row {
        std::vector<int> indices, dims;
        int64_t expected; // -1: out of range, -2: length mismatch
    };
    const std::vector<Row> rows = {
        {{}, {}, 0},          {{1, 2}, {3, 4}, 7},
        {{2, 3}, {3, 4}, 11}, {{0, 0, 1}, {5, 7, 2}, 35},
        {{3}, {3}, -1},       {{-1}, {3}, -1},
        {{int_min}, {3}, -1}, {{0}, {0}, -1},
        {{0}, {int_min}, -1}, {{5, 0}, {2, 0}, -1},
        {{0, 0}, {2}, -2},    {{}, {2}, -2},
    };
    for (const Row &row : rows) {
        // The distance from the start of the table gives the case number, which works only because
        // row is a reference into the vector and not a copy.
        INFO("case ", &row - rows.data());
        if (row.expected == -1)
            CHECK_THROWS_EXACTLY(std::out_of_range, range_message,
                                 qel::flat_index(row.indices, row.dims));
        else if (row.expected == -2)
            CHECK_THROWS_EXACTLY(std::invalid_argument,
                                 "Number of indices must match number of dimensions.",
                                 qel::flat_index(row.indices, row.dims));
        else
            CHECK(qel::flat_index(row.indices, row.dims) == row.expected);
    }
}

TEST_CASE("flat_index_positions_at_the_edge_of_64_bits") {
    const int m = int_max;
    const int64_t max = std::numeric_limits<int64_t>::max();
    // Widened before multiplying, as the product of two ints this large would overflow. It equals
    // 2^62 - 2^32 + 1, so twice it still fits in 63 bits and three times it does not.
    const int64_t mm = int64_t(m) * m;
    const std::vector<int> twos63(63, 2), ones63(63, 1);
    std::vector<int> twos64(64, 2), ones64(64, 1);
    // 1 + 2 + ... + 2^62 = 2^63 - 1 exactly.
    CHECK(qel::flat_index(ones63, twos63) == max);
    // The last axis has a stride of 2^63, which does not fit, but an index of 0 never uses it. The
    // position therefore stays at the maximum instead of failing.
    ones64.back() = 0;
    CHECK(qel::flat_index(ones64, twos64) == max);
    ones64.back() = 1;
    CHECK_THROWS_EXACTLY(std::overflow_error, overflow_message, qel::flat_index(ones64, twos64));
    ones64.back() = 2; // a bad index decides over an overflow
    CHECK_THROWS_EXACTLY(std::out_of_range, range_message, qel::flat_index(ones64, twos64));

    // The first two axes add mm - 1 and the third adds mm, giving 2 * mm - 1.
    CHECK(qel::flat_index({m - 1, m - 1, 1}, {m, m, m}) == 2 * mm - 1);
    // Strides of m^3 and m^4 are far past 64 bits; with zero indices on those axes they must do no
    // harm.
    CHECK(qel::flat_index({0, 0, 0, 0, 0}, {m, m, m, m, m}) == 0);
    CHECK(qel::flat_index({1, 0, 0, 0, 0}, {m, m, m, m, m}) == 1);
    CHECK(qel::flat_index({0, 0, 2}, {m, m, m}) == 2 * mm);
    CHECK_THROWS_EXACTLY(std::overflow_error, overflow_message,
                         qel::flat_index({0, 0, 3}, {m, m, m}));
    CHECK_THROWS_EXACTLY(std::overflow_error, overflow_message,
                         qel::flat_index({0, 0, m - 1}, {m, m, m}));
    CHECK_THROWS_EXACTLY(std::overflow_error, overflow_message,
                         qel::flat_index({0, 0, 0, 1}, {m, m, m, m}));
    // The third axis already overflows, yet the bad index on the fourth decides the error. All
    // indices have to be judged before an overflow is reported.
    CHECK_THROWS_EXACTLY(std::out_of_range, range_message,
                         qel::flat_index({0, 0, 3, 5}, {m, m, m, 2}));
    CHECK_THROWS_EXACTLY(std::out_of_range, range_message,
                         qel::flat_index({0, 0, 3, 0}, {m, m, m, 0}));
    // Strides up to 2^32 take the path without a division.
    CHECK(qel::flat_index({65535, 65535, 2}, {65536, 65536, 3}) == 3 * (int64_t(1) << 32) - 1);
    CHECK(qel::flat_index({0, 0, m - 1}, {65536, 65536, m}) == int64_t(m - 1) << 32);
    CHECK(qel::flat_index({0, 0, 0, 1}, {65536, 65536, m, 2}) == int64_t(m) << 32);
    // The sum is 2^32 - 1 plus (2^31 - 1) * 2^32, exactly 2^63 - 1. The next check has 2^32 where
    // this one has 2^32 - 1, which is one too many.
    CHECK(qel::flat_index({65535, 65535, 0, 1}, {65536, 65536, m, 2}) == max);
    CHECK_THROWS_EXACTLY(std::overflow_error, overflow_message,
                         qel::flat_index({0, 0, 1, 1}, {65536, 65536, m, 2}));
}

// Rows with two faults fix the order of the checks: dims before units, and units before receivers.
// Rows with one fault keep everything else valid, so that no earlier check can answer for the one
// being tested.
TEST_CASE("tensor_validation_in_order") {
    struct Row {
        const char *name;
        std::function<void(Args &)> change;
        bool invalid; // std::invalid_argument, else std::out_of_range
        const char *message;
    };
    const char *positive = "tensor dims must be positive";
    const char *length = "tensor length does not match the product of dims";
    const char *per_column = "dims must have one entry per context column plus one";
    const char *cover = "times and context_lookup must cover every code row";
    const char *unit = "unit row index out of range";
    const char *receiver = "receiver dimension out of range";
    const std::vector<Row> rows = {
        {"zero dim", [](Args &a) { a.dims = {2, 0}; }, true, positive},
        {"negative dim before bad units",
         [](Args &a) {
             a.dims = {int_min};
             a.units = {-1};
         },
         true, positive},
        {"short tensor", [](Args &a) { a.dims = {3}; }, true, length},
        {"empty dims", [](Args &a) { a.dims = {}; }, true, length},
        {"product past 64 bits", [](Args &a) { a.dims = {int_max, int_max, int_max}; }, true,
         length},
        // 2^64 wraps to 0 in 64-bit arithmetic: it must not match an empty tensor.
        {"product of 2^64",
         [](Args &a) {
             a.dims = {65536, 65536, 65536, 65536};
             a.tensor.reset();
         },
         true, length},
        {"general, no context", [](Args &a) { a.dims = {1, 2}; }, true, per_column},
        {"general, one column",
         [](Args &a) {
             // The dims multiply to 2, the length of the default tensor, so the length check
             // passes and only the count of three dims against one column can fail.
             a.context.zeros(4, 1);
             a.dims = {1, 1, 2};
         },
         true, per_column},
        {"short times", [](Args &a) { a.times = {0, 1, 2}; }, true, cover},
        {"short context", [](Args &a) { a.context.zeros(3, 2); }, true, cover},
        {"no context rows", [](Args &a) { a.context.zeros(0, 1); }, true, cover},
        {"unit -1", [](Args &a) { a.units = {3, -1}; }, false, unit},
        {"unit n", [](Args &a) { a.units = {4}; }, false, unit},
        {"unit int min", [](Args &a) { a.units = {int_min}; }, false, unit},
        {"unit int max", [](Args &a) { a.units = {int_max}; }, false, unit},
        {"unit before receiver",
         [](Args &a) {
             // Row 4 is the first one past the four code rows, and the receiver is bad as well;
             // the unit has to be reported.
             a.units = {4};
             a.receiver = {-1};
         },
         false, unit},
        {"receiver -1", [](Args &a) { a.receiver = {0, -1}; }, false, receiver},
        {"receiver n + 1", [](Args &a) { a.receiver = {1}; }, false, receiver},
        {"receiver int min", [](Args &a) { a.receiver = {int_min}; }, false, receiver},
    };
    for (const Row &row : rows) {
        INFO(row.name);
        // Built anew for each row, so that changes do not pile up.
        Args a;
        row.change(a);
        if (row.invalid)
            CHECK_THROWS_EXACTLY(std::invalid_argument, row.message, run(a));
        else
            CHECK_THROWS_EXACTLY(std::out_of_range, row.message, run(a));
    }
}

TEST_CASE("tensor_inputs_that_pass_validation") {
    const std::vector<std::function<void(Args &)>> changes = {
        [](Args &) {},
        [](Args &a) { a.context.zeros(0, 0); },                 // no factors, default mode
        [](Args &a) { a.context = arma::imat(4, 3).fill(-7); }, // ignored in default mode
        [](Args &a) {
            // Axis 0 is the mode axis here, the only valid receiver without factors. The model
            // reads neither sender nor mode, so these odd values must leave the result alone.
            a.receiver = {0};
            a.sender = {int_min, 9};
            a.mode = {-3};
        },
        [](Args &a) { a.times = arma::vec(100).fill(NaN); }, // extra times ignored
        [](Args &a) {
            a.units = {};
            a.codes.reset();
            a.times.reset();
        },
        [](Args &a) { a.units = {0, 3, 0, 3}; },
    };
    for (std::size_t k = 0; k < changes.size(); ++k) {
        INFO("change ", k);
        Args a;
        changes[k](a);
        check_against_model(a);
    }
}

TEST_CASE("tensor_default_window_counts_three_rows_back") {
    // Window 4 over times one apart takes in rows at distances 1, 2 and 3, while distance 4 fails
    // the strict comparison. The counts therefore level off at 3.
    Args a;
    a.codes.ones(8, 1);
    a.times = arma::regspace(0, 7);
    a.context.reset();
    a.units = {0, 1, 2, 3, 4, 5, 6, 7};
    a.misses = false;
    // p = 1: each row's value is its ground count times its own code.
    CHECK_SAME(run(a).row_connection_counts, arma::vec({0, 1, 2, 3, 3, 3, 3, 3}));
    a.tensor = {0.5, 3.7}; // truncated to weight 0
    CHECK_SAME(run(a).connection_counts, arma::rowvec({0}));
}

TEST_CASE("tensor_bad_factor_fails_wherever_the_scan_looks_it_up") {
    // Factor axis of 2 levels and a mode axis; the unit row is row 3.
    Args a;
    // Every cell is 1, so the window is 1 while the times lie 100 apart. No row joins the ground,
    // and a failure can come only from a lookup made before the time test.
    a.dims = {2, 2};
    a.tensor = {1, 1, 1, 1};
    a.context = arma::ivec({0, 1, 0, 1, 1});
    a.codes.resize(5, 2);
    a.times = {0, 100, 200, 300, 400}; // no row within any window
    struct Row {
        arma::uword row;
        arma::sword value;
        bool fails;
    };
    const std::vector<Row> rows = {
        {0, 2, true},       {0, -1, true},      {2, 2, true},  {3, 2, true},
        {1, int_max, true}, {1, int_min, true}, {4, 2, false}, // after the unit row: never looked
                                                               // up
    };
    for (const Row &row : rows) {
        INFO("row ", row.row, " value ", row.value);
        // Each bad value goes into its own copy, leaving the other rows' factors valid.
        Args b = a;
        b.context(row.row, 0) = row.value;
        if (row.fails)
            CHECK_THROWS_EXACTLY(std::out_of_range, range_message, run(b));
        else
            check_against_model(b);
    }
    // A mode axis of one level fails even for row 0, which has no earlier rows.
    a.dims = {2, 1};
    a.tensor = {1, 1};
    a.units = {0};
    CHECK_THROWS_EXACTLY(std::out_of_range, range_message, run(a));
    // With no units nothing is looked up, so the same short mode axis passes.
    a.units = {};
    check_against_model(a);
}

TEST_CASE("tensor_default_mode_matches_model_at_extremes") {
    const std::vector<arma::vec> tensors = {
        {1, 4},       {0.5, 3.7},        {NaN, NaN},         {inf, inf},
        {-inf, -inf}, {2.5e9, -2.5e9},   {-1.5, 1e300},      {1, -1},
        {1, 0},       {3, 2147483647.0}, {2, -2147483648.0},
    };
    support::Rng rng(11);
    for (bool extreme : {false, true})
        for (const arma::vec &tensor : tensors) {
            INFO("tensor ", support::show(tensor.t()), extreme ? " odd times" : "");
            Args a;
            a.tensor = tensor;
            a.codes = rng.integers(150, 3, 0, 2);
            a.times = rising_times(rng, 150, extreme);
            // A factor of -1 would fail any lookup, so the runs succeed only if default mode
            // leaves the context unread.
            a.context = arma::imat(150, 2).fill(-1);
            a.units = some_units(rng, 150);
            for (bool ordered : {true, false}) {
                a.ordered = ordered;
                // Two runs cover misses on and off. The general test pairs them the other way
                // round, so the two tests together cover all four combinations.
                a.misses = !ordered;
                check_against_model(a);
            }
        }
}

TEST_CASE("tensor_general_mode_matches_model_at_extremes") {
    support::Rng rng(12);
    struct Shape {
        std::vector<int> dims, receiver;
    };
    const std::vector<Shape> shapes = {
        {{2, 3, 2}, {1}}, {{2, 3, 2}, {}}, {{2, 3, 2}, {0, 1, 2}}, {{2, 3, 4}, {2, 1}},
        {{3}, {}},        {{2}, {0}}, // the mode axis only: [2] with no factor is default mode
    };
    for (const Shape &shape : shapes)
        for (bool extreme : {false, true}) {
            INFO("dims ", shape.dims.size(), " receiver ", shape.receiver.size(),
                 extreme ? " extreme" : "");
            Args a;
            a.dims = shape.dims;
            a.receiver = shape.receiver;
            // The last dimension is the mode, so {3} has no factors and still runs in general
            // mode.
            const arma::uword rows = 150, factors = shape.dims.size() - 1;
            a.context.set_size(rows, factors);
            // Levels stay inside their dimension, so no lookup throws and the comparison is about
            // values alone.
            for (arma::uword f = 0; f < factors; ++f)
                for (arma::uword r = 0; r < rows; ++r)
                    a.context(r, f) = rng.integer(0, shape.dims[f] - 1);
            arma::uword size = 1;
            for (int d : shape.dims)
                size *= static_cast<arma::uword>(d);
            a.tensor.set_size(size);
            // The number of cells per mode level. For dims {2, 3, 4} it is 24 / 4 = 6: cells 0 to
            // 5 are weights, 6 to 11 windows, and the rest belong to modes that the model does not
            // read.
            const arma::uword half = size / static_cast<arma::uword>(shape.dims.back());
            for (arma::uword k = 0; k < size; ++k) {
                a.tensor[k] =
                    k < half ? rng.pick({0, 0.5, 1, 2, -1, 2.9}) : rng.pick({0, 1, 2.5, 5, 20, -3});
                if (extreme && rng.integer(0, 3) == 0)
                    a.tensor[k] = rng.pick({NaN, inf, -inf, 1e20, -1e20, 2.5e9});
            }
            a.codes = rng.integers(rows, 3, 0, 2);
            a.times = rising_times(rng, rows, extreme);
            a.units = some_units(rng, rows);
            for (bool ordered : {true, false}) {
                a.ordered = ordered;
                a.misses = ordered;
                check_against_model(a);
            }
        }
}

TEST_CASE("tensor_empty_and_narrow_shapes") {
    struct Row {
        arma::uword rows, p;
        std::vector<int> units;
    };
    const std::vector<Row> rows = {
        {0, 0, {}}, {0, 3, {}}, {5, 0, {}}, {5, 0, {0, 4, 4}}, {5, 3, {}}, {5, 1, {0, 4}},
    };
    for (const Row &row : rows)
        for (bool misses : {true, false})
            for (bool general : {false, true}) {
                INFO(row.rows, "x", row.p, " units ", row.units.size(), misses ? " misses" : "",
                     general ? " general" : "");
                Args a;
                a.codes.ones(row.rows, row.p);
                // Yields one time more than there are rows, 0 up to and including the row count,
                // so even the case without rows has a time to ignore.
                a.times = arma::regspace(0, static_cast<double>(row.rows));
                a.context.zeros(row.rows, general ? 1 : 0);
                // Both shapes multiply to 2, so the default tensor fits either. The single factor
                // has one level, which the zero context selects.
                a.dims = general ? std::vector<int>{1, 2} : std::vector<int>{2};
                a.units = row.units;
                a.misses = misses;
                const adapt::TensorNetworks got = run(a);
                // The shapes are checked on their own, apart from the model: three units with no
                // codes must still give three rows of zero columns.
                const arma::uword pp = row.p * row.p, c_rows = row.units.size();
                CHECK(got.row_connection_counts.n_rows == c_rows);
                CHECK(got.row_connection_counts.n_cols == pp);
                CHECK(got.connection_counts.n_elem == pp);
                CHECK(got.miss_counts.n_elem == (misses ? pp : 0));
                CHECK(got.row_miss_counts.n_rows == (misses ? c_rows : 0));
                CHECK(got.row_miss_counts.n_cols == (misses ? pp : 0));
                check_against_model(a);
            }
}
