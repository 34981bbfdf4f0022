#include "arrays.hpp"

#include <cstdint>

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace qel {

void prefer_large_pages(void *data, std::size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    // A large result is written once, from end to end: backed by huge pages, the kernel
    // faults it in and clears it in a few hundred times fewer steps. NumPy gives its own
    // large arrays the same advice. Only the whole pages inside the buffer are advised, and
    // a refusal changes nothing.
    if (bytes < (std::size_t(1) << 22))
        return;
    const long size = sysconf(_SC_PAGESIZE);
    if (size <= 0)
        return;
    const auto page = static_cast<std::uintptr_t>(size);
    const auto start = reinterpret_cast<std::uintptr_t>(data);
    const std::uintptr_t first = (start + page - 1) / page * page;
    const std::uintptr_t end = (start + bytes) / page * page;
    if (end > first)
        (void)madvise(reinterpret_cast<void *>(first), end - first, MADV_HUGEPAGE);
#else
    (void)data;
    (void)bytes;
#endif
}

} // namespace qel
