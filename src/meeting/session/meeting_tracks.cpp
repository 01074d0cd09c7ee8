#include "meeting/session/meeting_tracks.h"

#include <mutex>
#include <optional>
#include <system_error>

#include "core/log.h"
#include "meeting/meeting_state.h"
#include "meeting/session/meeting_track_files.h"

namespace quelby::meeting {

namespace {

constexpr std::string_view kTracksLog = "quelby_lib::meeting::session";

core::Guarded<std::vector<float>>& memory_track(MeetingState& state, TrackChannel channel) {
  return channel == TrackChannel::Mic ? state.meeting_mic_track : state.meeting_system_track;
}

std::optional<MeetingTrackFile>& file_of(MeetingTrackFiles& files, TrackChannel channel) {
  return channel == TrackChannel::Mic ? files.mic : files.system;
}

// The channel's file when it takes the channel (caller holds files.mutex).
MeetingTrackFile* usable_file(MeetingTrackFiles* files, TrackChannel channel) {
  if (!files) return nullptr;
  auto& file = file_of(*files, channel);
  return file && file->usable() ? &*file : nullptr;
}

// The nameless file of a channel whose audio is not kept: made under a
// hidden name and unlinked at once, so only this process reaches it.
core::Result<MeetingTrackFile> nameless_track_file(const std::filesystem::path& folder, std::string_view channel) {
  const auto wav = folder / ("." + std::string(channel) + ".unkept.wav");
  auto made = MeetingTrackFile::create(wav);
  if (!made) return made;
  std::error_code ec;
  std::filesystem::remove(meeting_track_part_path(wav), ec);
  if (ec) {
    made->abandon();
    return core::fail(core::ErrorKind::Io, "cannot unlink " + meeting_track_part_path(wav).string() + ": " + ec.message());
  }
  return made;
}

}  // namespace

void open_meeting_tracks(MeetingState& state, const std::filesystem::path& folder, bool keep) {
  if (keep) return open_meeting_track_files(state, folder);
  auto files = std::make_shared<MeetingTrackFiles>();
  for (auto [channel, slot] : {std::pair{"mic", &files->mic}, std::pair{"system", &files->system}}) {
    auto made = nameless_track_file(folder, channel);
    if (!made) {
      core::log::warn(kTracksLog, "[meeting] the {} track is held in memory: {}", channel, made.error().message);
      continue;
    }
    slot->emplace(std::move(*made));
  }
  state.meeting_track_files.put(std::move(files));
}

void append_meeting_tracks(MeetingState& state, std::span<const float> mic, std::span<const float> system) {
  const std::shared_ptr<MeetingTrackFiles> files = state.meeting_track_files.get();
  struct Before {
    bool on_file = false;
    std::uint64_t samples = 0;
  } before[2];
  if (files) {
    std::lock_guard lock(files->mutex);
    for (TrackChannel c : {TrackChannel::Mic, TrackChannel::System}) {
      if (MeetingTrackFile* file = usable_file(files.get(), c)) before[int(c)] = {true, file->samples()};
    }
  }
  append_meeting_track_files(state, mic, system);
  for (TrackChannel c : {TrackChannel::Mic, TrackChannel::System}) {
    const std::span<const float> samples = c == TrackChannel::Mic ? mic : system;
    if (samples.empty()) continue;
    std::vector<float> taken_before;
    if (files) {
      std::lock_guard lock(files->mutex);
      if (usable_file(files.get(), c)) continue;
      if (before[int(c)].on_file) {
        // The file failed on this window: what it took comes back into
        // memory first, so the channel stays whole.
        const std::uint64_t n = before[int(c)].samples;
        auto back = file_of(*files, c)->read(0, n);
        if (back && back->size() == n) {
          taken_before = std::move(*back);
        } else {
          core::log::warn(kTracksLog, "[meeting] the {} track's file cannot be read back; its first {} samples are silence",
                          c == TrackChannel::Mic ? "mic" : "system", n);
          taken_before.assign(n, 0.0f);
        }
      }
    }
    auto& track = memory_track(state, c);
    std::lock_guard lock(track.mutex);
    if (!taken_before.empty()) track.value = std::move(taken_before);
    track.value.insert(track.value.end(), samples.begin(), samples.end());
  }
}

std::uint64_t meeting_track_length(MeetingState& state, TrackChannel channel) {
  if (const std::shared_ptr<MeetingTrackFiles> files = state.meeting_track_files.get()) {
    std::lock_guard lock(files->mutex);
    if (MeetingTrackFile* file = usable_file(files.get(), channel)) return file->samples();
  }
  auto& track = memory_track(state, channel);
  std::lock_guard lock(track.mutex);
  return track.value.size();
}

std::vector<float> read_meeting_track(MeetingState& state, TrackChannel channel, std::uint64_t from, std::uint64_t to) {
  if (const std::shared_ptr<MeetingTrackFiles> files = state.meeting_track_files.get()) {
    std::lock_guard lock(files->mutex);
    if (MeetingTrackFile* file = usable_file(files.get(), channel)) {
      auto read = file->read(from, to);
      if (read) return std::move(*read);
      core::log::warn(kTracksLog, "[meeting] cannot read back the {} track: {}",
                      channel == TrackChannel::Mic ? "mic" : "system", read.error().message);
      return {};
    }
  }
  auto& track = memory_track(state, channel);
  std::lock_guard lock(track.mutex);
  const std::uint64_t n = track.value.size();
  to = std::min(to, n);
  if (from >= to) return {};
  return {track.value.begin() + std::ptrdiff_t(from), track.value.begin() + std::ptrdiff_t(to)};
}

TrackReader meeting_track_reader(MeetingState& state) {
  return [&state](TrackChannel channel, std::uint64_t from, std::uint64_t to) {
    return read_meeting_track(state, channel, from, to);
  };
}

TakenTracks take_meeting_tracks(MeetingState& state) {
  TakenTracks tracks;
  tracks.files = take_meeting_track_files(state);
  if (!tracks.files) tracks.files = std::make_shared<MeetingTrackFiles>();
  for (TrackChannel c : {TrackChannel::Mic, TrackChannel::System}) {
    auto& cell = memory_track(state, c);
    std::lock_guard lock(cell.mutex);
    (c == TrackChannel::Mic ? tracks.mic : tracks.system).swap(cell.value);
  }
  return tracks;
}

}  // namespace quelby::meeting
