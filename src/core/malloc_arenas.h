#pragma once
// How many malloc arenas the process's threads share.

namespace quelby::core {

// The arenas the program runs with: a few, not glibc's eight per core. Each
// thread that allocates otherwise grows an arena of its own and keeps what
// it freed there, so resident memory follows the thread count rather than
// the data.
inline constexpr int kProgramMallocArenas = 2;

// Bounds the arenas to `arenas` (at least 1); call before any thread starts.
// False when the allocator refused.
bool bound_malloc_arenas(int arenas = kProgramMallocArenas) noexcept;

}  // namespace quelby::core
