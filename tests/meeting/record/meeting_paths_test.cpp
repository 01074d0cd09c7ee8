/*
 * Checks how meeting ids become folders and how speaker labels become the names people see. An id
 * is joined to the meetings root only if it is a single plain path component, and the root itself
 * is read from the environment once, when a store is made. Speaker names come from the map first
 * and from the label's number otherwise. Collecting the names of confirmed merges builds on those
 * displayed names, matching them back to the labels of system-channel segments.
 */
#include "meeting/record/meeting_paths.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "meeting/meeting_state.h"
#include "meeting/record/meeting_history.h"
#include "support/test_support.h"

namespace quelby::meeting {
namespace {

TEST(MeetingPaths, MeetingFolderPathTakesOneSafeComponent) {
  std::filesystem::path root = "/data/quelby/meetings";
  auto ok = meeting_folder_path_in(root, "01J8Z3Q4W5E6R7T8Y9U0I1O2P3");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, root / "01J8Z3Q4W5E6R7T8Y9U0I1O2P3");
  // The last entry needs its explicit length: built from a plain literal, the view would end at
  // the null byte and hold just "a", an acceptable name.
  const std::string_view bads[] = {"", ".", "..", "../secrets", "a/b", "a\\b", "/etc", ".hidden", std::string_view("a\0b", 3)};
  for (std::string_view bad : bads) {
    auto r = meeting_folder_path_in(root, bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().kind, core::ErrorKind::Invalid);
  }
}

TEST(MeetingPaths, MeetingsRootUnderRoamingData) {
  test::TempDir tmp;
  ::setenv("XDG_CONFIG_HOME", tmp.path().c_str(), 1);
  EXPECT_EQ(meetings_root_from_environment(), tmp.path() / "quelby" / "meetings");
  const MeetingStore store = meeting_store_from_environment();
  auto folder = store.folder("01J8Z3Q4W5E6R7T8Y9U0I1O2P3");
  ASSERT_TRUE(folder);
  EXPECT_EQ(*folder, tmp.path() / "quelby" / "meetings" / "01J8Z3Q4W5E6R7T8Y9U0I1O2P3");
  // The store keeps the folder it was made with: a later change of the
  // environment moves nothing.
  test::TempDir later;
  ::setenv("XDG_CONFIG_HOME", later.path().c_str(), 1);
  EXPECT_EQ(store.root(), tmp.path() / "quelby" / "meetings");
  // A state built from the store keeps that store's root too, instead of reading the changed
  // environment.
  EXPECT_EQ(MeetingState(store).store->root(), tmp.path() / "quelby" / "meetings");
}

// The default label is the number plus one. The number must fit 32 bits but the sum may not:
// 4294967295 has to show as 4294967296, where a 32-bit addition would wrap to 0. A leading plus is
// accepted, a minus is not, and a label that does not parse is returned unchanged.
TEST(MeetingPaths, SpeakerDisplayName) {
  // Names in the map are trimmed before use, and one that is blank after trimming counts as
  // missing.
  SpeakerMap map{{"speaker_1", "  Alice "}, {"speaker_2", "   "}};
  struct Case {
    std::string id, name;
  };
  const Case cases[] = {
      {"speaker_1", "Alice"},        {"speaker_2", "Speaker 3"},  // blank entry: default label
      {"speaker_0", "Speaker 1"},    {"SPEAKER 4", "Speaker 5"},  {"speaker_+7", "Speaker 8"},
      {"speaker_4294967295", "Speaker 4294967296"},
      {"speaker_4294967296", "speaker_4294967296"},  // past 32 bits
      {"speaker_", "speaker_"},      {"speaker_-1", "speaker_-1"}, {"speaker_1a", "speaker_1a"},
      {"speaker_+", "speaker_+"},    {"Bob", "Bob"},               {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(meeting_speaker_display_name(c.id, map), c.name) << c.id;
}

TEST(MeetingPaths, CollectSpeakerNames) {
  const std::vector<TranscriptSegment> segments = {
      {.speaker = "speaker_0", .channel = "mic"},     // "Speaker 1", but the microphone channel never counts
      {.speaker = "speaker_3", .channel = "system"},  // shown as "Dana" through the map
      {.speaker = "speaker_1", .channel = "system"},  // "Speaker 2"
      {.speaker = "speaker_5", .channel = "system"},  // also "Dana": the earlier segment wins
  };
  const SpeakerMap map{{"speaker_3", "Dana"}, {"speaker_5", "Dana"}};
  const std::vector<ConfirmedSpeakerMerge> merges = {
      {"Speaker 2", "Dana"},
      {"X", "Speaker 1"},  // only a mic segment shows it: nothing
      {"Dana", "Speaker 2"},
      {"Y", "nobody"},
  };
  // Each merge's second name is looked up among the displayed names, and its first name is paired
  // with the label found. "Dana" is first shown by speaker_3, so "Speaker 2" gets speaker_3;
  // "Speaker 2" is shown by speaker_1, so "Dana" gets speaker_1. Results keep the order of the
  // merges.
  auto got = meeting_collect_speaker_names(merges, segments, map);
  const std::vector<std::pair<std::string, std::string>> expected = {{"Speaker 2", "speaker_3"},
                                                                     {"Dana", "speaker_1"}};
  EXPECT_EQ(got, expected);
  EXPECT_TRUE(meeting_collect_speaker_names({}, segments, map).empty());
  EXPECT_TRUE(meeting_collect_speaker_names(merges, {}, map).empty());
}

TEST(MeetingPaths, SpeakerPairsUpsertReplacesTheLabelsName) {
  SpeakerPairs pairs = {{"speaker_0", "A"}};
  speaker_pairs_upsert(pairs, "speaker_1", "B");
  // An existing label keeps its place and only its name changes; a new label goes to the end.
  speaker_pairs_upsert(pairs, "speaker_0", "C");
  EXPECT_EQ(pairs, (SpeakerPairs{{"speaker_0", "C"}, {"speaker_1", "B"}}));
}

}  // namespace
}  // namespace quelby::meeting
