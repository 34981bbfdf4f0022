// The core's type for sizes and indices.
#pragma once

namespace qel {

// Unsigned 64-bit: exactly Armadillo's index type (uword) on every platform the
// library supports, checked at compile time in arrays.cpp, so that the core's headers need
// not include Armadillo's.
using uword = unsigned long long;

} // namespace qel
