#include "dictation/modes/voice_launch_commands.h"

#include <fmt/format.h>

#include <mutex>
#include <utility>
#include <vector>

#include "core/log.h"
#include "core/text.h"
#include "core/thread.h"
#include "dictation/dictation_state.h"
#include "text/media_control.h"
#include "text/text_state.h"
#include "text/voice_launch.h"
#include "text/voice_launch_lookup.h"

namespace quelby::dictation {
namespace {

constexpr std::string_view kVoiceLaunchCommandsLog = "quelby::dictation::voice_launch";
constexpr std::string_view kLaunchOff = "Voice app launch is off — add an app in Settings → Voice Commands";

std::string trimmed(std::string_view s) { return std::string(core::text::trim(s)); }

std::optional<settings::VoiceLaunchEntry> first_match(const std::vector<std::string_view>& candidates,
                                                      const std::vector<settings::VoiceLaunchEntry>& entries) {
  for (auto candidate : candidates) {
    if (auto entry = text::voice_launch_find_entry(candidate, entries)) return entry;
  }
  return std::nullopt;
}

CommandOutcome launch_app(text::TextState& text_state, const LaunchOptions& s, const llm::VoiceCommand& command) {
  // Checked before anything is listed: with both off nothing may start.
  if (s.allowlist.empty() && !s.any_installed) return command_refused(std::string(kLaunchOff));
  const auto candidates = text::voice_launch_split_candidates(command.value);
  auto entry = first_match(candidates, s.allowlist);
  if (!entry && s.any_installed) entry = first_match(candidates, text_state.apps.list_start_apps(false));
  if (!entry) {
    const std::string name(candidates.empty() ? std::string_view() : candidates.front());
    if (s.any_installed) return command_failed(fmt::format("no installed app matching \"{}\"", name));
    return command_refused(fmt::format("{}\"{}\" is not in the voice launch allowlist", kCommandFailedPrefix, name));
  }
  const text::VoiceLauncher launcher{text_state.programs, text_state.launch_endpoints};
  if (auto st = text::voice_launch_app(launcher, *entry); !st) return command_failed(st.error().message);
  return command_done_or(command, "Launching " + entry->name);
}

// Opens the search page `base` with the value under `key`.
core::Result<std::string> open_search(const text::VoiceLauncher& launcher, const std::string& base,
                                      std::string_view key, std::string_view value) {
  auto url = text::voice_launch_search_url(base, key, value);
  if (!url) return url;
  return text::voice_launch_open_spoken_url(launcher, *url);
}

CommandOutcome media_pause(DictationState& d) {
  text::PausedMedia taken = d.media_pause->take();
  auto media = d.media_pause->shared_media();
  // Runs on a short-lived thread of its own and waits for it.
  text::PausedMedia paused = text::media_pause_sessions(*media);
  bool any = false;
  {
    std::lock_guard lock(d.voice_paused_media.mutex);
    for (auto* record : {&taken, &paused}) {
      if (!record->empty()) d.voice_paused_media.value.push_back(std::move(*record));
    }
    any = !d.voice_paused_media.value.empty();
  }
  return command_done(any ? "Paused playback" : "Nothing is playing");
}

CommandOutcome media_resume(DictationState& d) {
  std::vector<text::PausedMedia> records;
  {
    std::lock_guard lock(d.voice_paused_media.mutex);
    records = std::exchange(d.voice_paused_media.value, {});
  }
  auto media = d.media_pause->shared_media();
  std::size_t total = 0;
  for (auto& record : records) {
    total += record.players();
    // Not waited for: the answer does not depend on the players' replies.
    auto thread = core::try_spawn_with_stack("media-resume", 0, [media, record](std::stop_token) {
      text::media_resume_sessions(*media, record);
    });
    if (thread) {
      core::reap_when_done(std::move(*thread));
    } else {
      core::log::warn(kVoiceLaunchCommandsLog, "[Quelby] media resume not started: {}", thread.error().message);
    }
  }
  if (total > 0) return command_done("Resumed playback");
  const std::size_t resumed = text::media_resume_any(*media);
  return command_done(resumed > 0 ? "Resumed playback" : "Nothing to resume");
}

template <class R>
CommandOutcome done_or_failed(const core::Result<R>& r, const llm::VoiceCommand& command, std::string fallback) {
  if (!r) return command_failed(r.error().message);
  return command_done_or(command, std::move(fallback));
}

}  // namespace

std::optional<CommandOutcome> execute_launch_command(DictationState* d, text::TextState* text_state,
                                                     const LaunchOptions& s, const llm::VoiceCommand& command) {
  const std::string& action = command.action;
  static constexpr std::string_view kActions[] = {"launch_app",     "open_browser", "open_url",         "web_search",
                                                  "youtube_search", "play_youtube", "play_spotify",     "play_apple_music",
                                                  "media_pause",    "media_resume"};
  bool known = false;
  for (auto a : kActions) known = known || action == a;
  if (!known) return std::nullopt;

  if (action == "media_pause" || action == "media_resume") {
    if (!d) return command_failed("media control is not available");
    return action == "media_pause" ? media_pause(*d) : media_resume(*d);
  }
  if (!text_state) return command_failed("opening apps and pages is not available in this build");
  if (action == "launch_app") return launch_app(*text_state, s, command);

  const text::VoiceLauncher launcher{text_state->programs, text_state->launch_endpoints};
  const auto& endpoints = text_state->launch_endpoints;
  const std::string value = trimmed(command.value);
  if (action == "open_browser") {
    return done_or_failed(text::voice_launch_open_spoken_url(launcher, endpoints.google), command, "Opened browser");
  }
  if (action == "open_url") {
    auto opened = text::voice_launch_open_spoken_url(launcher, command.value);
    if (!opened) return command_failed(opened.error().message);
    return command_done_or(command, "Opened " + *opened);
  }
  if (action == "web_search") {
    return done_or_failed(open_search(launcher, endpoints.google + "/search", "q", command.value), command,
                          "Searching web for " + value);
  }
  if (action == "youtube_search") {
    return done_or_failed(open_search(launcher, endpoints.youtube + "/results", "search_query", command.value),
                          command, "Searching YouTube for " + value);
  }
  if (action == "play_youtube") {
    auto played = text::voice_launch_youtube_play(launcher, command.value);
    if (!played) return command_failed(played.error().message);
    return command_done(std::move(*played));
  }
  if (action == "play_spotify") {
    return done_or_failed(
        text::voice_launch_spotify(launcher, command.value, s.spotify_client_id, s.spotify_client_secret), command,
        "Opening Spotify for " + value);
  }
  return done_or_failed(text::voice_launch_apple_music(launcher, command.value), command,
                        "Opening Apple Music for " + value);
}

}  // namespace quelby::dictation
