// Python entry of the unit networks pipeline (core/pipeline.hpp): one unit's lines made,
// finalised, weighted and summed in one scan. It parses its weight before it copies any
// array, so an unknown weight name is reported ahead of every size or content error.
#include "convert.hpp"
#include "pipeline.hpp"
#include "registry.hpp"
#include "surface.hpp"

#include <nanobind/stl/string.h>
#include <nanobind/stl/variant.h>

#include <utility>

namespace qel::py {

using namespace nb::literals;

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

} // namespace

void def_accumulate_unit_networks(nb::module_ &m) {
    using Ints = IntList;
    def(
        m, surface::accumulate_unit_networks,
        [](const F64Vector &tensor, const Ints &dims, const Ints &dims_sender,
           const Ints &dims_receiver, const Ints &dims_mode, const I32Matrix &context_lookup,
           const Ints &unit_rows, const F64Matrix &codes, const F64Vector &times, bool ordered,
           const std::variant<bool, std::string> &weight, bool misses, bool diagonal) {
            const WeightModel model = parse_weight_model(weight);
            // Read in place: no Python code runs during the call.
            Scratch<double> tensor_copy, codes_copy, times_copy;
            Scratch<int32_t> context_copy;
            return to_dict(qel::accumulate_unit_networks(
                view_of(tensor, tensor_copy), dims, dims_sender, dims_receiver, dims_mode,
                view_of(context_lookup, context_copy), unit_rows, view_of(codes, codes_copy),
                view_of(times, times_copy), ordered, model, misses, diagonal));
        },
        "tensor"_a, "dims"_a, "dims_sender"_a, "dims_receiver"_a, "dims_mode"_a, "context_lookup"_a,
        "unit_rows"_a, "codes"_a, "times"_a, "ordered"_a = false, "weight"_a = "binary",
        "misses"_a = true, "diagonal"_a = false);
}

} // namespace qel::py
