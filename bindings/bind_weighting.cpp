// Python entries of weighting, finalisation and aggregation (core/weighting.hpp).
// Each parses its weight before it copies any array, so an unknown weight name is
// reported ahead of every size or content error.
#include "convert.hpp"
#include "registry.hpp"
#include "surface.hpp"
#include "weighting.hpp"

#include <nanobind/stl/string.h>
#include <nanobind/stl/variant.h>

#include <utility>

namespace qel::py {

using namespace nb::literals;

using WeightArg = std::variant<bool, std::string>;

namespace {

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

// How a result goes to Python: a vector (one row), or a matrix.
constexpr auto as_vector = [](Rows &&r) { return vector_to_numpy(std::move(r)); };
constexpr auto as_matrix = [](Rows &&r) { return matrix_to_numpy(std::move(r)); };

// The four entries of per-line counts (row_conn, n_codes, ordered, weight, then `Flags`:
// `diagonal` or nothing), differing only in the core function and the result's kind.
template <typename ToNumpy, typename... Flags, typename... Extra>
void def_on_row_conn(nb::module_ &m, const surface::Function &function, ToNumpy to_numpy,
                     Rows (*core)(MatView, int, bool, WeightModel, Flags...),
                     const Extra &...extra) {
    def(
        m, function,
        [core, to_numpy](const F64Matrix &row_conn, int n_codes, bool ordered,
                         const WeightArg &weight, Flags... flags) {
            const WeightModel model = parse_weight_model(weight);
            return to_numpy(core(Lines(row_conn).view, n_codes, ordered, model, flags...));
        },
        "row_conn"_a, "n_codes"_a, "ordered"_a = false, "weight"_a = "binary", extra...);
}

} // namespace

void def_aggregate_row_connections(nb::module_ &m) {
    def_on_row_conn(m, surface::aggregate_row_connections, as_vector,
                    &qel::aggregate_row_connections, "diagonal"_a = false);
}

void def_finalize_row_connections(nb::module_ &m) {
    def_on_row_conn(m, surface::finalize_row_connections, as_matrix, &qel::finalize_row_connections,
                    "diagonal"_a = false);
}

void def_finalize_self_connections(nb::module_ &m) {
    def_on_row_conn(m, surface::finalize_self_connections, as_matrix,
                    &qel::finalize_self_connections);
}

void def_aggregate_self_connections(nb::module_ &m) {
    def_on_row_conn(m, surface::aggregate_self_connections, as_vector,
                    &qel::aggregate_self_connections);
}

void def_weight_rows(nb::module_ &m) {
    def(
        m, surface::weight_rows,
        [](const F64Matrix &rows, bool ordered, const WeightArg &weight) {
            const WeightModel model = parse_weight_model(weight);
            return matrix_to_numpy(qel::weight_rows(Lines(rows).view, ordered, model));
        },
        "rows"_a, "ordered"_a = false, "weight"_a = "binary");
}

} // namespace qel::py
