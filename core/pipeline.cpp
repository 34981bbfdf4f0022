#include "pipeline.hpp"

#include "cancel.hpp"
#include "column_sums.hpp"
#include "messages.hpp"
#include "tensor.hpp"

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <numeric>
#include <stdexcept>

namespace qel {

namespace {

void check_blocks(IdView units, IdView offsets, arma::uword rows) {
    bool ok = offsets.n_elem > 0 && offsets[0] == 0 &&
              static_cast<std::uint64_t>(offsets[offsets.n_elem - 1]) == rows;
    for (arma::uword b = 1; ok && b < offsets.n_elem; ++b)
        ok = offsets[b] >= offsets[b - 1];
    if (!ok)
        throw std::invalid_argument("offsets must rise from 0 to the number of code rows");
    if (units.n_elem != rows)
        throw std::invalid_argument("units must hold one id per code row");
}

// Every row is a unit row of some unit, so one call per unit would check every row's
// tensor index, mode axis included; in default mode the context is not read.
void check_levels(const std::vector<int> &dims, FactorView context, arma::uword rows) {
    if ((dims.size() == 1 && dims[0] == 2) || rows == 0)
        return;
    const arma::uword n = context.n_cols; // dims has n + 1 entries: checked before
    if (dims[n] < 2)
        throw std::out_of_range(messages::tensor_index_out_of_range);
    for (arma::uword k = 0; k < rows; ++k)
        for (arma::uword a = 0; a < n; ++a) {
            const std::int32_t f = context(k, a);
            if (f < 0 || f >= dims[a])
                throw std::out_of_range(messages::tensor_index_out_of_range);
        }
}

// The rows of a block (counted from its start) grouped by unit, the groups by ascending
// id and each group's rows ascending: the unit rows of one call per unit, in order.
// Returns the number of groups.
arma::uword group_rows(IdView units, arma::uword start, int *rows, int n) {
    std::iota(rows, rows + n, 0);
    const std::int64_t *id = units.data + start;
    if (std::any_of(id, id + n, [&](std::int64_t u) { return u != id[0]; }))
        std::sort(rows, rows + n, [&](int a, int b) {
            return id[a] < id[b] || (id[a] == id[b] && a < b);
        });
    arma::uword groups = n > 0 ? 1 : 0;
    for (int k = 1; k < n; ++k)
        groups += id[rows[k]] != id[rows[k - 1]] ? 1 : 0;
    return groups;
}

} // namespace

ConversationSums conversation_sums(VecView tensor, const std::vector<int> &dims,
                                   const std::vector<int> & /*dims_sender*/,
                                   const std::vector<int> &dims_receiver,
                                   const std::vector<int> & /*dims_mode*/,
                                   FactorView context_lookup, IdView units, IdView offsets,
                                   MatView codes, VecView times, bool ordered, WeightModel weight,
                                   bool misses, bool diagonal) {
    const arma::uword n = codes.n_rows, p = codes.n_cols, c = context_lookup.n_cols;
    check_blocks(units, offsets, n);
    // The checks of the model, the sizes and the context levels, once for all blocks.
    const TensorScan model(tensor, dims, dims_receiver, context_lookup, {}, codes, times);
    check_levels(dims, context_lookup, n);
    std::unique_ptr<LineSums> sums;
    if (n > 0)
        sums = std::make_unique<LineSums>(p, ordered, weight, misses, diagonal);
    const arma::uword width = (connection_width(p, ordered, diagonal) + p) * (misses ? 2 : 1);

    // Each block's rows by unit, and the number of result rows.
    const arma::uword n_blocks = offsets.n_elem - 1;
    std::vector<int> order(n);
    arma::uword n_parts = 0;
    for (arma::uword b = 0; b < n_blocks; ++b) {
        const auto start = static_cast<arma::uword>(offsets[b]);
        const auto size = static_cast<arma::uword>(offsets[b + 1]) - start;
        if (size > static_cast<arma::uword>(INT_MAX))
            throw std::length_error("a conversation has more lines than an int can count");
        n_parts += group_rows(units, start, order.data() + start, static_cast<int>(size));
        poll_cancel(static_cast<std::int64_t>(size));
    }

    ConversationSums out;
    out.units = Indices(1, n_parts);
    out.blocks = Indices(1, n_parts);
    out.lines = Indices(1, n_parts);
    out.values = Rows(n_parts, width);
    // A unit's lines are summed in column-sum order, as accumulate_unit_networks sums them.
    ColumnSums lanes(width);
    std::vector<double> ground(p);
    std::vector<int> unit_rows;
    arma::uword part = 0;
    for (arma::uword b = 0; b < n_blocks; ++b) {
        const auto start = static_cast<arma::uword>(offsets[b]);
        const auto size = static_cast<arma::uword>(offsets[b + 1]) - start;
        if (size == 0)
            continue;
        unit_rows.assign(order.begin() + static_cast<std::ptrdiff_t>(start),
                         order.begin() + static_cast<std::ptrdiff_t>(start + size));
        const FactorView context{context_lookup.data + start * c, c > 0 ? size : 0, c};
        const TensorScan scan(tensor, dims, dims_receiver, context, unit_rows,
                              MatView{codes.row(start), size, p}, VecView{times.data + start, size});
        const std::int64_t *id = units.data + start;
        for (arma::uword u = 0; u < size;) {
            const std::int64_t unit = id[unit_rows[u]];
            lanes.clear();
            arma::uword count = 0;
            for (; u < size && id[unit_rows[u]] == unit; ++u, ++count) {
                scan.ground(u, ground.data());
                sums->add(ground.data(), scan.response(u), scan.response_weight(u),
                          lanes.next());
                poll_cancel(static_cast<std::int64_t>(scan.scan_length(u) * p + width));
            }
            lanes.finish(out.values.row(part));
            out.units[part] = unit;
            out.blocks[part] = static_cast<std::int64_t>(b);
            out.lines[part] = static_cast<std::int64_t>(count);
            ++part;
        }
    }
    return out;
}

} // namespace qel
