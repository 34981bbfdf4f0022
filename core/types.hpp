// The core's type for sizes and indices.
#pragma once

namespace qel {

// Unsigned 64-bit on every platform the library supports: the index type (uword) of the
// Armadillo library the C++ tests compare the core with, checked there at compile time.
using uword = unsigned long long;

} // namespace qel
