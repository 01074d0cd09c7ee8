#pragma once
// A meeting channel written while the meeting records, so a crash or a power
// cut keeps it: "<channel>.wav.part" beside the channel's WAV, private to the
// user from its creation, its header's sizes left open (the largest values,
// so a reader takes whatever whole samples are there), samples appended as
// they are committed: the first ones forced to disk at once, then often
// enough that never more than `sync_every_samples` are written but unsynced.
// finish() writes the true sizes and renames it to the WAV; after a crash,
// repair_meeting_wav() does the same from the bytes on disk.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>

#include "core/result.h"

namespace quelby::meeting {

struct MeetingTrackFileOptions {
  // Ten seconds at 16 kHz: the most a power cut may take of what was
  // written (a single append longer than this is forced as it is written).
  std::uint64_t sync_every_samples = 160000;
  // After each forced sync, with the samples now on disk (unset: nothing).
  std::function<void(std::uint64_t)> synced;
};

// "<wav>.part".
std::filesystem::path meeting_track_part_path(const std::filesystem::path& wav);

class MeetingTrackFile {
public:
  // Creates the .part file of `wav` (replacing one) with its header, synced
  // with its folder; the folder must exist.
  static core::Result<MeetingTrackFile> create(const std::filesystem::path& wav, MeetingTrackFileOptions options = {});

  MeetingTrackFile(MeetingTrackFile&&) noexcept;
  MeetingTrackFile& operator=(MeetingTrackFile&&) noexcept;
  // Closes the file and leaves it where it is (for the repair).
  ~MeetingTrackFile();

  // Each sample as meeting_wav_sample writes it. After a failure the file
  // takes nothing more (the failure is answered again).
  core::Status append(std::span<const float> samples);
  // The header's sizes, synced, renamed over the WAV, the folder synced.
  // Nothing can be appended afterwards.
  core::Status finish();
  // Closes and removes the .part file.
  void abandon();

  // Samples appended so far.
  std::uint64_t samples() const;
  // No append or finish has failed, and the file is still open.
  bool usable() const;
  const std::filesystem::path& wav_path() const;

private:
  struct State;
  explicit MeetingTrackFile(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// A WAV file whose header may not match its samples (one cut by a crash):
// a trailing part frame is cut off, the header's sizes are set from the
// bytes on disk, and the file is synced. The whole frames it holds, or the
// reading's error for a file that is no WAV with a header.
core::Result<std::uint64_t> repair_meeting_wav(const std::filesystem::path& path);

}  // namespace quelby::meeting
