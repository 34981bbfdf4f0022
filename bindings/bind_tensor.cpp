// Python entries of the tensor accumulation (core/tensor.hpp).
#include "convert.hpp"
#include "registry.hpp"
#include "tensor.hpp"

namespace qel::py {

using namespace nb::literals;

namespace {

// The dict of one unit's counts; the miss keys exist only when misses were counted.
nb::dict tensor_networks_dict(TensorNetworks &&r) {
    nb::dict d;
    const bool has_misses = r.miss_counts.n_elem() > 0;
    d["connection_counts"] = vector_to_numpy(std::move(r.connection_counts));
    d["row_connection_counts"] = matrix_to_numpy(std::move(r.row_connection_counts));
    if (has_misses) {
        d["miss_counts"] = vector_to_numpy(std::move(r.miss_counts));
        d["row_miss_counts"] = matrix_to_numpy(std::move(r.row_miss_counts));
    }
    return d;
}

} // namespace

void def_flat_index(nb::module_ &m) {
    m.def(
        "flat_index",
        [](const IntList &indices, const IntList &dims) {
            const SignalScope cancel;
            return qel::flat_index(indices, dims);
        },
        "indices"_a, "dims"_a,
        nb::sig("def flat_index(indices: " QEL_INT_LIST ", dims: " QEL_INT_LIST ") -> int"),
        "Linear index into a column-major multi-dimensional array (equivalent to sub2ind with "
        "Fortran/column-major ordering).\n");
}

void def_apply_tensor_unit(nb::module_ &m) {
    m.def(
        "apply_tensor_unit",
        [](const F64Vector &tensor, const IntList &dims, const IntList &dims_sender,
           const IntList &dims_receiver, const IntList &dims_mode, const I32Matrix &context_lookup,
           const IntList &unit_rows, const F64Matrix &codes, const F64Vector &times, bool ordered,
           bool misses) {
            const SignalScope cancel;
            // Read in place: no Python code runs during the call.
            Scratch<double> tensor_copy, codes_copy, times_copy;
            Scratch<int32_t> context_copy;
            return tensor_networks_dict(qel::apply_tensor_unit(
                view_of(tensor, tensor_copy), dims, dims_sender, dims_receiver, dims_mode,
                view_of(context_lookup, context_copy), unit_rows, view_of(codes, codes_copy),
                view_of(times, times_copy), ordered, misses));
        },
        "tensor"_a, "dims"_a, "dims_sender"_a, "dims_receiver"_a, "dims_mode"_a, "context_lookup"_a,
        "unit_rows"_a, "codes"_a, "times"_a, "ordered"_a = true, "misses"_a = false,
        nb::sig("def apply_tensor_unit(tensor: " QEL_F64_1D ", dims: " QEL_INT_LIST
                ", dims_sender: " QEL_INT_LIST ", dims_receiver: " QEL_INT_LIST
                ", dims_mode: " QEL_INT_LIST ", context_lookup: " QEL_I32_2D
                ", unit_rows: " QEL_INT_LIST ", codes: " QEL_F64_2D ", times: " QEL_F64_1D
                ", ordered: bool = True, misses: bool = False) -> dict"),
        "Tensor-based multi-modal accumulation for one unit (qel model).\n"
        "\n"
        "tensor         : ndarray 1-D  flat column-major tensor of weights/windows\n"
        "dims           : list[int]    shape of the tensor\n"
        "dims_sender    : list[int]    tensor axis indices for sender factors\n"
        "dims_receiver  : list[int]    tensor axis indices for receiver factors\n"
        "dims_mode      : list[int]    tensor axis indices for mode factors\n"
        "context_lookup : ndarray int32 2-D  (n_rows x n_factors) factor indices\n"
        "unit_rows      : list[int]    0-based response-row indices for this unit\n"
        "codes          : ndarray 2-D  (n_rows x n_codes) code matrix\n"
        "times          : ndarray 1-D  timestamp per context row\n"
        "ordered        : bool         True = directed, False = undirected upper-tri\n"
        "misses         : bool         True = also return missed co-occurrences (ground i\n"
        "                              present, response j absent; directed p^2 rows)\n"
        "\n"
        "Returns a dict (TensorNetworks in qel.libqel) with .connection_counts (1-D) and "
        ".row_connection_counts (2-D);\n"
        "with misses=True also .miss_counts (1-D) and .row_miss_counts (2-D).\n"
        "\n"
        "Default mode: when dims=[2] and tensor has 2 elements [weight, window], uses\n"
        "a simplified single-weight/window path (equivalent to qel's default tensor).\n");
}

} // namespace qel::py
