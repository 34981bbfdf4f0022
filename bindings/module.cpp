// The `_libqel` module: its docstring and its functions, in the order of the surface
// table (bindings/surface.py).
#include "convert.hpp"
#include "registry.hpp"

#include <exception>

namespace nb = nanobind;

namespace {

#define QEL_REGISTRATION(name) qel::py::def_##name,
constexpr qel::py::Registration registry[] = {QEL_FUNCTIONS(QEL_REGISTRATION)};
#undef QEL_REGISTRATION

} // namespace

NB_MODULE(_libqel, m) {
    m.doc() = qel::py::surface::module_doc;
    // A call stopped by a signal raises the signal handler's exception.
    nb::register_exception_translator([](const std::exception_ptr &p, void *) {
        try {
            std::rethrow_exception(p);
        } catch (const qel::Cancelled &) {
            qel::py::restore_cancelled();
        }
    });
    for (auto def : registry)
        def(m);
}
