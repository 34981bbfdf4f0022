#include "kernels.hpp"

#include <cmath>
#include <stdexcept>
#include <string>

namespace qel {

namespace {

std::string size_text(arma::uword rows, arma::uword cols) {
    return std::to_string(rows) + "x" + std::to_string(cols);
}

} // namespace

void fold_directed(const double *directed, arma::uword p, bool diagonal, double *out) {
    // Walk the upper triangle column by column: that is the pair order.
    for (arma::uword j = 0; j < p; ++j) {
        for (arma::uword i = 0; i < j; ++i)
            *out++ = directed[i + j * p] + directed[j + i * p];
        if (diagonal)
            *out++ = directed[j + j * p];
    }
}

arma::rowvec fold_to_unordered(arma::vec directed, bool diagonal) {
    const arma::uword n = directed.n_elem;
    const auto p = static_cast<arma::uword>(std::round(std::sqrt(static_cast<double>(n))));
    if (!diagonal && p < 2)
        throw std::out_of_range("trimatu_ind(): requested diagonal is out of bounds");
    // A length that is not a square is padded with zeros or cut, never reported.
    if (n != p * p)
        directed.resize(p * p);
    arma::rowvec out(pair_count(p, diagonal));
    fold_directed(directed.memptr(), p, diagonal, out.memptr());
    return out;
}

arma::rowvec upper_pair_products(arma::rowvec x) {
    const arma::uword p = x.n_elem;
    arma::rowvec out(choose_two(p));
    double *o = out.memptr();
    for (arma::uword j = 1; j < p; ++j)
        for (arma::uword i = 0; i < j; ++i)
            *o++ = x[j] * x[i];
    return out;
}

void connection_matrix_into(const double *g, const double *r, arma::uword p, double response_weight,
                            bool ordered, double *out) {
    if (ordered) {
        const double h = response_weight * 0.5;
        for (arma::uword j = 0; j < p; ++j)
            for (arma::uword i = 0; i < p; ++i) {
                // The zeroed diagonal is still scaled, so an infinite weight gives NaN there.
                const double rr = (i == j) ? 0.0 : r[i] * r[j];
                out[i + j * p] = rr * h + g[i] * r[j];
            }
    } else {
        for (arma::uword j = 0; j < p; ++j)
            for (arma::uword i = 0; i < p; ++i)
                out[i + j * p] = ((r[i] * r[j]) * response_weight + g[i] * r[j]) + r[i] * g[j];
    }
}

arma::mat connection_matrix(arma::rowvec ground, arma::rowvec response, double response_weight,
                            bool ordered) {
    const arma::uword pg = ground.n_elem, pr = response.n_elem;
    if (pg != pr) {
        // Operands in the order the matrix sums take them: G + R directed, R + G undirected.
        const std::string G = size_text(pg, pr), R = size_text(pr, pr);
        throw std::logic_error("addition: incompatible matrix dimensions: " +
                               (ordered ? G + " and " + R : R + " and " + G));
    }
    arma::mat out(pr, pr);
    connection_matrix_into(ground.memptr(), response.memptr(), pr, response_weight, ordered,
                           out.memptr());
    return out;
}

} // namespace qel
