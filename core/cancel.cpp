#include "cancel.hpp"

namespace qel::detail {

CancelState &cancel_state() noexcept {
    // One per thread: a batch on a worker thread and a call on the main thread each ask
    // their own hook.
    thread_local CancelState state;
    return state;
}

void ask_cancel_hook() {
    CancelState &s = cancel_state();
    s.left = cancel_budget;
    if (s.hook != nullptr && s.hook(s.state))
        throw Cancelled();
}

} // namespace qel::detail
