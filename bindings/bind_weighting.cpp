// Python entries of weighting, finalisation and aggregation (core/weighting.hpp), and of the
// unit networks pipeline (core/pipeline.hpp).
// Each parses its weight before it copies any array, so an unknown weight name is
// reported ahead of every size or content error.
#include "convert.hpp"
#include "pipeline.hpp"
#include "registry.hpp"
#include "surface.hpp"
#include "weighting.hpp"

#include <nanobind/stl/string.h>
#include <nanobind/stl/variant.h>

#include <vector>

namespace qel::py {

using namespace nb::literals;

using WeightArg = std::variant<bool, std::string>;

namespace {

// Keys in field order; the miss keys exactly when there are miss values.
nb::dict to_dict(UnitNetworkCounts &&c) {
    nb::dict d;
    // Taken before miss_counts is moved from. It stands for the whole group: the other three miss
    // arrays are not tested, so the four keys appear together or not at all.
    const bool has_misses = c.miss_counts.n_elem() > 0;
    // Each member is moved out once, into an array that takes over its buffer, so a member of c
    // must not be read again after its line.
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
    // Only view is named: copy starts empty, and view_of fills it just when the array is
    // misaligned.
    explicit Lines(const F64Matrix &a) : view(view_of(a, copy)) {}
    // Must stay declared before view. Members are initialised in declaration order, and view_of
    // may write into copy while view is being built; the other way round it would write to a
    // Scratch not yet constructed.
    Scratch<double> copy;
    // Points into the caller's array or into copy, so it must not be used once this Lines has
    // gone.
    MatView view;
};

} // namespace

void def_aggregate_row_connections(nb::module_ &m) {
    m.def(
        surface::aggregate_row_connections.name,
        [](const F64Matrix &row_conn, int n_codes, bool ordered, const WeightArg &weight,
           bool diagonal) {
            const SignalScope cancel;
            // A Python bool arrives as the first alternative of WeightArg, a str such as the
            // default "binary" as the second; both become one WeightModel, so the library call has
            // a single form.
            const WeightModel model = parse_weight_model(weight);
            // The unnamed Lines lives to the end of the full expression, so its view holds
            // throughout the computation. Keeping only the view in a variable would leave it
            // dangling whenever a misaligned array had been copied.
            return vector_to_numpy(qel::aggregate_row_connections(Lines(row_conn).view, n_codes,
                                                                  ordered, model, diagonal));
        },
        "row_conn"_a, "n_codes"_a, "ordered"_a = false, "weight"_a = "binary", "diagonal"_a = false,
        nb::sig(surface::aggregate_row_connections.signature), surface::aggregate_row_connections.doc);
}

// Takes the same arguments and defaults as def_aggregate_row_connections, but returns a matrix
// where that one returns a vector.
void def_finalize_row_connections(nb::module_ &m) {
    m.def(
        surface::finalize_row_connections.name,
        [](const F64Matrix &row_conn, int n_codes, bool ordered, const WeightArg &weight,
           bool diagonal) {
            const SignalScope cancel;
            const WeightModel model = parse_weight_model(weight);
            return matrix_to_numpy(qel::finalize_row_connections(Lines(row_conn).view, n_codes,
                                                                 ordered, model, diagonal));
        },
        "row_conn"_a, "n_codes"_a, "ordered"_a = false, "weight"_a = "binary", "diagonal"_a = false,
        nb::sig(surface::finalize_row_connections.signature), surface::finalize_row_connections.doc);
}

// There is no diagonal argument here, unlike in def_finalize_row_connections.
void def_finalize_self_connections(nb::module_ &m) {
    m.def(
        surface::finalize_self_connections.name,
        [](const F64Matrix &row_conn, int n_codes, bool ordered, const WeightArg &weight) {
            const SignalScope cancel;
            const WeightModel model = parse_weight_model(weight);
            return matrix_to_numpy(
                qel::finalize_self_connections(Lines(row_conn).view, n_codes, ordered, model));
        },
        "row_conn"_a, "n_codes"_a, "ordered"_a = false, "weight"_a = "binary",
        nb::sig(surface::finalize_self_connections.signature), surface::finalize_self_connections.doc);
}

// The vector counterpart of def_finalize_self_connections: same arguments and defaults,
// one-dimensional result.
void def_aggregate_self_connections(nb::module_ &m) {
    m.def(
        surface::aggregate_self_connections.name,
        [](const F64Matrix &row_conn, int n_codes, bool ordered, const WeightArg &weight) {
            const SignalScope cancel;
            const WeightModel model = parse_weight_model(weight);
            return vector_to_numpy(
                qel::aggregate_self_connections(Lines(row_conn).view, n_codes, ordered, model));
        },
        "row_conn"_a, "n_codes"_a, "ordered"_a = false, "weight"_a = "binary",
        nb::sig(surface::aggregate_self_connections.signature), surface::aggregate_self_connections.doc);
}

// ordered defaults to false and misses to true, the reverse of def_apply_tensor_unit, so calls
// that leave both out do not ask the two functions for comparable counts.
void def_accumulate_unit_networks(nb::module_ &m) {
    using Ints = IntList;
    m.def(
        surface::accumulate_unit_networks.name,
        [](const F64Vector &tensor, const Ints &dims, const Ints &dims_sender,
           const Ints &dims_receiver, const Ints &dims_mode, const I32Matrix &context_lookup,
           const Ints &unit_rows, const F64Matrix &codes, const F64Vector &times, bool ordered,
           const WeightArg &weight, bool misses, bool diagonal) {
            const SignalScope cancel;
            const WeightModel model = parse_weight_model(weight);
            // Three separate buffers, since a view_of that copies replaces what its Scratch held
            // before; context_lookup needs a fourth of another type because its items are int32_t.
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
        nb::sig(surface::accumulate_unit_networks.signature), surface::accumulate_unit_networks.doc);
}

void def_weight_rows(nb::module_ &m) {
    m.def(
        surface::weight_rows.name,
        [](const F64Matrix &rows, bool ordered, const WeightArg &weight) {
            const SignalScope cancel;
            const WeightModel model = parse_weight_model(weight);
            // The argument is only read; the weighted values come back in a new matrix, whose
            // buffer NumPy takes over.
            return matrix_to_numpy(qel::weight_rows(Lines(rows).view, ordered, model));
        },
        "rows"_a, "ordered"_a = false, "weight"_a = "binary",
        nb::sig(surface::weight_rows.signature), surface::weight_rows.doc);
}

} // namespace qel::py
