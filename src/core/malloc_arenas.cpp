#include "core/malloc_arenas.h"

#include <malloc.h>

#include <algorithm>
#include <climits>

namespace quelby::core {

void release_free_memory() noexcept {
#if defined(__GLIBC__)
  (void)::malloc_trim(0);
#endif
}

bool bound_malloc_arenas(int arenas) noexcept { return ::mallopt(M_ARENA_MAX, std::max(arenas, 1)) == 1; }

bool fix_mmap_threshold(std::size_t bytes) noexcept {
  return ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(std::min<std::size_t>(bytes, INT_MAX))) == 1;
}

}  // namespace quelby::core
