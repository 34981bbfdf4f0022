// A native call beside the interpreter's own threads: giving up the interpreter lock and
// taking it back, and calling back into Python, in a way that survives the end of the
// program. When the interpreter finalises, a (daemon) thread that tries to take the lock is
// ended by the interpreter; on glibc that is an unwind of the thread's stack, which the
// frames of nanobind's dispatch cannot let pass (the process would abort). Such a thread
// instead waits where it is until the process exits.
#pragma once

#include <nanobind/nanobind.h>

#include <exception>

namespace qel::py {

namespace nb = nanobind;

// The interpreter lock given up for a while by a call that computes without it.
class Unlocked {
public:
    Unlocked() noexcept : state_(PyEval_SaveThread()) {}
    // Takes the lock back (once); a thread that may not have it any more stays here.
    void relock();
    // Gives the lock up again after relock().
    void unlock() noexcept { state_ = PyEval_SaveThread(); }
    Unlocked(const Unlocked &) = delete;
    Unlocked &operator=(const Unlocked &) = delete;

private:
    PyThreadState *state_;
};

// Runs compute(unlocked) without the interpreter lock and takes the lock back afterwards,
// also when compute throws (its exception is rethrown with the lock held). compute may take
// the lock for a moment through unlocked.relock() and unlocked.unlock().
template <typename Compute> void without_lock(Compute &&compute) {
    std::exception_ptr error;
    Unlocked unlocked;
    try {
        compute(unlocked);
    } catch (...) {
        error = std::current_exception();
    }
    unlocked.relock();
    if (error)
        std::rethrow_exception(error);
}

// fn(*args), with the lock held: Python code the library calls back (a decay function) may
// give the lock up and take it back, like any Python code.
nb::object call_back(nb::handle fn, const nb::tuple &args);

// Whether the calling thread is the main thread, the one that runs signal handlers (asked
// of the threading module through call_back, since its functions are Python code).
bool on_main_thread();

} // namespace qel::py
