/*
 * Turns a start request, given explicitly or read from the settings, into a running meeting with a
 * stored record. The lifecycle claim comes first, then the hooks' claim on meeting mode, and a
 * failure after either gives back what was taken. The record is created and announced before the
 * start sequence runs, so a failing sequence leaves a record marked failed. Live transcription,
 * the start events and the scratchpad follow only once the sequence has succeeded.
 */
#include "meeting/session/session_start.h"

#include <mutex>

#include <nlohmann/json.hpp>

#include "audio/audio_state.h"
#include "commands/events.h"
#include "core/log.h"
#include "core/text.h"
#include "host/shell.h"
#include "meeting/meeting_state.h"
#include "meeting/record/meeting_history.h"
#include "meeting/session/live_sessions.h"
#include "meeting/session/meeting_stop.h"
#include "meeting/session/session_links.h"
#include "meeting/session/start_sequence.h"
#include "notes/jobs/scratchpad_window.h"
#include "settings/current_settings.h"
#include "settings/settings_state.h"
#include "settings/settings_store.h"
#include "settings/settings_update.h"

namespace quelby::meeting {

namespace {

constexpr std::string_view kSessionStartLog = "quelby_lib::meeting::session";

// An unset preference equals neither text, so it answers false; callers may dereference the
// optional after a true answer.
bool is_provider(const std::optional<std::string>& pref) { return pref == "cloud" || pref == "local"; }

// " en " gives "en", while blank text and " auto " give nothing, so the caller can fall back to
// its next choice. The comparison is case-sensitive.
std::optional<std::string> usable_language(std::string_view text) {
  const std::string_view trimmed = core::text::trim(text);
  if (trimmed.empty() || trimmed == "auto") return std::nullopt;
  return std::string(trimmed);
}

// A settings change saved through the store (when there is one); a failed
// save is ignored, the working copy keeps the change.
template <class Fn>
void change_settings(const host::AppHandle& app, Fn&& change) {
  auto working = app.state<settings::SettingsState>();
  if (!working) return;
  auto store = app.state<settings::SettingsStore>();
  (void)settings::update(*working, store.get(), std::forward<Fn>(change));
}

// Changes the caller's record and saves it again under the same id. A failed save is only logged,
// because the caller still has the start's own error to return.
void mark_failed(const MeetingStore& store, Meeting& meeting) {
  meeting.status = MeetingStatus::Failed;
  meeting.ended_at = now_utc_iso8601();
  if (auto saved = store.save(meeting); !saved) {
    core::log::warn(kSessionStartLog, "[meeting-history] failed to save the failed meeting record: {}",
                    saved.error().message);
  }
}

}  // namespace

MeetingStartArgs parse_meeting_mode(const settings::AppSettings& s) {
  MeetingStartArgs args;
  if (s.default_meeting_mode == "record_process_after") {
    args.mode = "record_process_after";
    if (s.default_meeting_processing_pref == "cloud" || s.default_meeting_processing_pref == "local") {
      args.processing_pref = s.default_meeting_processing_pref;
    }
  } else if (s.default_meeting_mode == "local_only") {
    // A stored "local_only" becomes process-after with the local provider, so a start from the
    // settings never yields MeetingMode::LocalOnly; only explicit arguments do.
    args.mode = "record_process_after";
    args.processing_pref = "local";
  } else {
    // Passed on unchecked: an empty or unknown text ends as RecordProcessAfter in
    // meeting_mode_from_text, with no provider chosen.
    args.mode = s.default_meeting_mode;
  }
  args.language_override = usable_language(s.meeting_language);
  return args;
}

MeetingMode meeting_mode_from_text(std::string_view mode) {
  if (mode == "local_only") return MeetingMode::LocalOnly;
  if (mode == "live_realtime") return MeetingMode::LiveRealtime;
  return MeetingMode::RecordProcessAfter;
}

std::optional<std::string> meeting_record_language(const std::optional<std::string>& override_language,
                                                   const settings::AppSettings& s) {
  // With no override, a meeting_language of "auto" and a language of "de", the record gets "de";
  // if both settings are "auto" it gets no language.
  if (override_language) return override_language;
  if (auto own = usable_language(s.meeting_language)) return own;
  return usable_language(s.language);
}

core::Result<std::string> meeting_session_start(const host::AppHandle& app, MeetingStartArgs args) {
  core::log::debug(kSessionStartLog,
                   "[MEET-DBG] start_meeting_session_with_mode mode={} pref={} lang={} remember={}", args.mode,
                   args.processing_pref.value_or("none"), args.language_override.value_or("none"),
                   args.remember_language ? (*args.remember_language ? "true" : "false") : "none");
  auto state_ptr = app.state<MeetingState>();
  if (!state_ptr) return core::fail(core::ErrorKind::Internal, "Meeting recording is not set up");
  MeetingState& s = *state_ptr;

  std::optional<std::string> override_language;
  // Empty override text counts as none for this meeting, yet with remember_language it is still
  // written to the setting below, which clears the remembered language.
  if (args.language_override && !args.language_override->empty()) override_language = args.language_override;
  s.meeting_language_override.set(override_language);
  if (args.remember_language.value_or(false) && args.language_override) {
    change_settings(app, [&](settings::AppSettings& settings) { settings.meeting_language = *args.language_override; });
  }

  // Any running recorder refuses it, a running meeting's own microphone
  // too: only a meeting whose recorder has already stopped is answered
  // with its id below.
  auto audio = app.state<audio::AudioState>();
  // Checked before the claim, so this refusal has no lifecycle state to undo.
  if (audio && audio->capture.recording->load()) {
    return core::fail(core::ErrorKind::Unavailable, std::string(kRecordingActiveError));
  }

  // From a won claim on, every failing exit has to call start_failed, or the lifecycle would stay
  // in its starting phase.
  const MeetingStartClaim claim = s.lifecycle.begin_start();
  switch (claim.outcome) {
    case MeetingStartClaim::Outcome::Won: break;
    case MeetingStartClaim::Outcome::Running: return claim.meeting_id;
    case MeetingStartClaim::Outcome::Starting:
      return core::fail(core::ErrorKind::Unavailable, std::string(kRecordingActiveError));
    case MeetingStartClaim::Outcome::Finishing:
      return core::fail(core::ErrorKind::Unavailable, std::string(kMeetingFinishingError));
  }
  const SessionLinks links = session_links(app, s);
  // Only the lifecycle claim is returned here, since meeting mode was not obtained; the later
  // failure path releases both.
  if (!links.hooks.claim_meeting_mode()) {
    s.lifecycle.start_failed();
    return core::fail(core::ErrorKind::Unavailable, std::string(kRecordingActiveError));
  }

  change_settings(app, [&](settings::AppSettings& settings) {
    if (!settings.remember_last_meeting_mode) return false;
    settings.default_meeting_mode = args.mode;
    if (args.mode == "record_process_after") {
      // "ask" stands for no fixed provider: parse_meeting_mode reads it back as an unset
      // preference. The other modes leave the stored preference as it was.
      settings.default_meeting_processing_pref = is_provider(args.processing_pref) ? *args.processing_pref : "ask";
    }
    return true;
  });

  const MeetingMode mode = meeting_mode_from_text(args.mode);
  // The record names the application of this meeting, not the last one's.
  const std::optional<std::string> detected = detect_meeting_app(s, links.hooks);
  Meeting meeting = meeting_history_new_record(mode, detected);
  meeting.meeting_language = meeting_record_language(override_language, settings::current_settings(app));
  // A failed first save does not stop the meeting; the start goes on with the record in memory.
  if (auto saved = s.store->save(meeting); !saved) {
    core::log::warn(kSessionStartLog, "[meeting-history] failed to save initial meeting record: {}", saved.error().message);
  }
  const std::string id = meeting.id;
  // The id is published before the start sequence runs, so code reached from there can already
  // read it.
  s.current_meeting_id.set(id);
  s.lifecycle.set_meeting_id(id);
  (void)app.emit("meeting-list-updated", "null");

  std::optional<std::string> provider;
  // Set on each start that gets this far, also to nothing, so that a provider chosen for an
  // earlier meeting does not carry over. A live meeting given "cloud" therefore stores none.
  if (mode == MeetingMode::RecordProcessAfter && is_provider(args.processing_pref)) provider = args.processing_pref;
  s.meeting_processing_provider.set(provider);

  // The tracks reach the meeting's folder as they are recorded: as the
  // WAVs the stop keeps, or as nameless files when the audio is not kept.
  MeetingStartPlan plan;
  // The setting decides only for live meetings. The other modes always keep the audio, whatever it
  // says.
  plan.keep_audio = settings::current_settings(app).meeting_save_audio || mode != MeetingMode::LiveRealtime;
  plan.live = mode == MeetingMode::LiveRealtime;
  // If the folder cannot be had, track_folder stays unset and the start continues.
  if (auto folder = s.store->folder(id)) plan.track_folder = std::move(*folder);
  const MeetingSessionOptions options = meeting_session_options_from_settings(settings::current_settings(app));
  if (auto started = handle_meeting_start(state_ptr, links, options, detected, plan); !started) {
    // Already undone, unless the sequence could not even begin.
    s.lifecycle.start_failed();
    links.hooks.release_meeting_mode();
    mark_failed(*s.store, meeting);
    (void)app.emit("meeting-list-updated", "null");
    return core::fail(std::move(started.error()));
  }
  if (mode == MeetingMode::LiveRealtime) {
    // The thread shares ownership of the state and has its own copy of the id, so neither depends
    // on this call's locals. If it cannot be started, that is only logged and the recording goes
    // on.
    auto live = s.threads.try_start("realtime-session-start", [app, state_ptr, id](std::stop_token) {
      realtime_sessions_start(app, state_ptr, id);
    });
    if (!live) core::log::error(kSessionStartLog, "[realtime] failed to spawn session-start thread: {}", live.error().message);
  }

  nlohmann::ordered_json started;
  started["meeting_id"] = id;
  started["mode"] = std::string(meeting_mode_name(mode));
  // The key is always present, as null when no provider was stored.
  started["processing_pref"] = provider ? nlohmann::ordered_json(*provider) : nlohmann::ordered_json(nullptr);
  commands::emit_ordered_json(app, "meeting-started", started);
  (void)app.emit("meeting-list-updated", "null");

  const settings::AppSettings now = settings::current_settings(app);
  if (now.scratchpad_enabled && now.scratchpad_auto_open_in_meeting) notes::scratchpad_show_window(app);
  // When started() answers true the meeting is stopped at once. This comes last so that
  // "meeting-started" has gone out before the stop, and the caller still receives the id.
  if (s.lifecycle.started()) meeting_stop(s, links);
  return id;
}

core::Result<std::string> meeting_session_start_from_settings(const host::AppHandle& app) {
  MeetingStartArgs args;
  if (auto working = app.state<settings::SettingsState>()) {
    // The lock covers just the parsing and ends with this block, because meeting_session_start
    // reads and changes the settings itself. Without a settings state the arguments stay empty,
    // which starts a process-after meeting.
    std::lock_guard lock(working->mutex);
    args = parse_meeting_mode(working->value);
  }
  return meeting_session_start(app, std::move(args));
}

}  // namespace quelby::meeting
