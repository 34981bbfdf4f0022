// Weight models, per-line finalisation, unit aggregation and the unit networks
// pipeline: what turns per-line directed counts into a unit's network vectors.
//
// Input rows ("lines") are directed rows of p*p values (ground a -> response b at
// a + b*p, see kernels.hpp). A line is finalised by folding it into pair order
// when unordered and then weighting it; a unit vector is the column sum of its
// finalised lines, so the weight model acts on each line before the sum.
#pragma once

#include <armadillo>
#include <string>
#include <variant>
#include <vector>

namespace qel {

enum class WeightModel { binary, product, sqrt, log1p };

// True -> binary, False -> product; a name is matched after ASCII lower-casing
// ("log" is an alias of log1p). An unknown name throws std::invalid_argument
// quoting the name as given.
WeightModel parse_weight_model(const std::variant<bool, std::string> &weight);

// Applies the model element-wise: binary sets positive values of an undirected
// row to 1 and leaves a directed row alone; sqrt and log1p take every value as it
// is (negative inputs give NaN, no error).
void apply_weight_model(arma::rowvec &row, WeightModel model, bool ordered);

// Number of values of one finalised line: p*p ordered, else p(p-1)/2, or p(p+1)/2
// with the self-pairs.
arma::uword connection_width(arma::uword p, bool ordered, bool diagonal);

// Each line folded (unordered) and weighted: N x connection_width. Lines must
// have n_codes^2 columns unless there are none. The four functions that take
// n_codes reject a negative one first.
arma::mat finalize_row_connections(const arma::mat &row_conn, int n_codes, bool ordered,
                                   WeightModel weight, bool diagonal);

// Each line's diagonal (ground j -> response j), weighted: N x n_codes.
arma::mat finalize_self_connections(const arma::mat &row_conn, int n_codes, bool ordered,
                                    WeightModel weight);

// Only the weight model, on rows of any width.
arma::mat weight_rows(const arma::mat &rows, bool ordered, WeightModel weight);

// Column sums of finalize_row_connections; zeros when there are no lines.
arma::rowvec aggregate_row_connections(const arma::mat &row_conn, int n_codes, bool ordered,
                                       WeightModel weight, bool diagonal);

// Column sums of finalize_self_connections; zeros when there are no lines.
arma::rowvec aggregate_self_connections(const arma::mat &row_conn, int n_codes, bool ordered,
                                        WeightModel weight);

// One unit's networks: weighted unit sums and raw per-line rows (folded when
// unordered) for hits and, when requested, misses. C = unit rows, E = width.
struct UnitNetworkCounts {
    arma::rowvec connection_counts;       // 1 x E
    arma::mat row_connection_counts;      // C x E
    arma::rowvec self_connection_counts;  // 1 x p
    arma::mat row_self_connection_counts; // C x p
    arma::rowvec miss_counts;             // 1 x E with misses, else empty
    arma::mat row_miss_counts;            // C x E with misses, else empty
    arma::rowvec self_miss_counts;        // 1 x p with misses, else empty
    arma::mat row_self_miss_counts;       // C x p with misses, else empty
};

// Runs apply_tensor_unit directed (whatever `ordered`), then folds, weights and
// sums its hit and miss lines and takes their self-connections.
UnitNetworkCounts accumulate_unit_networks(
    const arma::vec &tensor, const std::vector<int> &dims, const std::vector<int> &dims_sender,
    const std::vector<int> &dims_receiver, const std::vector<int> &dims_mode,
    const arma::imat &context_lookup, const std::vector<int> &unit_rows, const arma::mat &codes,
    const arma::vec &times, bool ordered, WeightModel weight, bool misses, bool diagonal);

} // namespace qel
