// Work reported to the cancellation hook in batches. A loop of many small steps (a row of a
// few codes each) adds its work here, and the thread's cancellation state is looked up once
// per batch rather than once per step, which would cost as much as a short step itself.
#pragma once

#include "cancel.hpp"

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

private:
    // A small part of the budget, so that batching delays a stop by little.
    static constexpr std::int64_t batch = cancel_budget >> 6;
    std::int64_t done_ = 0;
};

} // namespace qel
