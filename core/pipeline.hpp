// The unit networks pipeline: a unit's lines made from its code rows, finalised, weighted and
// summed in one scan (accumulate_unit_networks), and the batch pass over many conversations
// built on the same lines.
//
// The batch pass gives the unit networks of many conversations in one call. The code rows of
// every conversation form one block of a single code matrix, in time order; each block
// is scanned once, and each unit of a block gets one result row holding what
// accumulate_unit_networks sums for that unit within that block (its per-line output is
// never made). The rows come block by block, and within a block by ascending unit id, so
// a caller that adds them up in that order gets the same sums as one
// accumulate_unit_networks call per unit and conversation added up conversation by
// conversation, to the last bit.
#pragma once

#include "arrays.hpp"
#include "weighting.hpp"

#include <cstdint>
#include <memory>
#include <vector>

namespace qel {

// One unit's networks: weighted unit sums and raw per-line rows (folded when
// unordered) for hits and, when requested, misses. C = unit rows, E = width.
struct UnitNetworkCounts {
    Rows connection_counts;          // 1 x E
    Rows row_connection_counts;      // C x E
    Rows self_connection_counts;     // 1 x p
    Rows row_self_connection_counts; // C x p
    Rows miss_counts;                // 1 x E with misses, else empty
    Rows row_miss_counts;            // C x E with misses, else empty
    Rows self_miss_counts;           // 1 x p with misses, else empty
    Rows row_self_miss_counts;       // C x p with misses, else empty
};

// The tensor accumulation of apply_tensor_unit, directed (whatever `ordered`), with every
// line folded, weighted, summed and its self-connections taken as it is made: the same
// values as finalising and aggregating apply_tensor_unit's hit and miss lines.
UnitNetworkCounts
accumulate_unit_networks(VecView tensor, const std::vector<int> &dims,
                         const std::vector<int> &dims_sender, const std::vector<int> &dims_receiver,
                         const std::vector<int> &dims_mode, FactorView context_lookup,
                         const std::vector<int> &unit_rows, MatView codes, VecView times,
                         bool ordered, WeightModel weight, bool misses, bool diagonal);

// The unit sums of accumulate_unit_networks without its per-line output, for callers that
// scan the ground and response rows themselves (the batch pass, below): a line adds
// the same values, in the same order, to the running sums that it is given.
class LineSums {
public:
    // Throws as accumulate_unit_networks does for lines that have no pair to fold into.
    LineSums(uword p, bool ordered, WeightModel weight, bool misses, bool diagonal);
    ~LineSums();
    LineSums(const LineSums &) = delete;
    LineSums &operator=(const LineSums &) = delete;

    // Values per line: the connections (connection_width), the p self-connections, then
    // with misses the miss counts and the p self misses.
    uword width() const { return width_; }
    // Adds the finalised, weighted line of ground v and response r (p values each) under
    // response weight w to sums (width() values).
    void add(const double *v, const double *r, double w, double *sums);

private:
    struct Sparse;
    std::unique_ptr<Sparse> sparse_;
    uword p_, width_;
    bool ordered_, misses_, diagonal_;
    WeightModel weight_;
};

// n_elem adjacent 64-bit integers. Never written through.
struct IdView {
    const std::int64_t *data = nullptr;
    uword n_elem = 0;

    std::int64_t operator[](uword k) const { return data[k]; }
};

// One row per unit and conversation.
struct ConversationSums {
    Indices units;  // the unit's id
    Indices blocks; // the conversation's position among the blocks
    Indices lines;  // the unit's number of lines in the conversation
    // rows x width (LineSums::width): the connection sums, the self-connections, then with
    // misses the miss counts and the self misses.
    Rows values;
};

// Every unit's sums in every block. Block b holds code rows offsets[b] to offsets[b+1];
// row k belongs to unit units[k] (any 64-bit id), and its ground comes from the rows
// before it in its own block only. The model (tensor, dims, dims_receiver, context
// lookup, times) and the options are those of accumulate_unit_networks; dims_sender and
// dims_mode are not read. Everything is checked before any block is scanned, so a failure
// leaves no partial result: the offsets, the unit ids, then the checks of
// accumulate_unit_networks as one call per unit would make them (a context level outside
// its axis fails wherever it is). A block of more lines than an int can count throws
// std::length_error. Polls poll_cancel as it goes.
ConversationSums conversation_sums(VecView tensor, const std::vector<int> &dims,
                                   const std::vector<int> &dims_sender,
                                   const std::vector<int> &dims_receiver,
                                   const std::vector<int> &dims_mode, FactorView context_lookup,
                                   IdView units, IdView offsets, MatView codes, VecView times,
                                   bool ordered, WeightModel weight, bool misses, bool diagonal);

// One unit's lines as the batch pass makes them, for a caller that shows where one of the
// unit's sums comes from.
struct UnitLines {
    Indices rows;         // the unit's rows, block by block, ascending within a block
    Indices ground_start; // lines + 1 entries: line l's ground is ground_start[l] to [l+1]
    Indices ground;       // each line's ground rows, ascending
    Rows weights;         // 1 x ground: each ground row's pair weight for its line
    Rows raw;             // 1 x lines: each line's value before the weight model
    Rows values;          // 1 x lines: after it, what the line adds to the sum
    double sum = 0.0;     // the unit's value, as conversation_sums and add_rows give it
};

// The lines of unit id `unit` in the blocks of conversation_sums (its arguments, checked
// as it checks them, and misses always counted), with the value at `column` among a line's
// LineSums::width values: the same ground rows, pair weights and line values as the batch
// pass. `sum` adds each block's values in column-sum order and the blocks to 0.0 in order,
// as add_rows adds conversation_sums' rows; it is that column of the unit's networks, to
// the last bit. A column past the width throws std::out_of_range. Polls poll_cancel.
UnitLines unit_lines(VecView tensor, const std::vector<int> &dims,
                     const std::vector<int> &dims_sender, const std::vector<int> &dims_receiver,
                     const std::vector<int> &dims_mode, FactorView context_lookup, IdView units,
                     IdView offsets, MatView codes, VecView times, std::int64_t unit, uword column,
                     bool ordered, WeightModel weight, bool diagonal);

// Adds row r of `part` (width values) to row ids[r] of `values` (n_units x width, row-major)
// and counts[r] to lines[ids[r]], for r = 0, 1, ... in order: each unit's rows are added
// one after another to its sum so far. An id outside [0, n_units) throws std::out_of_range,
// and a line count that would pass the range of int64 std::overflow_error, with nothing
// added.
void add_rows(double *values, std::int64_t *lines, uword n_units, IdView ids, IdView counts,
              MatView part);

// Ids of the distinct pairs (first[k], second[k]), counted from 0 in order of first
// appearance (1 x n). Both must hold n ids of at least 0 (std::invalid_argument otherwise).
Indices pair_ids(IdView first, IdView second);

// The rows of a table in block order (1 x n): by conversation id, then by time, rows of
// equal conversation and time in the table's order (numpy.lexsort((times, conversations))
// gives the same rows; a NaN time comes after every other). Both must hold n values
// (std::invalid_argument otherwise). Ids within a span of about 2 n (factorised ones) are
// counted into their conversations, each then sorted by time where it is out of order;
// others are sorted with the rows by a merge sort. Every step is bounded and polls
// poll_cancel, so that a long sort stops as soon as any other loop does.
Indices line_order(IdView conversations, VecView times);

} // namespace qel
