#pragma once
// How many malloc arenas the process's threads share.

namespace quelby::core {

// The arenas the program runs with: one, not glibc's eight per core. Each
// thread that allocates otherwise grows an arena of its own and keeps what
// it freed there, so resident memory follows the thread count rather than
// the data. Even two arenas kept several times the notes store resident
// after the bridge's reads, where one kept little more than the store and
// served them no slower.
inline constexpr int kProgramMallocArenas = 1;

// Bounds the arenas to `arenas` (at least 1); call before any thread starts.
// False when the allocator refused.
bool bound_malloc_arenas(int arenas = kProgramMallocArenas) noexcept;

}  // namespace quelby::core
