#include "app/shared_helpers.h"

#include <array>
#include <cmath>

#include "app/app_state.h"
#include "core/fs.h"
#include "core/ids.h"
#include "meeting/meeting_paths.h"

namespace quelby::app {

bool is_builtin_style_name(std::string_view name) {
  static constexpr std::array<std::string_view, 6> kBuiltin = {"smart",     "casual",    "literal",
                                                               "assistant", "technical", "professional"};
  for (auto b : kBuiltin) {
    if (name == b) return true;
  }
  return false;
}

float samples_std_dev(std::span<const float> samples) {
  if (samples.empty()) return 0.0f;
  // Deviations are taken from the first sample (the spread does not change
  // with a shift): a constant signal then sums exact zeros and answers 0,
  // where a plain float mean can miss the constant by one unit in the last
  // place and report a spread that is not there.
  const float shift = samples.front();
  const float count = static_cast<float>(samples.size());
  float sum = 0.0f;
  for (float s : samples) sum += s - shift;
  const float mean = sum / count;
  float squares = 0.0f;
  for (float s : samples) {
    float d = (s - shift) - mean;
    squares += d * d;
  }
  return std::sqrt(squares / count);
}

core::Result<std::filesystem::path> meeting_folder_path_in(const std::filesystem::path& meetings_root,
                                                           std::string_view meeting_id) {
  if (!core::is_safe_id(meeting_id)) {
    return core::fail(core::ErrorKind::Invalid, "invalid meeting id");
  }
  return core::join_id(meetings_root, meeting_id);
}

core::Result<std::filesystem::path> meeting_folder_path(std::string_view meeting_id) {
  auto root = meeting::meetings_root_dir();
  if (!root) return core::fail(root.error());
  return meeting_folder_path_in(*root, meeting_id);
}

std::vector<std::pair<std::string, std::string>> meeting_collect_speaker_names(
    std::span<const meeting::ConfirmedSpeakerMerge> merges, std::span<const meeting::TranscriptSegment> segments,
    const meeting::SpeakerMap& speaker_map) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& merge : merges) {
    for (const auto& seg : segments) {
      if (seg.channel == "mic") continue;
      if (meeting::meeting_speaker_display_name(seg.speaker, speaker_map) == merge.to) {
        out.emplace_back(merge.from, seg.speaker);
        break;
      }
    }
  }
  return out;
}

void google_calendar_set_client_credentials(calendar::CalendarSyncState& state, std::string_view client_id,
                                            std::string_view client_secret) {
  state.set_client_id(std::string(client_id));
  state.set_client_secret(std::string(client_secret));
}

void app_exit_cleanup(AppState& state) {
  {
    // Dropped inside the lock: when this was the last holder, the server
    // process is ended and reaped here.
    std::lock_guard lock(state.cuda_server.mutex);
    state.cuda_server.value.reset();
  }
  std::shared_ptr<dictation::CorrectionWatchHandle> watch;
  {
    std::lock_guard lock(state.correction_watch.mutex);
    watch = std::exchange(state.correction_watch.value, nullptr);
    if (watch) watch->request_stop();
  }
}

void on_app_exit(host::AppHandle& app, const host::RunEvent& event) {
  if (event.kind != host::RunEventKind::Exit) return;
  auto state = app.state<AppState>();
  if (!state) return;
  app_exit_cleanup(*state);
}

}  // namespace quelby::app
