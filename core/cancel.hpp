// Cancellation of long loops. The core knows nothing of Python: a caller installs a hook
// for its own thread, and loops report their work to poll_cancel, which asks the hook
// once enough work has passed since the last question. A hook that answers "stop" makes
// poll_cancel throw Cancelled; everything the loop built is released by unwinding, and
// the binding layer turns Cancelled into the caller's exception (KeyboardInterrupt).
#pragma once

#include <cstdint>
#include <exception>

namespace qel {

struct Cancelled final : std::exception {
    const char *what() const noexcept override { return "cancelled"; }
};

// Returns true when the call running on this thread should stop.
using CancelHook = bool (*)(void *state);

// About this many multiply-adds between two questions: a few milliseconds of work, so a
// stop is seen well within a tenth of a second while the question itself costs nothing
// measurable.
constexpr std::int64_t cancel_budget = std::int64_t{1} << 22;

namespace detail {
struct CancelState {
    CancelHook hook = nullptr;
    void *state = nullptr;
    std::int64_t left = cancel_budget;
};
CancelState &cancel_state() noexcept;
void ask_cancel_hook(); // throws Cancelled
} // namespace detail

// Installs `hook` for the current thread while the scope lives (scopes nest; the outer
// hook comes back on exit). Without a scope, poll_cancel never stops anything.
class CancelScope {
public:
    CancelScope(CancelHook hook, void *state) noexcept : saved_(detail::cancel_state()) {
        detail::cancel_state() = {hook, state, cancel_budget};
    }
    ~CancelScope() { detail::cancel_state() = saved_; }
    CancelScope(const CancelScope &) = delete;
    CancelScope &operator=(const CancelScope &) = delete;

private:
    detail::CancelState saved_;
};

// Counts `work` (roughly one unit per multiply-add or value written) and asks the hook
// when the budget is spent; throws Cancelled if it says stop.
inline void poll_cancel(std::int64_t work = 1) {
    detail::CancelState &s = detail::cancel_state();
    s.left -= work;
    if (s.left <= 0)
        detail::ask_cancel_hook();
}

} // namespace qel
