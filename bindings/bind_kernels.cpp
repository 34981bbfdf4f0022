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
            return to_numpy(qel::connection_matrix(to_rowvec(ground), to_rowvec(response),
                                                   response_weight, ordered));
        },
        "ground"_a, "response"_a, "response_weight"_a = 1.0, "ordered"_a = true,
        nb::sig("def connection_matrix(ground: " QEL_F64_1D ", response: " QEL_F64_1D
                ", response_weight: float = 1.0, ordered: bool = True) -> " QEL_RET_2D),
        "Connection matrix for one ground+response event pair.\n"
        "ordered=True (directed):  ground\xe2\x86\x92response cross-product\n"
        "ordered=False (undirected): symmetric outer-product\n");
}

} // namespace qel::py
