// Python entries of the decay-weighted unit accumulation (core/decay.hpp), with the
// adapters through which a Python callable serves as the library's decay function.
#include "bridge.hpp"
#include "convert.hpp"
#include "decay.hpp"
#include "registry.hpp"
#include "surface.hpp"

#include <utility>
#include <vector>

namespace qel::py {

using namespace nb::literals;

namespace {

// Each call hands the callable a fresh array, so it may keep or modify it; whatever it
// raises propagates unchanged. The adapter holds a reference to the callable for as long
// as the library holds the adapter.
DistanceDecayFn wrap_distance_decay(nb::object fn) {
    return [fn = std::move(fn)](Rows distances) {
        return weights_from_object(
            call_back(fn, nb::make_tuple(vector_to_numpy(std::move(distances)))));
    };
}

RowDecayFn wrap_row_decay(nb::object fn) {
    return [fn = std::move(fn)](int unit_row, Indices ground_indices) {
        return weights_from_object(
            call_back(fn, nb::make_tuple(unit_row, vector_to_numpy(std::move(ground_indices)))));
    };
}

nb::dict to_dict(UnitNetworks &&r) {
    nb::dict d;
    d["networks"] = vector_to_numpy(std::move(r.networks));
    d["row_networks"] = matrix_to_numpy(std::move(r.row_networks));
    return d;
}

} // namespace

void def_accumulate_unit(nb::module_ &m) {
    def(
        m, surface::accumulate_unit,
        [](const F64Matrix &codes, const IntList &unit_rows, nb::object decay_fn, bool ordered) {
            // The callable may change the caller's array: the codes are read from a copy.
            const Rows own = copy_of(codes);
            return vector_to_numpy(qel::accumulate_unit(
                own.view(), unit_rows, wrap_distance_decay(std::move(decay_fn)), ordered));
        },
        "codes"_a, "unit_rows"_a, "decay_fn"_a, "ordered"_a = false);
}

void def_accumulate_unit_with_rows(nb::module_ &m) {
    def(
        m, surface::accumulate_unit_with_rows,
        [](const F64Matrix &codes, const IntList &unit_rows, nb::object decay_fn, bool ordered) {
            const Rows own = copy_of(codes);
            return to_dict(qel::accumulate_unit_with_rows(
                own.view(), unit_rows, wrap_row_decay(std::move(decay_fn)), ordered));
        },
        "codes"_a, "unit_rows"_a, "decay_fn"_a, "ordered"_a = false);
}

} // namespace qel::py
