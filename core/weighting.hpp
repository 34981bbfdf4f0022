// Weight models, per-line finalisation, unit aggregation and the unit networks
// pipeline: what turns per-line directed counts into a unit's network vectors.
//
// Input rows ("lines") are directed rows of p*p values (ground a -> response b at
// a + b*p, see kernels.hpp). A line is finalised by folding it into pair order
// when unordered and then weighting it; a unit vector is the column sum of its
// finalised lines, so the weight model acts on each line before the sum.
#pragma once

#include "arrays.hpp"

#include <armadillo>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace qel {

enum class WeightModel { binary, product, sqrt, log1p };

// True -> binary, False -> product; a name is matched after ASCII lower-casing
// ("log" is an alias of log1p). An unknown name throws std::invalid_argument
// quoting the name as given.
WeightModel parse_weight_model(const std::variant<bool, std::string> &weight);

// Number of values of one finalised line: p*p ordered, else p(p-1)/2, or p(p+1)/2
// with the self-pairs.
arma::uword connection_width(arma::uword p, bool ordered, bool diagonal);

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

// One unit's networks: weighted unit sums and raw per-line rows (folded when
// unordered) for hits and, when requested, misses. C = unit rows, E = width.
struct UnitNetworkCounts {
    Rows connection_counts;          // 1 x E
    Rows row_connection_counts;      // C x E
    Rows self_connection_counts;     // 1 x p
    Rows row_self_connection_counts; // C x p
    Rows miss_counts;                // 1 x E with misses, else empty
    Rows row_miss_counts;            // C x E with misses, else empty
    Rows self_miss_counts;           // 1 x p with misses, else empty
    Rows row_self_miss_counts;       // C x p with misses, else empty
};

// The tensor accumulation of apply_tensor_unit, directed (whatever `ordered`), with every
// line folded, weighted, summed and its self-connections taken as it is made: the same
// values as finalising and aggregating apply_tensor_unit's hit and miss lines.
UnitNetworkCounts accumulate_unit_networks(VecView tensor, const std::vector<int> &dims,
                                           const std::vector<int> &dims_sender,
                                           const std::vector<int> &dims_receiver,
                                           const std::vector<int> &dims_mode,
                                           FactorView context_lookup,
                                           const std::vector<int> &unit_rows, MatView codes,
                                           VecView times, bool ordered, WeightModel weight,
                                           bool misses, bool diagonal);

// The unit sums of accumulate_unit_networks without its per-line output, for callers that
// scan the ground and response rows themselves (the batch pass, pipeline.hpp): a line adds
// the same values, in the same order, to the running sums that it is given.
class LineSums {
public:
    // Throws as accumulate_unit_networks does for lines that have no pair to fold into.
    LineSums(arma::uword p, bool ordered, WeightModel weight, bool misses, bool diagonal);
    ~LineSums();
    LineSums(const LineSums &) = delete;
    LineSums &operator=(const LineSums &) = delete;

    // Values per line: the connections (connection_width), the p self-connections, then
    // with misses the miss counts and the p self misses.
    arma::uword width() const { return width_; }
    // Adds the finalised, weighted line of ground v and response r (p values each) under
    // response weight w to sums (width() values).
    void add(const double *v, const double *r, double w, double *sums);

private:
    struct Sparse;
    std::unique_ptr<Sparse> sparse_;
    arma::uword p_, width_;
    bool ordered_, misses_, diagonal_;
    WeightModel weight_;
};

} // namespace qel
