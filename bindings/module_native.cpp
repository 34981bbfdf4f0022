// Builds the package's private module `libqel._native`: its entry points (the batch pass
// and its helpers) and the cancellation token of its runs; not a public interface. Unlike
// the functions of `_libqel`, conversation_sums releases the interpreter lock while it
// computes, on copies of its arguments that no other thread can change (or on arrays its
// caller vouches no other thread can reach).
#include "bind_scan.hpp"
#include "bridge.hpp"
#include "convert.hpp"
#include "pipeline.hpp"
#include "weighting.hpp"

#include <nanobind/stl/string.h>
#include <nanobind/stl/tuple.h>
#include <nanobind/stl/variant.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <variant>

namespace nb = nanobind;
using namespace nb::literals;

namespace qel::py {

namespace {

nb::tuple conversation_sums(nb::handle tensor_arg, const IntList &dims, const IntList &dims_sender,
                            const IntList &dims_receiver, const IntList &dims_mode,
                            const AnyMatrix &context_lookup, const AnyVector &units,
                            const AnyVector &offsets, const F64Matrix &codes,
                            const F64Vector &times, bool ordered,
                            const std::variant<bool, std::string> &weight, bool misses,
                            bool diagonal, bool shared, const CancelToken *token) {
    const WeightModel model = parse_weight_model(weight);
    // The tensor is converted here, after the integer lists after it in the signature: an
    // item's __index__ that resized it (refcheck=False) would otherwise free what is read.
    F64Vector tensor;
    if (!nb::try_cast(tensor_arg, tensor))
        throw nb::type_error("tensor must convert to a 1-D float64 array");
    Scratch<double> tensor_copy, codes_copy, times_copy;
    const VecView tensor_view{held(tensor.data(), tensor.size(), false, tensor_copy),
                              tensor.size()};
    // Ids, offsets and levels are small: always copies, each value checked in its own type.
    Scratch<int32_t> context_copy;
    Scratch<int64_t> units_copy, offsets_copy;
    const FactorView context_view = levels_of(context_lookup, "context_lookup", context_copy);
    const IdView units_view = ids_of(units, "units", units_copy);
    const IdView offsets_view = ids_of(offsets, "offsets", offsets_copy);
    // The codes and times, large, are read where they are when the caller made them for this
    // call alone (shared=False) and they are aligned.
    const bool borrow = !shared;
    const MatView codes_view{held(codes.data(), codes.size(), borrow, codes_copy), codes.shape(0),
                             codes.shape(1)};
    const VecView times_view{held(times.data(), times.size(), borrow, times_copy), times.size()};

    SignalScope::current()->listen(token);
    if (token != nullptr && token->interrupted())
        throw Cancelled(); // its run has stopped: no need to start
    ConversationSums sums;
    without_lock([&] {
        sums = qel::conversation_sums(tensor_view, dims, dims_sender, dims_receiver, dims_mode,
                                      context_view, units_view, offsets_view, codes_view,
                                      times_view, ordered, model, misses, diagonal);
    });
    return nb::make_tuple(
        vector_to_numpy(std::move(sums.units)), vector_to_numpy(std::move(sums.blocks)),
        vector_to_numpy(std::move(sums.lines)), matrix_to_numpy(std::move(sums.values)));
}

template <typename T> bool aligned(const T *p) {
    return reinterpret_cast<std::uintptr_t>(p) % alignof(T) == 0;
}

void add_rows(const nb::ndarray<double, nb::ndim<2>, nb::c_contig, nb::device::cpu> &values,
              const nb::ndarray<int64_t, nb::ndim<1>, nb::c_contig, nb::device::cpu> &lines,
              const AnyVector &ids, const AnyVector &counts, const F64Matrix &part) {
    // Written in place, so never copied: an array that could not be written as it is, is
    // refused.
    if (!aligned(values.data()) || !aligned(lines.data()))
        throw nb::type_error("values and lines must be aligned arrays");
    if (lines.shape(0) != values.shape(0) || part.shape(1) != values.shape(1))
        throw std::invalid_argument("values, lines and part do not match");
    // Checked in the order of the arguments.
    Scratch<int64_t> ids_copy, counts_copy;
    Scratch<double> part_copy;
    const IdView id_view = ids_of(ids, "ids", ids_copy);
    const IdView count_view = ids_of(counts, "counts", counts_copy);
    qel::add_rows(values.data(), lines.data(), values.shape(0), id_view, count_view,
                  view_of(part, part_copy));
}

NumpyIndexVector pair_ids(const AnyVector &first, const AnyVector &second) {
    Scratch<int64_t> first_copy, second_copy;
    const IdView first_view = ids_of(first, "first", first_copy);
    const IdView second_view = ids_of(second, "second", second_copy);
    return vector_to_numpy(qel::pair_ids(first_view, second_view));
}

// Holds the interpreter lock and runs no Python code, so aligned arrays are read in place;
// Ctrl-C stops it through the module's one guard.
NumpyIndexVector line_order(const AnyVector &conversations, const F64Vector &times) {
    Scratch<int64_t> conversations_copy;
    Scratch<double> times_copy;
    // Ids already int64, side by side and aligned (as factorised ids are), are read in place
    // too: a copy of a large table's ids costs more than the counting sort that reads them.
    const nb::dlpack::dtype dtype = conversations.dtype();
    const auto *data = static_cast<const int64_t *>(conversations.data());
    const bool in_place = dtype == nb::dtype<int64_t>() &&
                          (conversations.stride(0) == 1 || conversations.shape(0) < 2) &&
                          reinterpret_cast<std::uintptr_t>(data) % alignof(int64_t) == 0;
    const IdView ids = in_place ? IdView{data, conversations.shape(0)}
                                : ids_of(conversations, "conversations", conversations_copy);
    return vector_to_numpy(qel::line_order(ids, view_of(times, times_copy)));
}

} // namespace

} // namespace qel::py

NB_MODULE(_native, m) {
    using qel::py::CancelToken;
    using qel::py::SignalScope;
    m.doc() = "The libqel package's private native entry points; not a public interface.";
    // A daemon thread inside a call when the program ends still holds its CancelToken: not
    // a leak of the bindings, but nanobind would say so on stderr at every such exit.
    nb::set_leak_warnings(false);
    // A call stopped by a signal or its token raises the signal handler's exception, or
    // KeyboardInterrupt.
    nb::register_exception_translator(qel::py::translate_cancelled);
    nb::class_<CancelToken>(m, "CancelToken",
                            "Stops the conversation_sums calls it is given to (token=...),\n"
                            "running or to come, and no other call: one per run.\n")
        .def(nb::init<>())
        .def("interrupt", &CancelToken::interrupt,
             "Makes every call given this token, running or to come, raise\n"
             "KeyboardInterrupt with no result, within milliseconds.\n")
        .def_prop_ro("interrupted", &CancelToken::interrupted,
                     "Whether interrupt() has been called.");
    m.def("conversation_sums", &qel::py::conversation_sums, nb::call_guard<SignalScope>(),
          "tensor"_a, "dims"_a, "dims_sender"_a, "dims_receiver"_a, "dims_mode"_a,
          "context_lookup"_a, "units"_a, "offsets"_a, "codes"_a, "times"_a, "ordered"_a = false,
          "weight"_a = "binary", "misses"_a = true, "diagonal"_a = false, "shared"_a = true,
          "token"_a.none() = nb::none(),
          // Rendered as the arguments are converted (the const element types would
          // render as read-only arrays).
          nb::sig("def conversation_sums("
                  "tensor: ndarray[dtype=float64, shape=(*), order='C', device='cpu'], "
                  "dims: collections.abc.Sequence[int], "
                  "dims_sender: collections.abc.Sequence[int], "
                  "dims_receiver: collections.abc.Sequence[int], "
                  "dims_mode: collections.abc.Sequence[int], "
                  "context_lookup: ndarray[shape=(*, *), device='cpu'], "
                  "units: ndarray[shape=(*), device='cpu'], "
                  "offsets: ndarray[shape=(*), device='cpu'], "
                  "codes: ndarray[dtype=float64, shape=(*, *), order='C', device='cpu'], "
                  "times: ndarray[dtype=float64, shape=(*), order='C', device='cpu'], "
                  "ordered: bool = False, weight: bool | str = 'binary', misses: bool = True, "
                  "diagonal: bool = False, shared: bool = True, "
                  "token: CancelToken | None = None) -> "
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
          "result, on Ctrl-C (main thread) or once its token (a CancelToken) is\n"
          "interrupted.\n"
          "\n"
          "The arrays are copied before the lock is released (units, offsets and\n"
          "context_lookup, of any integer dtype, each value checked in its own type),\n"
          "unless shared is False: a caller that made codes and times for this call\n"
          "alone, and hands them to no other thread, may have them read in place.\n");
    // The sums are written in place: an array of another kind is refused (TypeError), not
    // copied and the copy written.
    m.def("add_rows", &qel::py::add_rows, nb::call_guard<SignalScope>(), "values"_a.noconvert(),
          "lines"_a.noconvert(), "ids"_a, "counts"_a, "part"_a,
          "Adds row r of part to row ids[r] of values, and counts[r] to lines[ids[r]], in\n"
          "place, for r = 0, 1, ... in order: each unit's rows one after another, as\n"
          "numpy.add.at adds them. An id outside the rows of values raises IndexError\n"
          "before anything is added.\n");
    m.def("pair_ids", &qel::py::pair_ids, nb::call_guard<SignalScope>(), "first"_a, "second"_a,
          "Ids of the distinct pairs (first[k], second[k]) of two arrays of ids (int64, at\n"
          "least 0), counted from 0 in order of first appearance.\n");
    m.def("line_order", &qel::py::line_order, nb::call_guard<SignalScope>(), "conversations"_a,
          "times"_a,
          nb::sig("def line_order("
                  "conversations: ndarray[shape=(*), device='cpu'], "
                  "times: ndarray[dtype=float64, shape=(*), order='C', device='cpu']) -> "
                  "numpy.ndarray[dtype=int64, shape=(*)]"),
          "The rows of a table in the order of conversation_sums' blocks: by conversation\n"
          "id, then by time, rows of equal conversation and time in the table's order (the\n"
          "rows of numpy.lexsort((times, conversations)); a NaN time after every other).\n"
          "The ids may be of any integer dtype, each value checked in its own type.\n"
          "Raises KeyboardInterrupt, with no result, on Ctrl-C.\n");
    qel::py::def_unit_lines(m);
}
