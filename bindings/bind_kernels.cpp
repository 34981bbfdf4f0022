// Python entries of the co-occurrence kernels (core/kernels.hpp).
#include "convert.hpp"
#include "kernels.hpp"
#include "registry.hpp"

namespace qel::py {

using namespace nb::literals;

void def_connection_matrix(nb::module_ &m) {
    m.def(
        "connection_matrix",
        [](const F64Vector &ground, const F64Vector &response, double response_weight,
           bool ordered) {
            const SignalScope cancel;
            Scratch<double> g, r;
            return matrix_to_numpy(qel::connection_matrix(view_of(ground, g), view_of(response, r),
                                                          response_weight, ordered));
        },
        "ground"_a, "response"_a, "response_weight"_a = 1.0, "ordered"_a = true,
        nb::sig("def connection_matrix(ground: " QEL_F64_1D ", response: " QEL_F64_1D
                ", response_weight: float = 1.0, ordered: bool = True) -> " QEL_RET_2D),
        "Connection matrix for one ground+response event pair.\n"
        "ordered=True (directed):  ground\xe2\x86\x92response cross-product\n"
        "ordered=False (undirected): symmetric outer-product\n");
}

void def_accumulate_stanza(nb::module_ &m) {
    m.def(
        "accumulate_stanza",
        [](const F64Matrix &codes, int window_back, int window_forward, bool binary, bool ordered) {
            const SignalScope cancel;
            Scratch<double> c;
            return matrix_to_numpy(qel::accumulate_stanza(view_of(codes, c), window_back,
                                                          window_forward, binary, ordered));
        },
        "codes"_a, "window_back"_a = 1, "window_forward"_a = 0, "binary"_a = true,
        "ordered"_a = false,
        nb::sig("def accumulate_stanza(codes: " QEL_F64_2D ", window_back: int = 1, "
                "window_forward: int = 0, binary: bool = True, ordered: bool = False) "
                "-> " QEL_RET_2D),
        "Stanza-window accumulation.\n"
        "ordered=False (default): upper-tri co-occurrences, returns (n_rows \xc3\x97 "
        "choose_two(n_codes)).\n"
        "ordered=True: directed \xe2\x80\x94 focal row as response, prior window rows as "
        "ground,\n"
        "returns (n_rows \xc3\x97 n_codes\xc2\xb2). window_forward is ignored when "
        "ordered=True.\n");
}

void def_row_connections(nb::module_ &m) {
    m.def(
        "row_connections",
        [](const F64Matrix &codes, bool binary) {
            const SignalScope cancel;
            Scratch<double> c;
            return matrix_to_numpy(qel::row_connections(view_of(codes, c), binary));
        },
        "codes"_a, "binary"_a = true,
        nb::sig("def row_connections(codes: " QEL_F64_2D ", binary: bool = True) -> " QEL_RET_2D),
        "Per-row upper-triangle co-occurrence.\n"
        "Each row is processed independently (no cross-row accumulation).\n"
        "Returns (n_rows \xc3\x97 choose_two(n_codes)) matrix.\n");
}

void def_rolling_window_sum(nb::module_ &m) {
    m.def(
        "rolling_window_sum",
        [](const F64Matrix &codes, int window_size) {
            const SignalScope cancel;
            Scratch<double> c;
            return matrix_to_numpy(qel::rolling_window_sum(view_of(codes, c), window_size));
        },
        "codes"_a, "window_size"_a = 1,
        nb::sig("def rolling_window_sum(codes: " QEL_F64_2D
                ", window_size: int = 1) -> " QEL_RET_2D),
        "Rolling backward window sum of a raw code matrix.\n"
        "Row k = sum of rows [max(0, k - window_size + 1), k].\n"
        "Returns matrix of same shape as input.\n");
}

} // namespace qel::py
