#include "bridge.hpp"

#include <chrono>
#include <memory>
#include <thread>

// glibc ends a thread by a forced unwind (see restore), which libstdc++ lets C++ code catch.
#if defined(__GLIBCXX__)
#define QEL_FORCED_UNWIND 1
#endif

namespace qel::py {

namespace {

thread_local SignalScope *innermost = nullptr;

// The exception of a signal handler that stopped this thread's call, kept between the hook
// that took it and the translation of qel::Cancelled; nothing runs while it is pending.
thread_local std::unique_ptr<nb::python_error> signal_error;

// Runs the signal handlers if this is the main thread and a signal is pending (the lock
// held); true if one raised, its exception kept for translate_cancelled.
bool signal_raised() {
    if (PyErr_CheckSignals() == 0)
        return false;
    signal_error = std::make_unique<nb::python_error>(); // takes the pending error
    return true;
}

// A thread the interpreter has shut out: it must neither take the lock nor return into
// frames that expect it, so it sleeps until the process ends (as Python 3.14 does itself).
[[noreturn]] void wait_for_the_end() noexcept {
    for (;;)
        std::this_thread::sleep_for(std::chrono::hours(1));
}

// Takes the lock back for `state`, or waits for the end if the interpreter ends the thread
// instead (on glibc, pthread_exit: a forced unwind, caught here, next to its source, before
// it reaches any frame of ours or nanobind's; it must not be swallowed, so the handler never
// ends). The C API throws no C++ exception, so whatever arrives here is that unwind; it is
// caught by `...`, since binding a reference to it (abi::__forced_unwind &) binds one to no
// object, which UBSan reports. Elsewhere the thread ends without unwinding, which nothing can
// notice. The thread that finalises the interpreter is never shut out, so a call made during
// finalisation (from a __del__, say) still returns.
void restore(PyThreadState *state) {
#if defined(QEL_FORCED_UNWIND)
    try {
        PyEval_RestoreThread(state);
    } catch (...) {
        wait_for_the_end();
    }
#else
    PyEval_RestoreThread(state);
#endif
}

PyObject *call(PyObject *fn, PyObject *args) {
#if defined(QEL_FORCED_UNWIND)
    try {
        return PyObject_Call(fn, args, nullptr);
    } catch (...) {
        wait_for_the_end();
    }
#else
    return PyObject_Call(fn, args, nullptr);
#endif
}

// Whether the calling thread is the main thread (asked of the threading module through
// call_back, since its functions are Python code).
bool on_main_thread() {
    const nb::module_ threading = nb::module_::import_("threading");
    return call_back(threading.attr("current_thread"), nb::tuple())
        .is(call_back(threading.attr("main_thread"), nb::tuple()));
}

} // namespace

SignalScope::SignalScope() noexcept : outer_(innermost), cancel_(should_stop, this) {
    innermost = this;
}

SignalScope::~SignalScope() {
    innermost = outer_;
}

SignalScope *SignalScope::current() noexcept {
    return innermost;
}

bool SignalScope::should_stop(void *state) {
    const SignalScope &s = *static_cast<const SignalScope *>(state);
    if (s.token_ != nullptr && s.token_->interrupted())
        return true;
    if (s.unlocked_ == nullptr)
        return signal_raised(); // the lock is held; off the main thread this costs nothing
    // Without the lock, only the main thread takes it back to ask, now and then: the
    // other threads would only contend for it.
    if (!s.main_thread_)
        return false;
    s.unlocked_->relock();
    bool raised = false;
    try {
        raised = signal_raised();
    } catch (...) {
        raised = true; // no memory for the exception: the call still stops
    }
    s.unlocked_->unlock();
    return raised;
}

void translate_cancelled(const std::exception_ptr &p, void *) {
    try {
        std::rethrow_exception(p);
    } catch (const qel::Cancelled &) {
        if (std::unique_ptr<nb::python_error> error = std::move(signal_error))
            error->restore();
        else
            PyErr_SetNone(PyExc_KeyboardInterrupt);
    }
}

Unlocked::Unlocked() : scope_(SignalScope::current()) {
    if (scope_ != nullptr) {
        scope_->main_thread_ = on_main_thread(); // asked while the lock is still held
        scope_->unlocked_ = this;
    }
    state_ = PyEval_SaveThread();
}

Unlocked::~Unlocked() {
    if (scope_ != nullptr)
        scope_->unlocked_ = nullptr;
}

void Unlocked::relock() {
    restore(state_);
}

void Unlocked::unlock() noexcept {
    state_ = PyEval_SaveThread();
}

nb::object call_back(nb::handle fn, const nb::tuple &args) {
    PyObject *result = call(fn.ptr(), args.ptr());
    if (result == nullptr)
        nb::raise_python_error();
    return nb::steal(result);
}

} // namespace qel::py
