// Python entries of weighting, finalisation and aggregation (core/weighting.hpp).
// Each parses its weight before it copies any array, so an unknown weight name is
// reported ahead of every size or content error.
#include "convert.hpp"
#include "registry.hpp"
#include "weighting.hpp"

#include <nanobind/stl/string.h>
#include <nanobind/stl/variant.h>

#include <vector>

// Parameters of the functions that take per-line directed rows.
#define QEL_ROW_CONN_PARAMS                                                                        \
    "row_conn: " QEL_F64_2D ", n_codes: int, ordered: bool = False, weight: " QEL_WEIGHT           \
    " = 'binary'"

namespace qel::py {

using namespace nb::literals;

using WeightArg = std::variant<bool, std::string>;

namespace {

// Keys in field order; the miss keys exactly when there are miss values.
nb::dict to_dict(UnitNetworkCounts &&c) {
    nb::dict d;
    const bool has_misses = c.miss_counts.n_elem() > 0;
    d["connection_counts"] = vector_to_numpy(std::move(c.connection_counts));
    d["row_connection_counts"] = matrix_to_numpy(std::move(c.row_connection_counts));
    d["self_connection_counts"] = vector_to_numpy(std::move(c.self_connection_counts));
    d["row_self_connection_counts"] = matrix_to_numpy(std::move(c.row_self_connection_counts));
    if (has_misses) {
        d["miss_counts"] = vector_to_numpy(std::move(c.miss_counts));
        d["row_miss_counts"] = matrix_to_numpy(std::move(c.row_miss_counts));
        d["self_miss_counts"] = vector_to_numpy(std::move(c.self_miss_counts));
        d["row_self_miss_counts"] = matrix_to_numpy(std::move(c.row_self_miss_counts));
    }
    return d;
}

// A row_conn or rows argument, read in place: no Python code runs during these calls.
struct Lines {
    explicit Lines(const F64Matrix &a) : view(view_of(a, copy)) {}
    Scratch<double> copy;
    MatView view;
};

} // namespace

void def_aggregate_row_connections(nb::module_ &m) {
    m.def(
        "aggregate_row_connections",
        [](const F64Matrix &row_conn, int n_codes, bool ordered, const WeightArg &weight,
           bool diagonal) {
            const SignalScope cancel;
            const WeightModel model = parse_weight_model(weight);
            return vector_to_numpy(qel::aggregate_row_connections(Lines(row_conn).view, n_codes,
                                                                  ordered, model, diagonal));
        },
        "row_conn"_a, "n_codes"_a, "ordered"_a = false, "weight"_a = "binary", "diagonal"_a = false,
        nb::sig("def aggregate_row_connections(" QEL_ROW_CONN_PARAMS
                ", diagonal: bool = False) -> " QEL_RET_1D),
        "Aggregate apply_tensor_unit's row_connection_counts into a unit vector,\n"
        "matching qel's R aggregation (as.unordered + colSums.wuo.matrix), with the\n"
        "weight model applied per row before the sum (= rWUO's weight.by).\n"
        "\n"
        "row_conn : ndarray 2-D  (n_response_rows x n_codes^2) per-row directed counts\n"
        "n_codes  : int          number of codes p\n"
        "ordered  : bool         True = directed p^2 rows; False = fold each row to choose(p,2)\n"
        "weight   : str | bool   'binary' (unordered: clamp to 1; ordered: raw counts),\n"
        "                        'product' (raw counts), 'sqrt', 'log1p' (alias 'log');\n"
        "                        a bool is the legacy binary flag (True = 'binary',\n"
        "                        False = 'product')\n"
        "\n"
        "diagonal : bool         unordered only: keep self-connections (A & A, A & B, B & B, ...)\n"
        "\n"
        "Returns a 1-D ndarray of length p^2 (ordered), choose(p,2) (unordered) or\n"
        "p(p+1)/2 (unordered with diagonal).\n");
}

void def_finalize_row_connections(nb::module_ &m) {
    m.def(
        "finalize_row_connections",
        [](const F64Matrix &row_conn, int n_codes, bool ordered, const WeightArg &weight,
           bool diagonal) {
            const SignalScope cancel;
            const WeightModel model = parse_weight_model(weight);
            return matrix_to_numpy(qel::finalize_row_connections(Lines(row_conn).view, n_codes,
                                                                 ordered, model, diagonal));
        },
        "row_conn"_a, "n_codes"_a, "ordered"_a = false, "weight"_a = "binary", "diagonal"_a = false,
        nb::sig("def finalize_row_connections(" QEL_ROW_CONN_PARAMS
                ", diagonal: bool = False) -> " QEL_RET_2D),
        "Per-row step of aggregate_row_connections (fold + weight model) without\n"
        "the sum; its rows sum to aggregate_row_connections.\n"
        "\n"
        "Returns a 2-D ndarray (n_response_rows x p^2 ordered, or x choose(p,2)).\n");
}

void def_finalize_self_connections(nb::module_ &m) {
    m.def(
        "finalize_self_connections",
        [](const F64Matrix &row_conn, int n_codes, bool ordered, const WeightArg &weight) {
            const SignalScope cancel;
            const WeightModel model = parse_weight_model(weight);
            return matrix_to_numpy(
                qel::finalize_self_connections(Lines(row_conn).view, n_codes, ordered, model));
        },
        "row_conn"_a, "n_codes"_a, "ordered"_a = false, "weight"_a = "binary",
        nb::sig("def finalize_self_connections(" QEL_ROW_CONN_PARAMS ") -> " QEL_RET_2D),
        "Per-line self-connections: the diagonal (ground i x response i) of each\n"
        "directed row of apply_tensor_unit's row_connection_counts (or\n"
        "row_miss_counts, for self-misses), weighted per line as\n"
        "finalize_row_connections weights it.\n"
        "\n"
        "Returns a 2-D ndarray (n_response_rows x p).\n");
}

void def_aggregate_self_connections(nb::module_ &m) {
    m.def(
        "aggregate_self_connections",
        [](const F64Matrix &row_conn, int n_codes, bool ordered, const WeightArg &weight) {
            const SignalScope cancel;
            const WeightModel model = parse_weight_model(weight);
            return vector_to_numpy(
                qel::aggregate_self_connections(Lines(row_conn).view, n_codes, ordered, model));
        },
        "row_conn"_a, "n_codes"_a, "ordered"_a = false, "weight"_a = "binary",
        nb::sig("def aggregate_self_connections(" QEL_ROW_CONN_PARAMS ") -> " QEL_RET_1D),
        "finalize_self_connections summed over the lines.\n"
        "\n"
        "Returns a 1-D ndarray of length p.\n");
}

void def_accumulate_unit_networks(nb::module_ &m) {
    using Ints = IntList;
    m.def(
        "accumulate_unit_networks",
        [](const F64Vector &tensor, const Ints &dims, const Ints &dims_sender,
           const Ints &dims_receiver, const Ints &dims_mode, const I32Matrix &context_lookup,
           const Ints &unit_rows, const F64Matrix &codes, const F64Vector &times, bool ordered,
           const WeightArg &weight, bool misses, bool diagonal) {
            const SignalScope cancel;
            const WeightModel model = parse_weight_model(weight);
            Scratch<double> tensor_copy, codes_copy, times_copy;
            Scratch<int32_t> context_copy;
            return to_dict(qel::accumulate_unit_networks(
                view_of(tensor, tensor_copy), dims, dims_sender, dims_receiver, dims_mode,
                view_of(context_lookup, context_copy), unit_rows, view_of(codes, codes_copy),
                view_of(times, times_copy), ordered, model, misses, diagonal));
        },
        "tensor"_a, "dims"_a, "dims_sender"_a, "dims_receiver"_a, "dims_mode"_a, "context_lookup"_a,
        "unit_rows"_a, "codes"_a, "times"_a, "ordered"_a = false, "weight"_a = "binary",
        "misses"_a = true, "diagonal"_a = false,
        nb::sig("def accumulate_unit_networks(tensor: " QEL_F64_1D ", dims: " QEL_INT_LIST
                ", dims_sender: " QEL_INT_LIST ", dims_receiver: " QEL_INT_LIST
                ", dims_mode: " QEL_INT_LIST ", context_lookup: " QEL_I32_2D
                ", unit_rows: " QEL_INT_LIST ", codes: " QEL_F64_2D ", times: " QEL_F64_1D
                ", ordered: bool = False, weight: " QEL_WEIGHT
                " = 'binary', misses: bool = True, diagonal: bool = False) -> dict"),
        "One unit's networks end to end: apply_tensor_unit, then fold (unordered),\n"
        "per-line weight model, unit sum and the self-connection diagonal, for hits\n"
        "and (misses=True, default) missed co-occurrences.\n"
        "\n"
        "Returns a dict with connection_counts, row_connection_counts (raw; folded\n"
        "when unordered), self_connection_counts, row_self_connection_counts, and\n"
        "with misses miss_counts, row_miss_counts, self_miss_counts,\n"
        "row_self_miss_counts. diagonal=True (unordered only) also puts the\n"
        "self-connections into the connection / miss vectors: A & A, A & B, B & B, ...\n");
}

void def_weight_rows(nb::module_ &m) {
    m.def(
        "weight_rows",
        [](const F64Matrix &rows, bool ordered, const WeightArg &weight) {
            const SignalScope cancel;
            const WeightModel model = parse_weight_model(weight);
            return matrix_to_numpy(qel::weight_rows(Lines(rows).view, ordered, model));
        },
        "rows"_a, "ordered"_a = false, "weight"_a = "binary",
        nb::sig("def weight_rows(rows: " QEL_F64_2D ", ordered: bool = False, weight: " QEL_WEIGHT
                " = 'binary') -> " QEL_RET_2D),
        "Apply the weight model per line to already-finalised rows (folded when\n"
        "unordered), e.g. accumulate_unit_networks' raw row_connection_counts.\n"
        "\n"
        "Returns a 2-D ndarray of the same shape.\n");
}

} // namespace qel::py
