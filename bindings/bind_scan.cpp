// `libqel._native.unit_lines`: one unit's lines as the batch pass makes them (their ground
// rows, pair weights and values), so that the package can show where a number comes from
// without a second copy of the window and tensor rules.
#include "bind_scan.hpp"

#include "bridge.hpp"
#include "convert.hpp"
#include "pipeline.hpp"
#include "weighting.hpp"

#include <nanobind/stl/string.h>
#include <nanobind/stl/tuple.h>
#include <nanobind/stl/variant.h>

#include <cstdint>
#include <string>
#include <variant>

namespace nb = nanobind;
using namespace nb::literals;

namespace qel::py {

namespace {

// The call holds the interpreter lock throughout and runs no Python code, so the arrays are
// read in place; Ctrl-C stops it through the module's one guard, as it stops every entry.
nb::tuple unit_lines(const F64Vector &tensor, const IntList &dims, const IntList &dims_sender,
                     const IntList &dims_receiver, const IntList &dims_mode,
                     const I32Matrix &context_lookup, const I64Vector &units,
                     const I64Vector &offsets, const F64Matrix &codes, const F64Vector &times,
                     std::int64_t unit, std::int64_t column, bool ordered,
                     const std::variant<bool, std::string> &weight, bool diagonal) {
    const WeightModel model = parse_weight_model(weight);
    if (column < 0)
        throw std::out_of_range("column is past the width of a line");
    Scratch<double> tensor_copy, codes_copy, times_copy;
    Scratch<std::int32_t> context_copy;
    Scratch<std::int64_t> units_copy, offsets_copy;
    UnitLines found = qel::unit_lines(
        view_of(tensor, tensor_copy), dims, dims_sender, dims_receiver, dims_mode,
        view_of(context_lookup, context_copy), view_of(units, units_copy),
        view_of(offsets, offsets_copy), view_of(codes, codes_copy), view_of(times, times_copy),
        unit, static_cast<uword>(column), ordered, model, diagonal);
    return nb::make_tuple(
        vector_to_numpy(std::move(found.rows)), vector_to_numpy(std::move(found.ground_start)),
        vector_to_numpy(std::move(found.ground)), vector_to_numpy(std::move(found.weights)),
        vector_to_numpy(std::move(found.raw)), vector_to_numpy(std::move(found.values)), found.sum);
}

} // namespace

void def_unit_lines(nb::module_ &m) {
    // Ids of another type are refused (noconvert), not truncated into other ids.
    m.def("unit_lines", &unit_lines, nb::call_guard<SignalScope>(), "tensor"_a, "dims"_a,
          "dims_sender"_a, "dims_receiver"_a, "dims_mode"_a, "context_lookup"_a,
          "units"_a.noconvert(), "offsets"_a.noconvert(), "codes"_a, "times"_a, "unit"_a,
          "column"_a, "ordered"_a = false, "weight"_a = "binary", "diagonal"_a = false,
          // Rendered as the arguments are converted (the const element types would render
          // as read-only arrays).
          nb::sig("def unit_lines("
                  "tensor: ndarray[dtype=float64, shape=(*), order='C', device='cpu'], "
                  "dims: collections.abc.Sequence[int], "
                  "dims_sender: collections.abc.Sequence[int], "
                  "dims_receiver: collections.abc.Sequence[int], "
                  "dims_mode: collections.abc.Sequence[int], "
                  "context_lookup: ndarray[dtype=int32, shape=(*, *), order='C', device='cpu'], "
                  "units: ndarray[dtype=int64, shape=(*), order='C', device='cpu'], "
                  "offsets: ndarray[dtype=int64, shape=(*), order='C', device='cpu'], "
                  "codes: ndarray[dtype=float64, shape=(*, *), order='C', device='cpu'], "
                  "times: ndarray[dtype=float64, shape=(*), order='C', device='cpu'], "
                  "unit: int, column: int, ordered: bool = False, "
                  "weight: bool | str = 'binary', diagonal: bool = False) -> "
                  "tuple[numpy.ndarray[dtype=int64, shape=(*)], "
                  "numpy.ndarray[dtype=int64, shape=(*)], numpy.ndarray[dtype=int64, shape=(*)], "
                  "numpy.ndarray[dtype=float64, shape=(*)], "
                  "numpy.ndarray[dtype=float64, shape=(*)], "
                  "numpy.ndarray[dtype=float64, shape=(*)], float]"),
          "One unit's lines as conversation_sums makes them, for one column of its result.\n"
          "\n"
          "The arguments are those of conversation_sums (misses always counted; units and\n"
          "offsets int64 arrays, others refused), with the unit's id and the column's\n"
          "position among a line's values (connections, self-connections, miss counts, self\n"
          "misses). Returns (rows, ground_start, ground, weights, raw, values, sum): the\n"
          "unit's rows, block by block and ascending; line l's ground rows\n"
          "ground[ground_start[l]:ground_start[l+1]] (ascending) with their pair weights;\n"
          "each line's value of the column before the weight model and after it; and the\n"
          "column's sum as conversation_sums' rows, added conversation by conversation to\n"
          "0.0, give it. Raises KeyboardInterrupt, with no result, on Ctrl-C.\n");
}

} // namespace qel::py
