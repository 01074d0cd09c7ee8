#include "core/malloc_arenas.h"

#include <malloc.h>

#include <algorithm>

namespace quelby::core {

bool bound_malloc_arenas(int arenas) noexcept { return ::mallopt(M_ARENA_MAX, std::max(arenas, 1)) == 1; }

}  // namespace quelby::core
