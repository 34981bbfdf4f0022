// Work reported to the cancellation hook in batches. A loop of many small steps (a row of a
// few codes each) adds its work here, and the thread's cancellation state is looked up once
// per batch rather than once per step, which would cost as much as a short step itself.
#pragma once

#include "cancel.hpp"

#include <algorithm>
#include <cstdint>

namespace qel {

class WorkMeter {
public:
    // Counts `work` (as poll_cancel does) and reports it once a batch has gathered; may
    // throw Cancelled.
    void add(std::int64_t work) {
        done_ += work;
        if (done_ >= batch) {
            const std::int64_t done = done_;
            done_ = 0;
            poll_cancel(done);
        }
    }

    // A small part of the budget, so that batching delays a stop by little.
    static constexpr std::int64_t batch = cancel_budget >> 6;

private:
    std::int64_t done_ = 0;
};

// Runs step(i) for i = first .. last-1, steps of `work` each, and reports their work to the
// cancellation hook once per batch of steps (one step at least): the loop over a batch is
// the plain loop of the steps.
template <typename Index, typename Step>
void steps_with_polls(Index first, Index last, std::int64_t work, Step &&step) {
    const auto each = std::max<std::int64_t>(work, 1);
    const auto batch = static_cast<Index>(std::max<std::int64_t>(WorkMeter::batch / each, 1));
    for (Index i0 = first; i0 < last;) {
        const Index i1 = last - i0 > batch ? i0 + batch : last;
        poll_cancel(static_cast<std::int64_t>(i1 - i0) * each);
        for (Index i = i0; i < i1; ++i)
            step(i);
        i0 = i1;
    }
}

} // namespace qel
