#include "interpreter.hpp"

#include <chrono>
#include <thread>

#if defined(__GLIBCXX__)
#include <cxxabi.h>
#define QEL_FORCED_UNWIND 1
#endif

namespace qel::py {

namespace {

// A thread the interpreter has shut out: it must neither take the lock nor return into
// frames that expect it, so it sleeps until the process ends (as Python 3.14 does itself).
[[noreturn]] void wait_for_the_end() noexcept {
    for (;;)
        std::this_thread::sleep_for(std::chrono::hours(1));
}

// Takes the lock back for `state`, or waits for the end if the interpreter ends the thread
// instead (on glibc, pthread_exit: a forced unwind, caught here, next to its source, before
// it reaches any frame of ours or nanobind's; it must not be swallowed, so the handler never
// ends). Elsewhere the thread ends without unwinding, which nothing can notice. The thread
// that finalises the interpreter is never shut out, so a call made during finalisation
// (from a __del__, say) still returns.
void restore(PyThreadState *state) {
#if defined(QEL_FORCED_UNWIND)
    try {
        PyEval_RestoreThread(state);
    } catch (abi::__forced_unwind &) {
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
    } catch (abi::__forced_unwind &) {
        wait_for_the_end();
    }
#else
    return PyObject_Call(fn, args, nullptr);
#endif
}

} // namespace

void Unlocked::relock() { restore(state_); }

nb::object call_back(nb::handle fn, const nb::tuple &args) {
    PyObject *result = call(fn.ptr(), args.ptr());
    if (result == nullptr)
        nb::raise_python_error();
    return nb::steal(result);
}

bool on_main_thread() {
    const nb::module_ threading = nb::module_::import_("threading");
    return call_back(threading.attr("current_thread"), nb::tuple())
        .is(call_back(threading.attr("main_thread"), nb::tuple()));
}

} // namespace qel::py
