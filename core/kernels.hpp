// Pair order, connection matrix and whole-matrix co-occurrence kernels.
//
// Layouts used by every connection vector of the library:
//  - directed row: p*p values; ground code a -> response code b sits at a + b*p
//    (a p x p matrix in column-major order, rows = ground, columns = response);
//  - pair order: one value per pair (i, j), i < j, ordered by j then i:
//    (0,1), (0,2), (1,2), (0,3), ...; pair (i, j) sits at j(j-1)/2 + i;
//  - pair order with the diagonal: (0,0), (0,1), (1,1), (0,2), ...;
//    pair (i, j), i <= j, sits at j(j+1)/2 + i.
#pragma once

#include "arrays.hpp"

#include <cstdint>

namespace qel {

// Window argument value that stands for "no bound" in the stanza windows.
constexpr std::int32_t unbounded_window = 2147483647;

// p*p, the length of a directed row; a length that no array could hold throws
// std::bad_alloc, as an allocation that fails does.
uword directed_count(uword p);

// p(p-1)/2, the number of unordered pairs of distinct codes.
inline uword choose_two(uword p) {
    return p < 2 ? 0 : p * (p - 1) / 2;
}

// Number of values in an undirected row, with or without the self-pairs.
inline uword pair_count(uword p, bool diagonal) {
    return diagonal ? p * (p + 1) / 2 : choose_two(p);
}

// Folds one directed row of p*p values (p known) into pair order, each pair
// receiving the sum of its two directions; with the diagonal, a self-pair is
// taken once. Writes pair_count(p, diagonal) values to `out`.
void fold_directed(const double *directed, uword p, bool diagonal, double *out);

// Entry (a, b), a != b, of the directed connection matrix below, with h = w/2, and its
// diagonal entry (j, j), where the response's own product is taken as 0 but still scaled
// (so an infinite weight gives NaN there).
inline double directed_connection(const double *g, const double *r, uword a, uword b, double h) {
    return (r[a] * r[b]) * h + g[a] * r[b];
}
inline double directed_self_connection(const double *g, const double *r, uword j, double h) {
    return 0.0 * h + g[j] * r[j];
}

// Calls put(i, j, C(i, j)) for every entry of the p x p connection matrix of one ground
// vector g and response row r, column by column (ground i -> response j):
//  directed:   C(i, j) = r_i r_j (w/2) + g_i r_j, with r_i r_i taken as 0;
//  undirected: C(i, j) = (r_i r_j w + g_i r_j) + r_i g_j.
template <typename Put>
void connection_entries(const double *g, const double *r, uword p, double response_weight,
                        bool ordered, Put put) {
    if (ordered) {
        const double h = response_weight * 0.5;
        for (uword j = 0; j < p; ++j)
            for (uword i = 0; i < p; ++i)
                put(i, j,
                    i == j ? directed_self_connection(g, r, j, h)
                           : directed_connection(g, r, i, j, h));
    } else {
        for (uword j = 0; j < p; ++j)
            for (uword i = 0; i < p; ++i)
                put(i, j, ((r[i] * r[j]) * response_weight + g[i] * r[j]) + r[i] * g[j]);
    }
}

// The connection matrix written column-major to `out` (entry (i, j) at i + j*p), which is
// also the directed row of the pair.
void connection_matrix_into(const double *g, const double *r, uword p, double response_weight,
                            bool ordered, double *out);

// Checked form for one ground/response pair, as a p x p matrix in row-major order (row i:
// ground code i). Vectors of different lengths throw std::logic_error with the size text of
// the first addition.
Rows connection_matrix(VecView ground, VecView response, double response_weight, bool ordered);

// Every row's own pairs: row i of the n x choose_two(p) result holds x_a * x_b for every
// pair a < b of row i's values x, in pair order. With `binary`, positive entries become 1
// (zero, negative and NaN stay).
Rows row_connections(MatView codes, bool binary);

// Row k of the result is the column sum of rows max(0, k - window_size + 1) .. k; a window
// size below 1 acts as 1.
Rows rolling_window_sum(MatView codes, std::int32_t window_size);

// Co-occurrences of every row within its window of rows: window_back rows ending with the
// row itself (0 acts as 1, unbounded_window reaches row 0) and, undirected only,
// window_forward rows after it (unbounded_window reaches the last row).
//  undirected: pair products of the window sum minus those of the sum of the rows before
//              and of the sum of the rows after the focal row, n x choose_two(p);
//  directed:   connection_matrix of the sum of the earlier window rows (ground) and the
//              focal row (response), weight 1, one directed row each, n x p*p.
// With `binary`, positive entries become 1. A negative window_back puts the window start
// after the focal row, which the undirected mode rejects with std::out_of_range.
Rows accumulate_stanza(MatView codes, std::int32_t window_back, std::int32_t window_forward,
                       bool binary, bool ordered);

} // namespace qel
