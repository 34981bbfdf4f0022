/*
 * Compares, copies and prints Armadillo matrices for the checks and the test models. CHECK_SAME
 * passes both sides to same and, for its failure text, to show; the models build their expected
 * rows with row_of, set_row and flat.
 */
#include "support.hpp"

#include <cmath>
#include <sstream>

namespace support {

bool same(const arma::mat &actual, const arma::mat &expected) {
    if (actual.n_rows != expected.n_rows || actual.n_cols != expected.n_cols)
        return false;
    for (arma::uword k = 0; k < actual.n_elem; ++k) {
        const double a = actual[k], e = expected[k];
        // NaN is unequal even to itself, so an actual NaN needs its own branch; an expected NaN
        // alone already makes a != e true.
        if (std::isnan(a) ? !std::isnan(e) : a != e)
            return false;
    }
    return true;
}

arma::rowvec row_of(const arma::mat &m, arma::uword i) {
    arma::rowvec out(m.n_cols);
    for (arma::uword j = 0; j < m.n_cols; ++j)
        out[j] = m(i, j);
    return out;
}

void set_row(arma::mat &m, arma::uword i, const arma::rowvec &values) {
    for (arma::uword j = 0; j < m.n_cols; ++j)
        m(i, j) = values[j];
}

arma::rowvec flat(const arma::mat &m) {
    return arma::rowvec(m.memptr(), m.n_elem);
}

std::string show(const arma::mat &m) {
    std::ostringstream out;
    // Seventeen significant digits tell any two doubles apart, so a last-bit mismatch shows in the
    // message.
    out.precision(17);
    out << m.n_rows << "x" << m.n_cols << " [";
    for (arma::uword i = 0; i < m.n_rows; ++i) {
        out << (i ? "; " : "");
        for (arma::uword j = 0; j < m.n_cols; ++j)
            out << (j ? " " : "") << m(i, j);
    }
    out << "]";
    return out.str();
}

} // namespace support
