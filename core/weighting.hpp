// Weight models, per-line finalisation and unit aggregation: what turns per-line directed
// counts into weighted lines and their sums. The unit networks pipeline, which makes each
// line and weighs it as it scans a unit, is in pipeline.hpp.
//
// Input rows ("lines") are directed rows of p*p values (ground a -> response b at
// a + b*p, see kernels.hpp). A line is finalised by folding it into pair order
// when unordered and then weighting it; a unit vector is the column sum of its
// finalised lines, so the weight model acts on each line before the sum.
#pragma once

#include "arrays.hpp"
#include "messages.hpp"

#include <cmath>
#include <stdexcept>
#include <string>
#include <variant>

namespace qel {

enum class WeightModel { binary, product, sqrt, log1p };

// True -> binary, False -> product; a name is matched after ASCII lower-casing
// ("log" is an alias of log1p). An unknown name throws std::invalid_argument
// quoting the name as given.
WeightModel parse_weight_model(const std::variant<bool, std::string> &weight);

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

// Number of values of one finalised line: p*p ordered, else p(p-1)/2, or p(p+1)/2
// with the self-pairs.
uword connection_width(uword p, bool ordered, bool diagonal);

// The failure of folding lines when there is no pair to fold into (unordered, without the
// self-pairs, fewer than two codes).
inline void check_foldable(uword p, bool ordered, bool diagonal) {
    if (!ordered && !diagonal && p < 2)
        throw std::out_of_range(messages::trimatu_out_of_bounds);
}

// Each line folded (unordered) and weighted: N x connection_width. Lines must
// have n_codes^2 columns unless there are none. The four functions that take
// n_codes reject a negative one first.
Rows finalize_row_connections(MatView row_conn, int n_codes, bool ordered, WeightModel weight,
                              bool diagonal);

// Each line's diagonal (ground j -> response j), weighted: N x n_codes.
Rows finalize_self_connections(MatView row_conn, int n_codes, bool ordered, WeightModel weight);

// Only the weight model, on rows of any width, element-wise: binary sets positive values
// of undirected rows to 1 and leaves directed rows alone; sqrt and log1p take every value
// as it is (negative inputs give NaN, no error).
Rows weight_rows(MatView rows, bool ordered, WeightModel weight);

// Column sums of finalize_row_connections (1 x E); zeros when there are no lines.
Rows aggregate_row_connections(MatView row_conn, int n_codes, bool ordered, WeightModel weight,
                               bool diagonal);

// Column sums of finalize_self_connections (1 x p); zeros when there are no lines.
Rows aggregate_self_connections(MatView row_conn, int n_codes, bool ordered, WeightModel weight);

} // namespace qel
