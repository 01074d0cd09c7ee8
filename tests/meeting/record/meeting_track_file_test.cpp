/*
 * Checks the file a meeting track is recorded into, from its first sample to its final name or its
 * loss. Samples are appended to a part file beside the target, which is forced to disk at bounded
 * intervals and takes the target's name only on finish. If the recording dies first, the part file
 * can still be read, and a repair cuts it to whole samples and sets the header's lengths right.
 * The signal is generated from sample positions, so that pieces, whole files and cut files can be
 * compared sample by sample.
 */
#include "meeting/record/meeting_track_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <vector>

#include "meeting/record/meeting_audio_files.h"
#include "support/test_support.h"

namespace quelby::meeting {
namespace {

namespace fs = std::filesystem;

// A sample depends only on from + i, so pieces that each start at the running total join into the
// same signal as one long call. The values run from -1500/1600 to 1499/1600 and so stay within
// full scale.
std::vector<float> ramp(std::size_t n, std::size_t from = 0) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = float(int((from + i) % 3000) - 1500) / 1600.0f;
  return v;
}

// Copies the bytes because the offset need not be aligned for a 32-bit read. The value is taken in
// the host's byte order, and the caller must know that four bytes exist at that offset.
std::uint32_t le32_at(const std::string& bytes, std::size_t at) {
  std::uint32_t v = 0;
  std::memcpy(&v, bytes.data() + at, 4);
  return v;
}

TEST(MeetingTrackFile, PiecesAppendedThenFinishedAreTheWavWrittenWholePrivateFromTheStart) {
  test::TempDir tmp;
  const fs::path wav = tmp / "mic.wav";
  // The empty callback is deliberate input: appends that cross the sync interval must work with
  // nobody listening.
  auto file = MeetingTrackFile::create(wav, {.sync_every_samples = 1000, .synced = {}});
  ASSERT_TRUE(file) << file.error().message;
  const fs::path part = meeting_track_part_path(wav);
  EXPECT_EQ(part, tmp / "mic.wav.part");
  struct stat st {};
  ASSERT_EQ(::stat(part.c_str(), &st), 0);
  // The mask keeps the permission bits and drops the file type. The mode is checked before any
  // sample is written, so the audio is at no time readable by others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(wav));

  std::vector<float> all;
  // The sizes cover an empty piece, 1 + 999 samples that fill the interval of 1000 exactly, and
  // one piece that spans many intervals.
  for (std::size_t n : {0u, 1u, 999u, 56000u, 3u, 7000u}) {
    const auto piece = ramp(n, all.size());
    ASSERT_TRUE(file->append(piece));
    all.insert(all.end(), piece.begin(), piece.end());
  }
  EXPECT_EQ(file->samples(), all.size());
  // Readable while it is written: every sample appended so far.
  auto so_far = read_meeting_wav_16k(part);
  ASSERT_TRUE(so_far) << so_far.error().message;
  EXPECT_EQ(so_far->size(), all.size());

  ASSERT_TRUE(file->finish());
  EXPECT_FALSE(fs::exists(part));
  // After finish the object takes no more samples, so nothing can change the file under its final
  // name.
  EXPECT_FALSE(file->append(ramp(10)));
  const fs::path whole = tmp / "whole.wav";
  ASSERT_TRUE(write_meeting_wav(whole, all));
  // Compares the header as well as the samples, so however the pieces came, they must leave no
  // trace in the file.
  EXPECT_EQ(test::read_file(wav), test::read_file(whole));
  ASSERT_EQ(::stat(wav.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// What a power cut may take: the samples written since the last forced
// sync. The first piece is forced as soon as it is written, and no sync
// ever has to carry more than the interval, however the pieces come.
TEST(MeetingTrackFile, TheFirstPieceIsForcedAtOnceAndNeverMoreThanTheIntervalWaitsUnsynced) {
  constexpr std::uint64_t kInterval = 160000;  // ten seconds
  struct Case {
    const char* name;
    std::vector<std::size_t> pieces;
  };
  // In the first case the sync at 56000 is followed by windows that bring the unsynced count to
  // 112000 and then 168000, so another sync has to fall in between. In the third, 10 + 159999
  // samples pass the interval by 9, so waiting for the end of the piece would be too late.
  const std::vector<Case> cases = {
      {"3.5 s windows", std::vector<std::size_t>(12, 56000)},
      {"a short first window, then a long one", {800, 150000, 56000, 56000}},
      {"a tiny piece before one that fills the interval", {56000, 10, 159999, 3, 160000, 1}},
      {"pieces of one sample", std::vector<std::size_t>(40, 1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir tmp;
    // Declared before the file, because the callback refers to it and must not outlive it.
    std::vector<std::uint64_t> syncs;  // samples on disk at each sync
    auto file = MeetingTrackFile::create(
        tmp / "mic.wav", {.sync_every_samples = kInterval, .synced = [&](std::uint64_t n) { syncs.push_back(n); }});
    ASSERT_TRUE(file);
    std::uint64_t written = 0;
    for (std::size_t n : c.pieces) {
      ASSERT_TRUE(file->append(ramp(n, written)));
      written += n;
      ASSERT_FALSE(syncs.empty()) << "nothing forced after " << written << " samples";
      // True only after the first append, since no piece in the cases is empty.
      if (written == c.pieces.front()) {
        EXPECT_EQ(syncs.back(), written) << "the first piece waits";
      }
      // The subtraction is unsigned: a sync reported beyond what was written would wrap to a huge
      // number and fail here too.
      EXPECT_LE(written - syncs.back(), kInterval);
      // Each sync carries what was written since the one before it.
      for (std::size_t i = 1; i < syncs.size(); ++i) ASSERT_LE(syncs[i] - syncs[i - 1], kInterval) << "sync " << i;
    }
  }
}

TEST(MeetingTrackFile, AFileCutByACrashReadsAndRepairsToItsLastWholeSample) {
  test::TempDir tmp;
  const fs::path wav = tmp / "system.wav";
  const auto samples = ramp(4001);
  {
    auto file = MeetingTrackFile::create(wav);
    ASSERT_TRUE(file);
    ASSERT_TRUE(file->append(samples));
    // Dropped without finish(), as a killed process leaves it.
  }
  const fs::path part = meeting_track_part_path(wav);
  const std::string full = test::read_file(part);
  ASSERT_EQ(full.size(), kMeetingWavHeaderBytes + 2 * samples.size());
  // Cut anywhere: after the header, inside a sample, at the end.
  for (std::size_t cut : {kMeetingWavHeaderBytes, kMeetingWavHeaderBytes + 1, kMeetingWavHeaderBytes + 2001,
                          kMeetingWavHeaderBytes + 6000, full.size()}) {
    SCOPED_TRACE(cut);
    const fs::path cut_file = tmp / "cut.wav";
    test::write_file(cut_file, full.substr(0, cut));
    // Integer division drops a half-written sample: a cut 2001 bytes past the header leaves 1000
    // samples and one odd byte.
    const std::size_t whole = (cut - kMeetingWavHeaderBytes) / 2;
    auto before = read_meeting_wav_16k(cut_file);
    ASSERT_TRUE(before) << before.error().message;
    // The reader has to cope with the cut file before any repair, so it must go by the bytes
    // present and ignore the odd one.
    EXPECT_EQ(before->size(), whole);

    auto repaired = repair_meeting_wav(cut_file);
    ASSERT_TRUE(repaired) << repaired.error().message;
    EXPECT_EQ(*repaired, whole);
    const std::string bytes = test::read_file(cut_file);
    ASSERT_EQ(bytes.size(), kMeetingWavHeaderBytes + 2 * whole);
    // The RIFF length counts everything after its own field, 36 header bytes plus the data; the
    // field at 40 counts the data alone. For 1000 samples they are 2036 and 2000.
    EXPECT_EQ(le32_at(bytes, 4), 36 + 2 * whole);
    EXPECT_EQ(le32_at(bytes, 40), 2 * whole);
    // There are 16 samples to a millisecond, rounded down: 1000 samples give 62 ms.
    EXPECT_EQ(wav_duration_ms(cut_file), whole / 16);
    auto after = read_meeting_wav_16k(cut_file);
    ASSERT_TRUE(after);
    ASSERT_EQ(after->size(), whole);
    // Exact equality holds because the expected value goes through the same 16-bit rounding as the
    // file, and dividing by 32768 loses nothing in a float.
    for (std::size_t i = 0; i < whole; ++i) ASSERT_EQ((*after)[i], float(meeting_wav_sample(samples[i])) / 32768.0f) << i;
    // Once right, a second repair changes nothing.
    ASSERT_TRUE(repair_meeting_wav(cut_file));
    EXPECT_EQ(test::read_file(cut_file), bytes);
  }
}

TEST(MeetingTrackFile, WhatIsNoWavIsNotRepairedAndAnAbandonedFileIsGone) {
  test::TempDir tmp;
  // Nothing at all, a header that stops after its first tag, and 60 bytes that are long enough for
  // a header but are not one. Each file must be left as it was.
  for (const std::string& content : {std::string(), std::string("RIFF"), std::string(60, 'x')}) {
    test::write_file(tmp / "bad.wav", content);
    auto repaired = repair_meeting_wav(tmp / "bad.wav");
    ASSERT_FALSE(repaired);
    EXPECT_EQ(repaired.error().message, "Failed to open WAV: " + (tmp / "bad.wav").string());
    EXPECT_EQ(test::read_file(tmp / "bad.wav"), content);
  }
  EXPECT_FALSE(repair_meeting_wav(tmp / "missing.wav"));

  auto file = MeetingTrackFile::create(tmp / "mic.wav");
  ASSERT_TRUE(file);
  ASSERT_TRUE(file->append(ramp(100)));
  file->abandon();
  EXPECT_FALSE(fs::exists(tmp / "mic.wav.part"));
  EXPECT_FALSE(fs::exists(tmp / "mic.wav"));
  // Abandoning removes the part file and leaves the object unusable, with no file under the final
  // name.
  EXPECT_FALSE(file->usable());
  EXPECT_FALSE(MeetingTrackFile::create(tmp / "no-folder" / "mic.wav"));
}

}  // namespace
}  // namespace quelby::meeting
