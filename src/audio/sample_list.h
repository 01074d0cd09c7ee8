#pragma once
// Mono samples that a capture appends and readers take with cursors of their
// own: the recording buffer and a meeting's system channel. A cursor counts
// samples since the list began, so once every reader has taken the front it
// can be given back without moving anyone's place: `dropped` counts what
// went, and the sample at cursor c is value[c - dropped]. `dropped` is
// guarded by the list's lock like `value`; the helpers expect it held.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <vector>

#include "core/guarded.h"

namespace quelby::audio {

struct SampleList : core::Guarded<std::vector<float>> {
  using core::Guarded<std::vector<float>>::Guarded;
  std::uint64_t dropped = 0;
};

// The cursor just past the last sample.
inline std::uint64_t sample_list_end(const SampleList& list) { return list.dropped + list.value.size(); }

// The samples from `cursor` (or from the first one still held) to the end
// into `out`, and the cursor moved to the end.
inline void sample_list_copy_since(const SampleList& list, std::uint64_t& cursor, std::vector<float>& out) {
  const std::uint64_t from = std::max(cursor, list.dropped) - list.dropped;
  const std::uint64_t n = list.value.size();
  if (from < n) out.assign(list.value.begin() + std::ptrdiff_t(from), list.value.end());
  else out.clear();
  cursor = sample_list_end(list);
}

// Gives back the samples before `cursor` that are still held.
inline void sample_list_drop_before(SampleList& list, std::uint64_t cursor) {
  if (cursor <= list.dropped) return;
  const std::uint64_t n = std::min<std::uint64_t>(cursor - list.dropped, list.value.size());
  list.value.erase(list.value.begin(), list.value.begin() + std::ptrdiff_t(n));
  list.dropped += n;
}

// What a reader took (the samples before its `cursor`) given back, all but
// the last `keep` of it at `rate` Hz, for readers that may lag that far.
inline void sample_list_give_back(SampleList& list, std::uint64_t cursor, std::chrono::milliseconds keep,
                                  std::uint32_t rate) {
  const std::uint64_t kept = std::uint64_t(std::max<std::int64_t>(keep.count(), 0)) * rate / 1000;
  sample_list_drop_before(list, cursor > kept ? cursor - kept : 0);
}

// Empties the list and lets go of its memory.
inline void sample_list_release(SampleList& list) {
  list.dropped = sample_list_end(list);
  std::vector<float>().swap(list.value);
}

}  // namespace quelby::audio
