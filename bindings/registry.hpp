// One registration function per Python function, def_<name>, defined beside its
// subsystem's bindings (bind_*.cpp). The names and their order come from the module's
// surface table (bindings/surface.py); bindings/module.cpp calls them in that order.
#pragma once

#include "surface.hpp"

#include <nanobind/nanobind.h>

namespace qel::py {

using Registration = void (*)(nanobind::module_ &);

#define QEL_DECLARE(name) void def_##name(nanobind::module_ &m);
QEL_FUNCTIONS(QEL_DECLARE)
#undef QEL_DECLARE

} // namespace qel::py
