#pragma once
// How the process's allocator keeps what it freed: how many malloc arenas
// its threads share, from what size a block is a mapping of its own, and
// giving back what it holds free.
#include <cstddef>

namespace quelby::core {

// The arenas the program runs with: one, not glibc's eight per core. Each
// thread that allocates otherwise grows an arena of its own and keeps what
// it freed there, so resident memory follows the thread count rather than
// the data.
inline constexpr int kProgramMallocArenas = 1;

// Blocks from this size up are mappings of their own, returned to the system
// when freed. glibc's own threshold slides up to the largest block freed so
// far (32 MiB at most), after which every whole-store answer (25 MB at
// 10,000 notes) is carved from an arena that keeps the memory, however many
// arenas there are.
inline constexpr std::size_t kProgramMmapThreshold = std::size_t{1} << 20;

// Returns to the system what the allocator holds free (glibc keeps freed
// small blocks, and the top of each arena, until told); after work that
// held much memory, such as a meeting. Nothing elsewhere.
void release_free_memory() noexcept;

// Bounds the arenas to `arenas` (at least 1); call before any thread starts.
// False when the allocator refused.
bool bound_malloc_arenas(int arenas = kProgramMallocArenas) noexcept;

// Fixes the size from which blocks are mapped (which also stops glibc from
// sliding it and the trim threshold). False when the allocator refused.
bool fix_mmap_threshold(std::size_t bytes = kProgramMmapThreshold) noexcept;

}  // namespace quelby::core
