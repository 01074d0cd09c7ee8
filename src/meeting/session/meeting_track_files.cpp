#include "meeting/session/meeting_track_files.h"

#include <fmt/format.h>

#include "core/log.h"
#include "meeting/meeting_state.h"
#include "meeting/record/meeting_audio_files.h"

namespace quelby::meeting {

namespace {

constexpr std::string_view kTrackFilesLog = "quelby_lib::meeting::session";
constexpr std::string_view kStopLog = "quelby_lib::meeting::stop";

void append_one(std::optional<MeetingTrackFile>& file, std::span<const float> samples) {
  if (!file || !file->usable() || samples.empty()) return;
  if (auto appended = file->append(samples); !appended) {
    core::log::warn(kTrackFilesLog, "[meeting] {} is no longer written while recording: {}",
                    file->wav_path().filename().string(), appended.error().message);
  }
}

}  // namespace

void open_meeting_track_files(MeetingState& state, const std::filesystem::path& folder,
                              const MeetingTrackFileOptions& options) {
  auto files = std::make_shared<MeetingTrackFiles>();
  for (auto [name, slot] : {std::pair{"mic.wav", &files->mic}, std::pair{"system.wav", &files->system}}) {
    auto made = MeetingTrackFile::create(folder / name, options);
    if (!made) {
      core::log::warn(kTrackFilesLog, "[meeting] {} is kept in memory only until the stop: {}", name,
                      made.error().message);
      continue;
    }
    slot->emplace(std::move(*made));
  }
  state.meeting_track_files.put(std::move(files));
}

void append_meeting_track_files(MeetingState& state, std::span<const float> mic, std::span<const float> system) {
  const std::shared_ptr<MeetingTrackFiles> files = state.meeting_track_files.get();
  if (!files) return;
  std::lock_guard lock(files->mutex);
  append_one(files->mic, mic);
  append_one(files->system, system);
}

std::shared_ptr<MeetingTrackFiles> take_meeting_track_files(MeetingState& state) {
  return state.meeting_track_files.take();
}

void abandon_meeting_track_files(MeetingTrackFiles& files) {
  std::lock_guard lock(files.mutex);
  for (auto* file : {&files.mic, &files.system}) {
    if (*file) (*file)->abandon();
  }
}

core::Status keep_meeting_track(MeetingTrackFiles& files, TrackChannel channel, const std::filesystem::path& wav,
                                std::span<const float> samples) {
  std::lock_guard lock(files.mutex);
  std::optional<MeetingTrackFile>& recorded = channel == TrackChannel::Mic ? files.mic : files.system;
  if (samples.empty()) {
    if (recorded) recorded->abandon();
    return core::ok();
  }
  if (recorded && recorded->usable() && recorded->samples() == samples.size()) {
    auto finished = recorded->finish();
    if (finished) return core::ok();
    core::log::warn(kStopLog, "[meeting-stop] {} written while recording could not be closed: {}; writing it again",
                    wav.filename().string(), finished.error().message);
  } else if (recorded && recorded->usable()) {
    core::log::warn(kStopLog, "[meeting-stop] {} written while recording holds {} of {} samples; writing it again",
                    wav.filename().string(), recorded->samples(), samples.size());
  }
  if (recorded) recorded->abandon();
  if (auto written = write_meeting_wav(wav, samples); !written) {
    return core::fail(core::ErrorKind::Io, fmt::format("Failed to write {}: {}", wav.string(), written.error().message));
  }
  return core::ok();
}

}  // namespace quelby::meeting
