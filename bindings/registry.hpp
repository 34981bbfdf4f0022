// One registration function per Python function of `_libqel`, def_<name>, defined beside its
// subsystem's bindings (bind_*.cpp). The names and their order come from the module's
// surface table (bindings/surface.py); bindings/module_libqel.cpp calls them in that order.
#pragma once

#include "bridge.hpp"
#include "surface.hpp"

#include <nanobind/nanobind.h>

#include <utility>

namespace qel::py {

using Registration = void (*)(nanobind::module_ &);

#define QEL_DECLARE(name) void def_##name(nanobind::module_ &m);
QEL_FUNCTIONS(QEL_DECLARE)
#undef QEL_DECLARE

// Defines `function` of the surface table as `fn`, with the table's name, signature and
// docstring, the argument annotations `args`, and the Ctrl-C guard of every native call.
// (The const element types of the array arguments would render as read-only arrays, so the
// signature always comes from the table.)
template <typename Fn, typename... Args>
void def(nanobind::module_ &m, const surface::Function &function, Fn &&fn, const Args &...args) {
    m.def(function.name, std::forward<Fn>(fn), args..., nanobind::sig(function.signature),
          function.doc, nanobind::call_guard<SignalScope>());
}

} // namespace qel::py
