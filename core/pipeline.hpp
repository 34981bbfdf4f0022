// The batch pass: the unit networks of many conversations in one call. The code rows of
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

#include <armadillo>
#include <cstdint>
#include <vector>

namespace qel {

// n_elem adjacent 64-bit integers. Never written through.
struct IdView {
    const std::int64_t *data = nullptr;
    arma::uword n_elem = 0;

    std::int64_t operator[](arma::uword k) const { return data[k]; }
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

} // namespace qel
