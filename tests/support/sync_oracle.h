#pragma once
// What the seeded two-computer sync runs expect of an item when the
// computers' clocks are off: a change wins over every change its computer
// had seen; of the changes no later one saw, any may end. A computer has
// seen a change when it synced after the computer that made it had synced
// past it (steps number the changes and syncs of a run in order).
#include <cstddef>
#include <cstdint>
#include <vector>

namespace quelby::test {

// Whether computer `who` had seen, before `step`, a change made at
// `made_at` by the computer whose syncs are `maker_syncs` (`who_syncs` are
// `who`'s; the same computer always has).
inline bool change_seen(int maker, int made_at, int who, int step, const std::vector<int>& maker_syncs,
                        const std::vector<int>& who_syncs) {
  if (maker == who) return true;
  for (int pushed : maker_syncs) {
    if (pushed <= made_at) continue;
    for (int pulled : who_syncs)
      if (pulled > pushed && pulled < step) return true;
    return false;
  }
  return false;
}

// The states (`state_of` each change) that no later change overtook, of
// one item's changes in step order; `seen(earlier, later)` as above.
template <class Change, class StateOf, class Seen>
auto unovertaken_states(const std::vector<Change>& changes, StateOf state_of, Seen seen) {
  std::vector<decltype(state_of(changes.front()))> out;
  for (std::size_t i = 0; i < changes.size(); ++i) {
    bool overtaken = false;
    for (std::size_t j = i + 1; j < changes.size() && !overtaken; ++j) overtaken = seen(changes[i], changes[j]);
    if (!overtaken) out.push_back(state_of(changes[i]));
  }
  return out;
}

// The cases of "the later change wins whatever the clocks": the first
// computer changes a record, the second pulls it and changes it 20 s later,
// with the first computer's or the second's clock off the cloud's by
// `first_off` and `second_off` seconds; in the last case the first computer
// is the second editor too, its clock put right between its two changes.
struct LaterChangeClockCase {
  const char* name;
  std::int64_t first_off;
  std::int64_t second_off;
  bool first_edits_again;
};
inline constexpr LaterChangeClockCase kLaterChangeClockCases[] = {
    {"first five minutes ahead", 300, 0, false},
    {"first an hour ahead", 3600, 0, false},
    {"second an hour behind", 0, -3600, false},
    {"first put right after an hour ahead", 3600, 0, true},
};

}  // namespace quelby::test
