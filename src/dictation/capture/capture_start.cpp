#include "dictation/capture/capture_start.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <utility>

#include "account/cloud_secret.h"
#include "audio/audio_state.h"
#include "audio/capture.h"
#include "commands/events.h"
#include "core/environment.h"
#include "core/ids.h"
#include "core/log.h"
#include "core/log_safety.h"
#include "core/text.h"
#include "core/thread.h"
#include "dictation/capture/auto_stop_config.h"
#include "dictation/capture/cloud_streaming.h"
#include "dictation/capture/media_auto_pause.h"
#include "dictation/capture/target_app.h"
#include "dictation/capture/transcription.h"
#include "dictation/capture_session.h"
#include "dictation/dictation_services.h"
#include "dictation/overlay/capture_pill.h"
#include "dictation/overlay/overlay.h"
#include "dictation/overlay/overlay_meeting.h"
#include "host/shell.h"
#include "input/app_classifier.h"
#include "input/input_state.h"
#include "settings/current_settings.h"
#include "settings/settings_state.h"
#include "text/surrounding_field.h"

namespace quelby::dictation {
namespace {
constexpr std::string_view kCaptureStartLog = "quelby::dictation::capture";

// Until the dictation session is wired: the transcript is the result.
void transcript_only_session(const host::AppHandle& app, settings::AppSettings settings) {
  auto result = transcribe_recording(app, dictation_options_from_settings(settings), true);
  if (!result) return;
  const auto counts = core::count_chars_and_words(result->result.text);
  core::log::info(kCaptureStartLog, "[Quelby] Transcript ready (chars={}, words={})", counts.chars, counts.words);
  commands::emit_string(app, "transcription-done", result->result.text);
  pill_schedule_reset(app, 0);
}

void spawn_session_thread(const host::AppHandle& app, settings::AppSettings settings) {
  auto services = dictation_services(app);
  auto body = services->dictation_session ? services->dictation_session : transcript_only_session;
  auto thread = core::try_spawn_with_stack(
      "dictation-session", 0,
      [app, settings = std::move(settings), body = std::move(body)](std::stop_token) mutable {
        body(app, std::move(settings));
      });
  if (thread) {
    core::reap_when_done(std::move(*thread));
    return;
  }
  // Without its session the capture would never end: drop it.
  core::log::error(kCaptureStartLog, "[Quelby] dictation session not started: {}", thread.error().message);
  force_stop(app);
  commands::emit_string(app, "transcription-error", "Could not start the dictation session");
}

std::string trim_copy(std::string_view s) { return std::string(core::text::trim(s)); }
}  // namespace

void stop_recorder(const host::AppHandle& app) {
  auto audio = app.state<audio::AudioState>();
  if (!audio) return;
  if (auto d = app.state<DictationState>()) return d->capture->stop(audio->capture);
  audio->capture.recording->exchange(false);
}

void discard_recorder_samples(const host::AppHandle& app) {
  if (auto audio = app.state<audio::AudioState>()) (void)audio::recorder_take_samples_16k(audio->capture);
}

void force_stop(const host::AppHandle& app) {
  stop_recorder(app);
  discard_recorder_samples(app);
  release_capture(app);
  // The resume blocks until it ran: not on the hotkey thread.
  if (auto t = core::try_spawn_with_stack("media-release", 0, [app](std::stop_token) { media_auto_pause_release(app); })) {
    core::reap_when_done(std::move(*t));
  }
  (void)app.emit("recording-state", "false");
  (void)app.emit("transcribing", "false");
  hide_overlay(app);
}

bool force_batch_env() {
  for (const char* name : {"QUELBY_FORCE_BATCH", "QUELBY_ASSEMBLYAI_FORCE_BATCH"}) {
    const char* v = core::env_value(name);
    if (!v) continue;
    const std::string_view value(v);
    if (value == "1" || core::text::ascii_iequals(value, "true")) return true;
  }
  return false;
}

void capture_focused_app_before_recording(const host::AppHandle& app) {
  if (auto d = app.state<DictationState>()) remember_focused_app(*d, app.state<input::InputState>().get());
  surrounding_field_snapshot_kickoff(app);
}

void remember_focused_app(DictationState& d, const input::InputState* input) {
  d.pre_recording_app.set(std::nullopt);
  d.focus_target.set(std::nullopt);
  if (auto name = focused_app_name(input); name && !input::is_self_app_identity(*name)) {
    core::log::info(kCaptureStartLog, "[Quelby] Pre-recording focused app: {}", *name);
    d.pre_recording_app.set(*name);
    auto target = focused_target(input);
    if (!target || target->app_name != name) target = FocusTarget{std::nullopt, std::nullopt, *name};
    d.focus_target.set(std::move(target));
  }
}

void surrounding_field_snapshot_kickoff(const host::AppHandle& app) {
  auto d = app.state<DictationState>();
  if (!d) return;
  const settings::AppSettings settings = settings::current_settings(app);
  std::shared_ptr<SnapshotWorker> dropped;  // released after the lock; it never waits
  {
    std::lock_guard lock(d->surrounding_snapshot.mutex);
    auto& stash = d->surrounding_snapshot.value;
    if (!settings.surrounding_field_enabled) {
      dropped = std::move(stash.pending);
      stash = SnapshotStash{};
      core::log::info(kCaptureStartLog, "snapshot kickoff skipped: surrounding_field_enabled is OFF");
      return;
    }
    if (stash.kind == SnapshotStash::Kind::Pending) {
      core::log::info(kCaptureStartLog, "snapshot kickoff: reusing in-flight Pending worker from prior call");
      return;
    }
    stash = SnapshotStash{};
  }
  const std::uint32_t budget = settings.surrounding_field_max_chars == 0 ? 1 : settings.surrounding_field_max_chars;
  std::optional<std::string> app_name = focused_app_name(app.state<input::InputState>().get());
  if (app_name && input::is_self_app_identity(*app_name)) app_name = d->pre_recording_app.get();
  if (app_name) {
    auto input = app.state<input::InputState>();
    const bool meeting_app = input && input->app_context && input->app_context->is_meeting_app(*app_name);
    if (meeting_app || input::is_self_app_identity(*app_name)) {
      core::log::info(kCaptureStartLog, "snapshot kickoff skipped: focused app is Quelby itself or a meeting app ({})",
                      *app_name);
      return;
    }
  }
  const auto target = d->focus_target.get();
  const std::optional<std::uint64_t> platform_id = target ? target->platform_id : std::nullopt;
  core::log::info(kCaptureStartLog,
                  "spawning surrounding-field snapshot worker (helper will probe focused field via UIA/AT-SPI/AX) "
                  "app={} budget={} target={}",
                  app_name.value_or("none"), budget, platform_id ? std::to_string(*platform_id) : "none");
  auto services = dictation_services(app);
  SnapshotWorker::Body body;
  if (services->surrounding_field_snapshot) {
    body = [f = services->surrounding_field_snapshot, app_name, budget, platform_id] {
      return f(app_name, budget, platform_id);
    };
  } else {
    body = [budget, platform_id] {
      std::optional<std::uint32_t> pid;
      if (platform_id && *platform_id <= std::numeric_limits<std::uint32_t>::max()) {
        pid = static_cast<std::uint32_t>(*platform_id);
      }
      return text::surrounding_field_snapshot(pid, budget);
    };
  }
  auto worker = SnapshotWorker::spawn(std::move(body));
  std::lock_guard lock(d->surrounding_snapshot.mutex);
  auto& stash = d->surrounding_snapshot.value;
  dropped = std::move(stash.pending);  // a worker that became Pending meanwhile is left to finish
  stash = SnapshotStash{SnapshotStash::Kind::Pending, std::move(worker), std::nullopt};
}

std::optional<std::string> surrounding_field_snapshot_resolve(const host::AppHandle& app) {
  auto d = app.state<DictationState>();
  if (!d) return std::nullopt;
  return surrounding_field_snapshot_resolve(*d, dictation_services(app)->snapshot_wait);
}

std::optional<std::string> surrounding_field_snapshot_resolve(DictationState& d, std::chrono::milliseconds wait) {
  std::lock_guard lock(d.surrounding_snapshot.mutex);
  auto& stash = d.surrounding_snapshot.value;
  switch (stash.kind) {
    case SnapshotStash::Kind::Pending: {
      auto worker = std::move(stash.pending);
      // Bounded: a helper that hangs counts as no text and finishes on its own.
      std::optional<std::string> text = worker->wait(wait);
      core::log::info(kCaptureStartLog, "session resolve: joined Pending worker (text={}, chars={})", text.has_value(),
                      text ? core::text::char_count_lossy(*text) : 0);
      stash = SnapshotStash{SnapshotStash::Kind::Resolved, nullptr, text};
      return text;
    }
    case SnapshotStash::Kind::Resolved:
      core::log::info(kCaptureStartLog,
                      "session resolve: re-using cached Resolved value (this is the 2nd+ consumer in the same session)");
      return stash.resolved;
    case SnapshotStash::Kind::Empty:
      core::log::info(kCaptureStartLog,
                      "session resolve: stash Empty (snapshot was never kicked off — feature OFF, meeting/Quelby "
                      "focus, or kickoff path missed)");
      return std::nullopt;
  }
  return std::nullopt;
}

void start_dictation_streaming(const host::AppHandle& app, const DictationOptions& options) {
  if (options.transcription.stt_backend != "cloud" || !options.cloud.cloud_stt_enabled) return;
  if (force_batch_env()) {
    core::log::info(kCaptureStartLog, "force-batch env set — skipping cloud streaming path");
    return;
  }
  auto services = dictation_services(app);
  std::optional<std::string> token;
  if (services->cloud_secret_get) {
    token = services->cloud_secret_get(options.cloud.cloud_user_email);
  } else if (auto secrets = app.state<account::CloudSecretStore>()) {
    token = secrets->get(options.cloud.cloud_user_email);
  }
  if (!token || token->empty()) return;
  auto d = app.state<DictationState>();
  if (!d) return;
  CloudStreamingRequest request;
  request.token = std::move(*token);
  if (!options.cloud.language.empty()) request.language = options.cloud.language;
  for (const auto& entry : options.text.prompt.custom_dictionary) request.key_terms.push_back(entry.to);
  for (const auto& word : options.text.prompt.user_vocabulary) request.key_terms.push_back(word);
  if (options.record.telemetry && d->capture->mode() == CaptureMode::Dictation) {
    request.session_id = d->dictation_session_id.get();
  }
  auto handle = start_cloud_streaming_session(cloud_streaming_inputs(app), std::move(request));
  if (!handle) {
    core::log::warn(kCaptureStartLog, "cloud streaming not started: {}", core::redact_for_log(handle.error().message));
    return;
  }
  std::shared_ptr<StreamingHandle> previous;
  {
    std::lock_guard lock(d->streaming_session.mutex);
    previous = std::exchange(d->streaming_session.value, std::move(*handle));
  }
  if (previous) core::log::warn(kCaptureStartLog, "previous streaming handle was not consumed; dropping it");
  core::log::info(kCaptureStartLog, "cloud streaming session spawned for current recording");
}

std::shared_ptr<audio::AudioState> open_capture_microphone(const host::AppHandle& app,
                                                           const MicrophoneOptions& microphone,
                                                           std::string_view pill_mode,
                                                           const audio::AutoStopConfig& auto_stop,
                                                           std::string_view failure_log) {
  pill_reset_at_start(app);
  show_overlay(app, false);
  auto audio = app.state<audio::AudioState>();
  if (!audio) {
    release_capture(app);
    return nullptr;
  }
  leave_auto_stop_request(audio->capture, auto_stop);
  if (auto opened = audio::audio_capture_start(*audio, microphone.device); !opened) {
    const std::string& error = opened.error().message;
    core::log::info(kCaptureStartLog, "[Quelby] {}: {}", failure_log, core::redact_for_log(error));
    commands::emit_string(app, "transcription-error", fmt::format("Mic error: {}", error));
    pill_set(app, "error", pill_mode, "Mic unavailable");
    pill_schedule_reset(app, 1800);
    hide_overlay(app);
    release_capture(app);
    return nullptr;
  }
  return audio;
}

void start_recording(const host::AppHandle& app) {
  const auto started_at = std::chrono::steady_clock::now();
  settings::AppSettings settings = settings::current_settings(app);
  if (meeting_suggestion_pending(app)) dismiss_meeting_suggestion(app);
  if (settings.stt_backend == "cloud" && trim_copy(settings.cloud_user_email).empty()) {
    show_preflight_error(app, "speech", 0);
    release_capture(app);
    return;
  }
  core::log::info(kCaptureStartLog, "[Quelby] Hotkey: START recording");
  const DictationOptions options = dictation_options_from_settings(settings);
  auto audio =
      open_capture_microphone(app, options.microphone, "speech", auto_stop_config_for(options.auto_stop), "Recording FAILED");
  if (!audio) return;
  core::log::info(kCaptureStartLog, "[Quelby] Recording started OK");
  if (auto d = app.state<DictationState>()) d->capture->recording();
  (void)app.emit("recording-state", "true");
  pill_set(app, "recording", "speech", "Listening");
  const auto latency =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started_at);
  core::log::info(kCaptureStartLog, "[Quelby] Dictation start latency: {}ms (dispatch → Listening)", latency.count());
  spawn_media_auto_pause(app, settings.media_pause_on_record);
  audio::spawn_audio_level_thread(*audio, app);
  if (auto d = app.state<DictationState>()) d->dictation_session_id.set(core::new_uuid_v4());
  start_dictation_streaming(app, options);
  spawn_session_thread(app, std::move(settings));
}

}  // namespace quelby::dictation
