// `libqel._native`: the package's private entry points, beside the public `_libqel`
// module. Unlike the functions of `_libqel`, conversation_sums releases the interpreter
// lock while it computes, on copies of its arguments that no other thread can change (or
// on arrays its caller vouches no other thread can reach).
#include "cancel.hpp"
#include "convert.hpp"
#include "interpreter.hpp"
#include "pipeline.hpp"
#include "weighting.hpp"

#include <nanobind/stl/string.h>
#include <nanobind/stl/tuple.h>
#include <nanobind/stl/variant.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

namespace nb = nanobind;
using namespace nb::literals;

namespace qel::py {

namespace {

using I64Vector = nb::ndarray<const int64_t, nb::ndim<1>, nb::c_contig, nb::device::cpu>;

// Bumped by interrupt(): every call running at that moment, on any thread, stops.
std::atomic<std::uint64_t> interrupts{0};

// What a running call watches, from the thread that computes it.
struct Watch {
    // Compared for inequality only, so the count itself has no meaning. If two calls start at 3
    // and interrupt() makes it 4, both stop, while a call started afterwards records 4 and runs
    // on.
    std::uint64_t seen = 0; // interrupts when the call started
    bool main_thread = false;
    // Null until the compute callback in conversation_sums sets it; should_stop dereferences it on
    // the main thread, so it must be set before the CancelScope is created.
    Unlocked *unlocked = nullptr; // the lock the call gave up
    // A signal handler's exception (KeyboardInterrupt), taken with the lock held.
    std::unique_ptr<nb::python_error> raised;
};

// Handed to CancelScope together with a Watch, and called while the interpreter lock is given up.
// Returning true asks the computation to stop. The counter is tested first because that needs no
// lock; the signal check, which does, is left to the main thread.
bool should_stop(void *state) {
    Watch &w = *static_cast<Watch *>(state);
    // Relaxed order is enough: no other data is published through the counter, only the fact that
    // it changed.
    if (interrupts.load(std::memory_order_relaxed) != w.seen)
        return true;
    if (!w.main_thread)
        return false; // only the main thread runs signal handlers
    // PyErr_CheckSignals may run Python signal handlers, so the lock has to be held around it.
    w.unlocked->relock();
    bool raised = false;
    try {
        if (PyErr_CheckSignals() != 0) {
            // Set before the allocation below, so that the call still stops if make_unique throws.
            raised = true;
            // Constructing python_error takes the pending exception out of the interpreter's error
            // state, so none is left set on this thread when the lock is given up again.
            // conversation_sums puts it back later.
            w.raised = std::make_unique<nb::python_error>();
        }
    } catch (...) {
        // No memory for the exception: the call still stops, as KeyboardInterrupt.
    }
    // Reached on every path, since the handler above swallows whatever was thrown. The computation
    // resumes without the lock, and without_lock takes it back exactly once at the end.
    w.unlocked->unlock();
    return raised;
}

// Owned copies of the arguments, taken with the lock held.
template <typename T> std::vector<T> copied(const T *data, size_t n) {
    std::vector<T> out(n);
    // An empty array may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (n)
        std::memcpy(out.data(), data, n * sizeof(T));
    return out;
}

// Works in three stages: with the lock held it parses the weight, copies the arrays and prepares
// the Watch; without the lock it computes; with the lock back it raises the pending exception or
// builds the NumPy results. No Python object may be touched in the middle stage.
nb::tuple conversation_sums(const F64Vector &tensor, const IntList &dims, const IntList &dims_sender,
                            const IntList &dims_receiver, const IntList &dims_mode,
                            const I32Matrix &context_lookup, const I64Vector &units,
                            const I64Vector &offsets, const F64Matrix &codes,
                            const F64Vector &times, bool ordered,
                            const std::variant<bool, std::string> &weight, bool misses,
                            bool diagonal, bool shared) {
    const WeightModel model = parse_weight_model(weight);
    // Copied whatever shared says, unlike the arrays below.
    const std::vector<double> tensor_copy = copied(tensor.data(), tensor.size());
    // Arrays the caller made for this call alone (shared=False) are read where they are.
    const std::vector<int32_t> context_copy =
        copied(context_lookup.data(), shared ? context_lookup.size() : 0);
    // With shared false the length passed is 0, so the vector stays empty and the pointer chosen
    // below is the caller's own.
    const std::vector<int64_t> units_copy = copied(units.data(), shared ? units.size() : 0);
    const std::vector<int64_t> offsets_copy = copied(offsets.data(), shared ? offsets.size() : 0);
    const Rows codes_copy = shared ? copy_of(codes) : Rows();
    const std::vector<double> times_copy = copied(times.data(), shared ? times.size() : 0);
    // These pointers own nothing: the copies or the argument arrays behind them must outlive the
    // without_lock call. Shapes are taken from the arguments in both cases, as a copy has the same
    // layout.
    const int32_t *context_data = shared ? context_copy.data() : context_lookup.data();
    const int64_t *units_data = shared ? units_copy.data() : units.data();
    const int64_t *offsets_data = shared ? offsets_copy.data() : offsets.data();
    const double *codes_data = shared ? codes_copy.data() : codes.data();
    const double *times_data = shared ? times_copy.data() : times.data();

    Watch watch;
    // Read before on_main_thread, which runs Python code and so may let another thread in: an
    // interrupt() made during it already counts against this call.
    watch.seen = interrupts.load();
    // Asked once here, while the lock is held, so that should_stop needs only a plain flag.
    watch.main_thread = on_main_thread();
    ConversationSums sums;
    bool cancelled = false;
    without_lock([&](Unlocked &unlocked) {
        watch.unlocked = &unlocked;
        // The scope ends with this callback, before watch goes out of use, so the pointer it holds
        // stays valid.
        CancelScope scope(should_stop, &watch);
        try {
            sums = qel::conversation_sums(
                VecView{tensor_copy.data(), tensor_copy.size()}, dims, dims_sender, dims_receiver,
                dims_mode,
                FactorView{context_data, context_lookup.shape(0), context_lookup.shape(1)},
                IdView{units_data, units.size()}, IdView{offsets_data, offsets.size()},
                MatView{codes_data, codes.shape(0), codes.shape(1)},
                VecView{times_data, times.size()}, ordered, model, misses, diagonal);
        } catch (const Cancelled &) {
            // Only noted here, because setting a Python error needs the lock. Other exceptions
            // pass through to without_lock, which rethrows them once the lock is back.
            cancelled = true;
        }
    });
    if (cancelled) {
        // A handler's own exception is raised as it was. Without one, the stop came from
        // interrupt() or the exception could not be stored, and KeyboardInterrupt stands in.
        if (watch.raised)
            watch.raised->restore();
        else
            PyErr_SetNone(PyExc_KeyboardInterrupt);
        // Picks up the error set just above, so one must be set on both branches.
        throw nb::python_error();
    }
    return nb::make_tuple(vector_to_numpy(std::move(sums.units)),
                          vector_to_numpy(std::move(sums.blocks)),
                          vector_to_numpy(std::move(sums.lines)),
                          matrix_to_numpy(std::move(sums.values)));
}

void add_rows(const nb::ndarray<double, nb::ndim<2>, nb::c_contig, nb::device::cpu> &values,
              const nb::ndarray<int64_t, nb::ndim<1>, nb::c_contig, nb::device::cpu> &lines,
              const I64Vector &ids, const I64Vector &counts, const F64Matrix &part) {
    // One line count per row of values, and equal column counts: values of 5 by 12 needs 5 lines
    // and a part 12 wide. nanobind turns this exception into ValueError.
    if (lines.shape(0) != values.shape(0) || part.shape(1) != values.shape(1))
        throw std::invalid_argument("values, lines and part do not match");
    qel::add_rows(values.data(), lines.data(), values.shape(0), IdView{ids.data(), ids.size()},
                  IdView{counts.data(), counts.size()},
                  MatView{part.data(), part.shape(0), part.shape(1)});
}

NumpyIndexVector pair_ids(const I64Vector &first, const I64Vector &second) {
    // Both arrays are read in place with the lock held. For first 5, 5, 2, 5 and second 1, 0, 1, 1
    // the ids are 0, 1, 2, 0.
    return vector_to_numpy(
        qel::pair_ids(IdView{first.data(), first.size()}, IdView{second.data(), second.size()}));
}

} // namespace

} // namespace qel::py

NB_MODULE(_native, m) {
    m.doc() = "The libqel package's private native entry points; not a public interface.";
    // The text in nb::sig replaces the generated signature, so a changed argument or default has
    // to be edited in both places.
    m.def("conversation_sums", &qel::py::conversation_sums, "tensor"_a, "dims"_a,
          "dims_sender"_a, "dims_receiver"_a, "dims_mode"_a, "context_lookup"_a, "units"_a,
          "offsets"_a, "codes"_a, "times"_a, "ordered"_a = false, "weight"_a = "binary",
          "misses"_a = true, "diagonal"_a = false, "shared"_a = true,
          // Rendered as the arguments are converted (the const element types would
          // render as read-only arrays).
          nb::sig("def conversation_sums("
                  "tensor: ndarray[dtype=float64, shape=(*), order='C', device='cpu'], "
                  "dims: collections.abc.Sequence[int], "
                  "dims_sender: collections.abc.Sequence[int], "
                  "dims_receiver: collections.abc.Sequence[int], "
                  "dims_mode: collections.abc.Sequence[int], "
                  "context_lookup: ndarray[dtype=int32, shape=(*, *), order='C', device='cpu'], "
                  "units: ndarray[dtype=int64, shape=(*), order='C', device='cpu'], "
                  "offsets: ndarray[dtype=int64, shape=(*), order='C', device='cpu'], "
                  "codes: ndarray[dtype=float64, shape=(*, *), order='C', device='cpu'], "
                  "times: ndarray[dtype=float64, shape=(*), order='C', device='cpu'], "
                  "ordered: bool = False, weight: bool | str = 'binary', misses: bool = True, "
                  "diagonal: bool = False, shared: bool = True) -> "
                  "tuple[numpy.ndarray[dtype=int64, shape=(*)], "
                  "numpy.ndarray[dtype=int64, shape=(*)], numpy.ndarray[dtype=int64, shape=(*)], "
                  "numpy.ndarray[dtype=float64, shape=(*, *)]]"),
          "The unit networks of many conversations in one pass, without the interpreter\n"
          "lock.\n"
          "\n"
          "Conversation b holds code rows offsets[b] to offsets[b+1], in time order; row k\n"
          "belongs to unit units[k]. The other arguments are those of\n"
          "_libqel.accumulate_unit_networks. Returns (units, conversations, lines, values):\n"
          "one row per unit and conversation, by conversation and then ascending unit id,\n"
          "holding what accumulate_unit_networks sums for that unit's rows of that\n"
          "conversation (connections, self-connections, then with misses the miss counts\n"
          "and self misses) and its number of lines. Raises KeyboardInterrupt, with no\n"
          "result, on Ctrl-C (main thread) or after interrupt().\n"
          "\n"
          "The arrays are copied before the lock is released, unless shared is False: a\n"
          "caller that made context_lookup, units, offsets, codes and times for this call\n"
          "alone, and hands them to no other thread, may have them read in place.\n");
    // The sums are written in place: an array of another kind is refused (TypeError), not
    // copied and the copy written.
    m.def("add_rows", &qel::py::add_rows, "values"_a.noconvert(), "lines"_a.noconvert(),
          "ids"_a, "counts"_a, "part"_a,
          "Adds row r of part to row ids[r] of values, and counts[r] to lines[ids[r]], in\n"
          "place, for r = 0, 1, ... in order: each unit's rows one after another, as\n"
          "numpy.add.at adds them. An id outside the rows of values raises IndexError\n"
          "before anything is added.\n");
    m.def("pair_ids", &qel::py::pair_ids, "first"_a, "second"_a,
          "Ids of the distinct pairs (first[k], second[k]) of two arrays of ids (int64, at\n"
          "least 0), counted from 0 in order of first appearance.\n");
    // Can run while a computation is under way because that call has given up the lock. It returns
    // at once, without waiting for the calls to stop.
    m.def(
        "interrupt", [] { qel::py::interrupts.fetch_add(1); },
        "Stops every conversation_sums call running now, on any thread, with\n"
        "KeyboardInterrupt.\n");
}
