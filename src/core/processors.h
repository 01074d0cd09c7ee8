#pragma once
// How many processors this process may run on.
#include <cstdint>

namespace quelby::core {

// The processors the calling thread may be scheduled on: its CPU affinity, so
// a process pinned by `taskset` or a container's CPU set counts only those.
// Where the affinity cannot be read, the processors online; 0 when neither
// is known.
std::uint32_t usable_processor_count();

}  // namespace quelby::core
