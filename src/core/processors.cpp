/*
 * Counts the processors in the calling thread's affinity mask on Linux, falling back to the online
 * count; elsewhere it asks the standard library.
 */
#include "core/processors.h"

#include <cerrno>
#include <thread>

#if defined(__linux__)
#include <sched.h>
#include <unistd.h>
#endif

namespace quelby::core {

std::uint32_t usable_processor_count() {
#if defined(__linux__)
  // The mask may be wider than a cpu_set_t on machines with many processors.
  for (int width = 1024; width <= (1 << 16); width *= 2) {
    cpu_set_t* set = CPU_ALLOC(width);
    if (!set) break;
    const std::size_t size = CPU_ALLOC_SIZE(width);
    const int got = ::sched_getaffinity(0, size, set);
    const int count = got == 0 ? CPU_COUNT_S(size, set) : 0;
    CPU_FREE(set);
    if (got == 0) return static_cast<std::uint32_t>(count);
    // EINVAL means the mask was narrower than the kernel's, so the next pass doubles it: 1024,
    // 2048, up to 65536.
    if (errno != EINVAL) break;
  }
  const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<std::uint32_t>(online) : 0;
#else
  return std::thread::hardware_concurrency();
#endif
}

}  // namespace quelby::core
