// Weight models, line finalisation and aggregation, and the unit pipeline: shapes with
// no lines, no codes or mismatched widths, huge code counts, and non-finite values.
#include "adapt.hpp"
#include "kernels.hpp"
#include "support.hpp"
#include "tensor.hpp"
#include "weighting.hpp"

#include <cmath>
#include <stdexcept>

using qel::WeightModel;
using support::inf;
using support::int_max;
using support::NaN;

namespace {

// The expected text is Armadillo's own, compared word for word, for lines folded without a
// diagonal when there are fewer than two codes.
const char *const trimatu_message = "trimatu_ind(): requested diagonal is out of bounds";
const char *const columns_message = "row_conn must have n_codes^2 columns";
const char *const negative_message = "n_codes must not be negative";

const WeightModel models[] = {WeightModel::binary, WeightModel::product, WeightModel::sqrt,
                              WeightModel::log1p};

// The reference for one value. Binary turns positive values into 1 only for unordered lines and
// passes ordered ones through. Zero, negative values and NaN are not greater than 0, so they stay
// as they are; sqrt and log1p follow the standard library, NaN results included.
double weigh_one(double v, WeightModel model, bool ordered) {
    switch (model) {
    case WeightModel::binary:
        return !ordered && v > 0.0 ? 1.0 : v;
    case WeightModel::sqrt:
        return std::sqrt(v);
    case WeightModel::log1p:
        return std::log1p(v);
    default:
        return v;
    }
}

// Each line folded on its own (unless ordered), then weighted value by value.
arma::mat finalize_model(const arma::mat &lines, arma::uword p, bool ordered, WeightModel model,
                         bool diagonal) {
    // For three codes this is 9 columns when ordered, 6 when unordered with the diagonal and 3
    // without it.
    arma::mat out(lines.n_rows, qel::connection_width(p, ordered, diagonal));
    for (arma::uword i = 0; i < lines.n_rows; ++i) {
        const arma::rowvec line = support::row_of(lines, i);
        // Folding comes before weighting, and the order shows: two directions of 1 each fold to 2,
        // which binary then makes 1, whereas weighting first would leave 2. With no lines the fold
        // is not called at all, so it cannot throw for too few codes.
        support::set_row(out, i, ordered ? line : adapt::fold_to_unordered(line.t(), diagonal));
    }
    out.transform([&](double v) { return weigh_one(v, model, ordered); });
    return out;
}

// Directed lines of p^2 values, some negative, NaN or infinite.
arma::mat odd_lines(arma::uword rows, arma::uword p) {
    // The generator is created here with a fixed seed, so a given shape yields the same lines on
    // each call.
    support::Rng rng(5);
    arma::mat m(rows, p * p);
    m.transform([&](double) { return rng.pick({0, 1, 2, 3.5, -1, -0.5, NaN, inf, -inf}); });
    return m;
}

// Used for failure messages only. The names are picked by the enumerator's number, so they have to
// stand in the order of the enumerators.
std::string model_name(WeightModel model) {
    const char *names[] = {"binary", "product", "sqrt", "log1p"};
    return names[static_cast<int>(model)];
}

} // namespace

TEST_CASE("parse_weight_model_names") {
    const std::pair<const char *, WeightModel> known[] = {
        {"binary", WeightModel::binary},   {"BINARY", WeightModel::binary},
        {"Product", WeightModel::product}, {"sqrt", WeightModel::sqrt},
        {"log1p", WeightModel::log1p},     {"LOG", WeightModel::log1p},
        {"Log1P", WeightModel::log1p},
    };
    // The conversion to std::string is needed: a bare const char * converts to bool in preference
    // to std::string, and the call would then pick the flag form tested below.
    for (const auto &k : known)
        CHECK(qel::parse_weight_model(std::string(k.first)) == k.second);
    // The flag form knows two models: true means binary and false means product.
    CHECK(qel::parse_weight_model(true) == WeightModel::binary);
    CHECK(qel::parse_weight_model(false) == WeightModel::product);
    // Case is folded but spaces are not trimmed, and near misses are refused. The message must
    // quote the name just as it was given, including bytes outside ASCII.
    for (const char *name : {"", " sqrt", "sqrt ", "log2", "\xc3\x84rger"}) {
        INFO(name);
        CHECK_THROWS_EXACTLY(std::invalid_argument,
                             "Unknown weight model '" + std::string(name) +
                                 "'; expected one of 'binary', 'product', 'sqrt', 'log1p'.",
                             qel::parse_weight_model(std::string(name)));
    }
}

TEST_CASE("weight_models_on_odd_values") {
    // One value for each branch: zero, positive, fractional, the edge of log1p at -1, negatives
    // that make sqrt return NaN, and the non-finite ones.
    const arma::rowvec values = {0, 2, -1, -0.5, NaN, inf, -inf, 0.25};
    for (WeightModel model : models)
        for (bool ordered : {true, false}) {
            INFO(model_name(model), ordered ? " ordered" : "");
            arma::rowvec row = values;
            // Works in place, so the row starts as a fresh copy of the values for every model.
            adapt::apply_weight_model(row, model, ordered);
            arma::rowvec want = values;
            want.transform([&](double v) { return weigh_one(v, model, ordered); });
            CHECK_SAME(row, want);
            arma::rowvec empty;
            adapt::apply_weight_model(empty, model, ordered);
            CHECK(empty.is_empty());
            // Three ways of having no elements. The result is compared with the input, so
            // weighting has nothing to change in any of them.
            const arma::mat shapes[] = {arma::mat(), arma::mat(0, 5), arma::mat(5, 0)};
            for (const arma::mat &m : shapes)
                CHECK_SAME(adapt::weight_rows(m, ordered, model), m);
            // The matrix form must agree with the row form on the same values.
            CHECK_SAME(adapt::weight_rows(arma::mat(values), ordered, model), want);
        }
    // Pins down the one infinite result that the reference takes from the library: log1p(-1) is
    // the logarithm of 0.
    CHECK_SAME(arma::rowvec({std::log1p(-1.0)}), arma::rowvec({-inf}));
}

TEST_CASE("finalize_and_aggregate_every_shape") {
    for (arma::uword rows : {0u, 1u, 4u})
        for (arma::uword p : {0u, 1u, 2u, 3u})
            for (bool ordered : {true, false})
                for (bool diagonal : {false, true})
                    for (WeightModel model : models) {
                        INFO(rows, " lines, p ", p, ordered ? " ordered" : "",
                             diagonal ? " diag" : "", " ", model_name(model));
                        const arma::mat lines = odd_lines(rows, p);
                        const int codes = static_cast<int>(p);
                        // Unordered lines without a diagonal start one above the main diagonal,
                        // and a matrix of 0 or 1 codes has no such diagonal. Ordered lines are not
                        // folded, and without lines there is nothing to fold, so those cases
                        // return normally.
                        if (rows > 0 && !ordered && !diagonal && p < 2) {
                            CHECK_THROWS_EXACTLY(std::out_of_range, trimatu_message,
                                                 adapt::finalize_row_connections(
                                                     lines, codes, ordered, model, diagonal));
                            CHECK_THROWS_EXACTLY(std::out_of_range, trimatu_message,
                                                 adapt::aggregate_row_connections(
                                                     lines, codes, ordered, model, diagonal));
                        } else {
                            const arma::mat want =
                                finalize_model(lines, p, ordered, model, diagonal);
                            CHECK_SAME(adapt::finalize_row_connections(lines, codes, ordered, model,
                                                                       diagonal),
                                       want);
                            // Values are weighted line by line and summed afterwards, so the
                            // reference is the column sum of the finalised lines. Without lines it
                            // is a row of zeros.
                            CHECK_SAME(adapt::aggregate_row_connections(lines, codes, ordered,
                                                                        model, diagonal),
                                       arma::sum(want, 0));
                        }
                        // Code j with itself sits at j * p + j, which for three codes means
                        // columns 0, 4 and 8. No folding is involved, so fewer than two codes are
                        // fine here even where the calls above throw.
                        arma::mat self(rows, p);
                        for (arma::uword i = 0; i < rows; ++i)
                            for (arma::uword j = 0; j < p; ++j)
                                self(i, j) = lines(i, j * p + j);
                        self.transform([&](double v) { return weigh_one(v, model, ordered); });
                        CHECK_SAME(adapt::finalize_self_connections(lines, codes, ordered, model),
                                   self);
                        CHECK_SAME(adapt::aggregate_self_connections(lines, codes, ordered, model),
                                   arma::sum(self, 0));
                    }
}

// The right width for three codes is 9. Each wrong width is tried on all four functions, because
// each has to check it for itself.
TEST_CASE("finalize_checks_widths_and_code_counts") {
    for (bool ordered : {true, false}) {
        const WeightModel w = WeightModel::product;
        // Without lines the width is not checked, except for the self-connections.
        CHECK_SAME(adapt::finalize_row_connections(arma::mat(0, 7), 3, ordered, w, true),
                   arma::mat(0, ordered ? 9 : 6));
        CHECK_SAME(adapt::aggregate_row_connections(arma::mat(0, 7), 3, ordered, w, false),
                   arma::rowvec(ordered ? 9 : 3).zeros());
        // The two self-connection functions differ on a matrix without lines: the aggregate
        // returns zeros for any width, while finalising insists on 9 columns.
        CHECK_SAME(adapt::aggregate_self_connections(arma::mat(0, 7), 3, ordered, w),
                   arma::rowvec(3).zeros());
        CHECK_THROWS_EXACTLY(std::invalid_argument, columns_message,
                             adapt::finalize_self_connections(arma::mat(0, 7), 3, ordered, w));
        // 8 and 10 lie on either side of the right width, and 0 and 1 are the degenerate ones.
        for (arma::uword cols : {0u, 1u, 8u, 10u}) {
            const arma::mat lines(2, cols, arma::fill::ones);
            CHECK_THROWS_EXACTLY(std::invalid_argument, columns_message,
                                 adapt::finalize_row_connections(lines, 3, ordered, w, true));
            CHECK_THROWS_EXACTLY(std::invalid_argument, columns_message,
                                 adapt::aggregate_row_connections(lines, 3, ordered, w, false));
            CHECK_THROWS_EXACTLY(std::invalid_argument, columns_message,
                                 adapt::finalize_self_connections(lines, 3, ordered, w));
            CHECK_THROWS_EXACTLY(std::invalid_argument, columns_message,
                                 adapt::aggregate_self_connections(lines, 3, ordered, w));
        }
        // No codes means no columns, so even a single column is too wide.
        CHECK_THROWS_EXACTLY(std::invalid_argument, columns_message,
                             adapt::finalize_row_connections(arma::mat(2, 1), 0, ordered, w, true));
        // The sign has to be checked before the width. The square of -1 is 1, so a 2 x 1 matrix
        // would satisfy a check made on the square alone.
        for (int codes : {-1, support::int_min})
            for (const arma::mat &lines : {arma::mat(), arma::mat(2, 1)}) {
                CHECK_THROWS_EXACTLY(
                    std::invalid_argument, negative_message,
                    adapt::finalize_row_connections(lines, codes, ordered, w, true));
                CHECK_THROWS_EXACTLY(
                    std::invalid_argument, negative_message,
                    adapt::aggregate_row_connections(lines, codes, ordered, w, false));
                CHECK_THROWS_EXACTLY(std::invalid_argument, negative_message,
                                     adapt::finalize_self_connections(lines, codes, ordered, w));
                CHECK_THROWS_EXACTLY(std::invalid_argument, negative_message,
                                     adapt::aggregate_self_connections(lines, codes, ordered, w));
            }
    }
}

TEST_CASE("huge_code_count_without_lines") {
    // p = 2^31 - 1: the widths are exact in 64 bits, but even a result without lines of
    // such a width cannot exist as an array (its shape alone overflows a byte count), so it
    // fails as an allocation does, before anything is allocated.
    const WeightModel w = WeightModel::product;
    for (bool ordered : {true, false})
        for (bool diagonal : {false, true})
            CHECK_THROWS_EXACTLY(
                std::bad_alloc, "std::bad_alloc",
                adapt::finalize_row_connections(arma::mat(), int_max, ordered, w, diagonal));
    // Only some standard exception is required here, without fixing its type or text, unlike the
    // finalising calls above.
    CHECK_THROWS_AS(adapt::aggregate_row_connections(arma::mat(), int_max, true, w, false),
                    std::exception);
    CHECK_THROWS_AS(adapt::aggregate_row_connections(arma::mat(), int_max, false, w, false),
                    std::exception);
    // The empty matrix has 0 columns instead of p^2, so the width check answers first and the
    // allocation is not reached.
    CHECK_THROWS_EXACTLY(std::invalid_argument, columns_message,
                         adapt::finalize_self_connections(arma::mat(), int_max, true, w));
}

TEST_CASE("unit_networks_are_the_finalised_tensor_lines") {
    support::Rng rng(9);
    const arma::mat codes = rng.integers(80, 3, 0, 2);
    const arma::vec tensor = {1, 5}, times = arma::regspace(0, 79);
    const arma::imat context(80, 0);
    // The first and last rows, a repeated unit and units out of order: the lines have to follow
    // this list, not the order of the rows.
    const std::vector<int> units = {0, 79, 40, 40, 3};
    const WeightModel product = WeightModel::product;
    for (bool misses : {true, false}) {
        // Run once as ordered and used for both settings below, which requires the pipeline to
        // accumulate directed lines and to fold them only when it finalises.
        const adapt::TensorNetworks t = adapt::apply_tensor_unit(tensor, {2}, {}, {}, {}, context,
                                                                 units, codes, times, true, misses);
        for (WeightModel model : models)
            for (bool ordered : {true, false})
                for (bool diagonal : {false, true}) {
                    INFO(model_name(model), ordered ? " ordered" : "", diagonal ? " diag" : "",
                         misses ? " misses" : "");
                    const adapt::UnitNetworkCounts out = adapt::accumulate_unit_networks(
                        tensor, {2}, {}, {}, {}, context, units, codes, times, ordered, model,
                        misses, diagonal);
                    // States the contract of the pipeline: the lines per unit are folded but keep
                    // their raw values, which is why they are held against the product model, and
                    // only the sums carry the requested weights.
                    const auto expect = [&](const arma::mat &lines, const arma::rowvec &sum,
                                            const arma::mat &rows, const arma::rowvec &self_sum,
                                            const arma::mat &self_rows) {
                        CHECK_SAME(rows, adapt::finalize_row_connections(lines, 3, ordered, product,
                                                                         diagonal));
                        CHECK_SAME(sum, adapt::aggregate_row_connections(lines, 3, ordered, model,
                                                                         diagonal));
                        CHECK_SAME(self_rows,
                                   adapt::finalize_self_connections(lines, 3, ordered, product));
                        CHECK_SAME(self_sum,
                                   adapt::aggregate_self_connections(lines, 3, ordered, model));
                    };
                    // Connections and misses go through the same check, each with its own tensor
                    // lines, so both must be finalised alike.
                    expect(t.row_connection_counts, out.connection_counts,
                           out.row_connection_counts, out.self_connection_counts,
                           out.row_self_connection_counts);
                    if (misses)
                        expect(t.row_miss_counts, out.miss_counts, out.row_miss_counts,
                               out.self_miss_counts, out.row_self_miss_counts);
                    else
                        CHECK((out.miss_counts.is_empty() && out.row_miss_counts.is_empty() &&
                               out.self_miss_counts.is_empty() &&
                               out.row_self_miss_counts.is_empty()));
                }
    }
}

TEST_CASE("unit_networks_with_few_codes_or_no_units") {
    const arma::vec tensor = {1, 5}, times = arma::regspace(0, 3);
    const arma::imat context(4, 0);
    for (arma::uword p : {0u, 1u, 2u})
        for (bool misses : {true, false})
            for (const std::vector<int> &units : {std::vector<int>{}, std::vector<int>{0, 3}}) {
                INFO("p ", p, " units ", units.size(), misses ? " misses" : "");
                const arma::mat codes(4, p, arma::fill::ones);
                // Unordered and binary throughout, so that only the diagonal flag decides whether
                // fewer than two codes can be folded.
                const auto call = [&](bool diagonal) {
                    return adapt::accumulate_unit_networks(tensor, {2}, {}, {}, {}, context, units,
                                                           codes, times, false, WeightModel::binary,
                                                           misses, diagonal);
                };
                // With units there are lines to fold, and the missing diagonal is an error.
                // Without units the same code counts pass and reach the shape checks below.
                if (p < 2 && !units.empty()) {
                    CHECK_THROWS_EXACTLY(std::out_of_range, trimatu_message, call(false));
                    continue;
                }
                const adapt::UnitNetworkCounts out = call(false);
                // The number of unordered pairs of different codes: 1 for two codes and 0 for
                // fewer.
                const arma::uword width = qel::choose_two(p), n = units.size();
                CHECK(out.row_connection_counts.n_rows == n);
                CHECK(out.row_connection_counts.n_cols == width);
                CHECK(out.connection_counts.n_elem == width);
                CHECK(out.row_self_connection_counts.n_rows == n);
                CHECK(out.row_self_connection_counts.n_cols == p);
                CHECK(out.row_miss_counts.n_rows == (misses ? n : 0));
                const adapt::UnitNetworkCounts diag = call(true);
                // The diagonal adds one column per code, so two codes give 3 columns instead of 1.
                CHECK(diag.connection_counts.n_elem == p * (p + 1) / 2);
                CHECK(diag.self_connection_counts.n_elem == p);
            }
}

TEST_CASE("unit_networks_known_answer") {
    // Window 5 reaches every earlier row: row 3's ground is [3, 3], row 0's is zero.
    const adapt::UnitNetworkCounts out = adapt::accumulate_unit_networks(
        {1, 5}, {2}, {}, {}, {}, arma::imat(4, 0), {0, 3}, arma::mat(4, 2, arma::fill::ones),
        arma::regspace(0, 3), false, WeightModel::binary, true, false);
    // Row 0 has no ground, so its 1 comes from the two codes occurring together in the row itself.
    // Row 3 adds 3 from each direction, giving 3 + 3 + 1 = 7.
    CHECK_SAME(out.row_connection_counts, arma::vec({1, 7}));
    // Binary weighting turns 1 and 7 into 1 each before summing, so the total is 2 and not 8.
    CHECK_SAME(out.connection_counts, arma::rowvec({2}));
    // A code with itself gets only the ground: 0 for row 0 and 3 for row 3, with nothing added for
    // its own row. Weighted and summed, each code gives 0 + 1 = 1.
    CHECK_SAME(out.row_self_connection_counts, arma::mat({{0, 0}, {3, 3}}));
    CHECK_SAME(out.self_connection_counts, arma::rowvec({1, 1}));
    // Every unit row has both codes, so no code is missing and the misses stay zero although row 3
    // has a ground.
    CHECK_SAME(out.row_miss_counts, arma::mat(2, 1).zeros());
    CHECK_SAME(out.self_miss_counts, arma::rowvec(2).zeros());
}
