// How a native call of either module (`_libqel`, `libqel._native`) lives beside the
// interpreter: Ctrl-C and cancellation tokens, giving up the interpreter lock and taking it
// back, and calling back into Python, in a way that survives the end of the program.
//
// Every function is bound with nb::call_guard<SignalScope>(): while the guard lives, the
// library's long loops ask every few milliseconds of work whether the call should stop.
// It stops when a signal handler raises (Ctrl-C: on the main thread, the only one that runs
// handlers) or when the call's own token is interrupted; it then throws qel::Cancelled,
// which translate_cancelled turns into the handler's exception or KeyboardInterrupt.
//
// When the interpreter finalises, a (daemon) thread that tries to take the lock is ended
// by the interpreter; on glibc that is an unwind of the thread's stack, which the frames of
// nanobind's dispatch cannot let pass (the process would abort). Such a thread waits where
// it is until the process exits instead.
#pragma once

#include "cancel.hpp"

#include <nanobind/nanobind.h>

#include <atomic>
#include <exception>

namespace qel::py {

namespace nb = nanobind;

// Stops the calls it is given to, and only those (Python: libqel._native.CancelToken).
// Once interrupted, it stays so.
class CancelToken {
public:
    void interrupt() noexcept { stop_.store(true, std::memory_order_relaxed); }
    bool interrupted() const noexcept { return stop_.load(std::memory_order_relaxed); }

private:
    std::atomic<bool> stop_{false};
};

class Unlocked;

// The guard of one native call (see above). Scopes nest per thread, the innermost asked.
class SignalScope {
public:
    SignalScope() noexcept;
    ~SignalScope();
    SignalScope(const SignalScope &) = delete;
    SignalScope &operator=(const SignalScope &) = delete;

    // The innermost scope of the calling thread, or null.
    static SignalScope *current() noexcept;
    // The call also stops when `token` (if not null) is interrupted; the token must outlive
    // the call (the argument it came from does).
    void listen(const CancelToken *token) noexcept { token_ = token; }

private:
    friend class Unlocked;
    static bool should_stop(void *state);

    const CancelToken *token_ = nullptr;
    Unlocked *unlocked_ = nullptr; // set while the call computes without the lock
    bool main_thread_ = false;     // known while unlocked_ is set
    SignalScope *outer_;
    qel::CancelScope cancel_;
};

// Sets the Python exception of a call that threw qel::Cancelled: the signal handler's
// exception, or KeyboardInterrupt for a token. Each module registers it as a translator.
void translate_cancelled(const std::exception_ptr &p, void *);

// The interpreter lock given up while a call computes (see without_lock); relock() before
// it ends.
class Unlocked {
public:
    Unlocked();
    ~Unlocked();
    Unlocked(const Unlocked &) = delete;
    Unlocked &operator=(const Unlocked &) = delete;
    // Takes the lock back for a moment, and gives it up again. A thread that may not have
    // it any more (the interpreter is finalising) never returns from relock.
    void relock();
    void unlock() noexcept;

private:
    PyThreadState *state_;
    SignalScope *scope_;
};

// Runs compute() without the interpreter lock and takes the lock back afterwards, also when
// compute throws (its exception is rethrown with the lock held). While it computes, the
// call's SignalScope still sees Ctrl-C and its token. compute must not touch Python.
template <typename Compute> void without_lock(Compute &&compute) {
    std::exception_ptr error;
    {
        Unlocked unlocked;
        try {
            compute();
        } catch (...) {
            error = std::current_exception();
        }
        unlocked.relock();
    }
    if (error)
        std::rethrow_exception(error);
}

// fn(*args), with the lock held: Python code the library calls back (a decay function) may
// give the lock up and take it back, like any Python code.
nb::object call_back(nb::handle fn, const nb::tuple &args);

} // namespace qel::py
