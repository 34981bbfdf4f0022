// Python entries of the tensor accumulation (core/tensor.hpp).
#include "convert.hpp"
#include "registry.hpp"
#include "surface.hpp"
#include "tensor.hpp"

namespace qel::py {

using namespace nb::literals;

namespace {

// The dict of one unit's counts; the miss keys exist only when misses were counted.
nb::dict tensor_networks_dict(TensorNetworks &&r) {
    nb::dict d;
    // An empty miss_counts is the only sign that misses were not counted, so a call that asked for
    // them but got zero values also returns a dict without the miss keys.
    const bool has_misses = r.miss_counts.n_elem() > 0;
    d["connection_counts"] = vector_to_numpy(std::move(r.connection_counts));
    // matrix_to_numpy keeps the row and column shape, while vector_to_numpy flattens to n_elem
    // values; swapping them would change the number of dimensions Python sees.
    d["row_connection_counts"] = matrix_to_numpy(std::move(r.row_connection_counts));
    if (has_misses) {
        d["miss_counts"] = vector_to_numpy(std::move(r.miss_counts));
        d["row_miss_counts"] = matrix_to_numpy(std::move(r.row_miss_counts));
    }
    return d;
}

} // namespace

void def_flat_index(nb::module_ &m) {
    def(
        m, surface::flat_index,
        [](const IntList &indices, const IntList &dims) { return qel::flat_index(indices, dims); },
        "indices"_a, "dims"_a);
}

// ordered defaults to true and misses to false here, the reverse of accumulate_unit_networks, so a
// caller moving between the two entries must pass both flags to keep the same counting.
void def_apply_tensor_unit(nb::module_ &m) {
    def(
        m, surface::apply_tensor_unit,
        [](const F64Vector &tensor, const IntList &dims, const IntList &dims_sender,
           const IntList &dims_receiver, const IntList &dims_mode, const I32Matrix &context_lookup,
           const IntList &unit_rows, const F64Matrix &codes, const F64Vector &times, bool ordered,
           bool misses) {
            // Read in place: no Python code runs during the call.
            Scratch<double> tensor_copy, codes_copy, times_copy;
            // The lookup is int32 and needs a Scratch of that type; like the three above, it must
            // outlive the call, since its view may point into it.
            Scratch<int32_t> context_copy;
            return tensor_networks_dict(qel::apply_tensor_unit(
                view_of(tensor, tensor_copy), dims, dims_sender, dims_receiver, dims_mode,
                view_of(context_lookup, context_copy), unit_rows, view_of(codes, codes_copy),
                view_of(times, times_copy), ordered, misses));
        },
        "tensor"_a, "dims"_a, "dims_sender"_a, "dims_receiver"_a, "dims_mode"_a, "context_lookup"_a,
        "unit_rows"_a, "codes"_a, "times"_a, "ordered"_a = true, "misses"_a = false);
}

} // namespace qel::py
