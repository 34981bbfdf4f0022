// Python entries of the co-occurrence kernels (core/kernels.hpp).
#include "convert.hpp"
#include "kernels.hpp"
#include "registry.hpp"
#include "surface.hpp"

namespace qel::py {

using namespace nb::literals;

void def_connection_matrix(nb::module_ &m) {
    def(
        m, surface::connection_matrix,
        [](const F64Vector &ground, const F64Vector &response, double response_weight,
           bool ordered) {
            // Each array has its own Scratch, declared before the call, because view_of may put an
            // aligned copy there and return a view into it; that view would dangle if the Scratch
            // ended before the kernel returned.
            Scratch<double> g, r;
            return matrix_to_numpy(qel::connection_matrix(view_of(ground, g), view_of(response, r),
                                                          response_weight, ordered));
        },
        "ground"_a, "response"_a, "response_weight"_a = 1.0, "ordered"_a = true);
}

// ordered defaults to false here but to true in connection_matrix, so a Python caller who leaves
// it out gets a different mode from each of the two entries.
void def_accumulate_stanza(nb::module_ &m) {
    def(
        m, surface::accumulate_stanza,
        [](const F64Matrix &codes, int window_back, int window_forward, bool binary, bool ordered) {
            Scratch<double> c;
            return matrix_to_numpy(qel::accumulate_stanza(view_of(codes, c), window_back,
                                                          window_forward, binary, ordered));
        },
        "codes"_a, "window_back"_a = 1, "window_forward"_a = 0, "binary"_a = true,
        "ordered"_a = false);
}

void def_row_connections(nb::module_ &m) {
    def(
        m, surface::row_connections,
        [](const F64Matrix &codes, bool binary) {
            Scratch<double> c;
            return matrix_to_numpy(qel::row_connections(view_of(codes, c), binary));
        },
        "codes"_a, "binary"_a = true);
}

void def_rolling_window_sum(nb::module_ &m) {
    def(
        m, surface::rolling_window_sum,
        [](const F64Matrix &codes, int window_size) {
            Scratch<double> c;
            // The kernel returns a temporary Rows whose buffer NumPy takes over, so the returned
            // array depends neither on codes nor on c, which ends with this lambda.
            return matrix_to_numpy(qel::rolling_window_sum(view_of(codes, c), window_size));
        },
        "codes"_a, "window_size"_a = 1);
}

} // namespace qel::py
