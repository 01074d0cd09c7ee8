/*
 * Fills tables of callbacks that let meetings drive the dictation overlay, recorder and paste
 * path, let dictation start and stop meetings, and let boards find a meeting's note. The meeting
 * hooks capture nothing: they work from the application handle passed to them and look up shared
 * state on each call, so a hook can be installed before the state it needs exists. Where a hook
 * checks for that state and finds none, it answers with false, an empty optional or an Unavailable
 * error, or does nothing. The board lookup differs, as it owns a share of the meeting store.
 */
#include "app/meeting_wiring.h"

#include "notes/store/notes_store.h"

#include "notes/search/live_queries.h"

#include "meeting/record/meeting_history.h"

#include "boards/boards_state.h"

#include "dictation/capture/media_auto_pause.h"
#include "dictation/capture/target_app.h"
#include "dictation/capture_session.h"
#include "dictation/dictation_services.h"
#include "dictation/delivery/learning.h"
#include "dictation/dictation_state.h"
#include "dictation/edit_target.h"
#include "dictation/overlay/overlay.h"
#include "input/app_classifier.h"
#include "host/win32_clipboard.h"
#include "input/input_state.h"
#include "input/text_injector.h"
#include "meeting/meeting_hooks.h"
#include "meeting/session/meeting_stop.h"
#include "meeting/session/session_start.h"

namespace quelby::app {

namespace {

// Maps by name, not by a numeric cast, so the two enums may be ordered differently. The switch has
// no default, which lets a compiler warn when a new kind is left out; the return after it covers a
// value outside the enumerators.
dictation::OverlayKind pill_kind(meeting::MeetingPillKind kind) {
  switch (kind) {
    case meeting::MeetingPillKind::Idle: return dictation::OverlayKind::Idle;
    case meeting::MeetingPillKind::Recording: return dictation::OverlayKind::Recording;
    case meeting::MeetingPillKind::Processing: return dictation::OverlayKind::Processing;
    case meeting::MeetingPillKind::Success: return dictation::OverlayKind::Success;
    case meeting::MeetingPillKind::Error: return dictation::OverlayKind::Error;
  }
  return dictation::OverlayKind::Idle;
}

// Returns shared ownership, so the context outlives the local input state while a caller uses it.
// Callers must test for null, which stands for a missing input state as well as an unset context.
std::shared_ptr<input::AppContext> app_context(const host::AppHandle& app) {
  auto input = app.state<input::InputState>();
  return input ? input->app_context : nullptr;
}

core::Status no_injector() { return core::fail(core::ErrorKind::Unavailable, "no text injector is available"); }

// Sets only the hooks that deliver a finished transcript and report on it; the rest of `h` is left
// as it was.
void connect_transcript_delivery(meeting::MeetingHooks& h) {
  using App = const host::AppHandle&;
  h.terminal_mode = [](App app) {
    auto d = app.state<dictation::DictationState>();
    return d && d->terminal_mode.load();
  };
  h.is_self_app = [](App, std::string_view name) { return input::is_self_app_identity(name); };
  // An empty result can mean that there is no context at all, not only that the name has no
  // category.
  h.app_category = [](App app, std::string_view name) -> std::optional<std::string> {
    auto context = app_context(app);
    if (!context) return std::nullopt;
    return context->paste_category(name);
  };
  h.paste_text = [](App app, std::string_view text, std::optional<std::string_view> shortcut, bool focus_aware,
                    bool auto_paste) -> core::Status {
    auto input = app.state<input::InputState>();
    // A missing input state and a missing injector give the same error, so the meeting sees one
    // kind of failure for both.
    if (!input || !input->text_injector) return no_injector();
    return input->text_injector->clipboard_paste_inject(text, shortcut, focus_aware, auto_paste);
  };
  h.copy_to_clipboard = [](App app, std::string_view text) -> core::Status {
    auto input = app.state<input::InputState>();
    if (!input || !input->desktop) return core::fail(core::ErrorKind::Unavailable, "no clipboard");
    // The facility is built for this one call on the desktop that the input state holds; `input`
    // stays in scope until the text is set.
    host::win32::ClipboardFacility clipboard(*input->desktop);
    if (auto set = clipboard.set_text(text); !set) return core::fail(std::move(set.error()));
    return core::ok();
  };
  h.watch_for_corrections = [](App app, const std::string& text) {
    auto d = app.state<dictation::DictationState>();
    if (!d) return;
    // The target is copied into a local before use, so the platform id passed below comes from one
    // reading of it. With no target the watch still starts, just without an id.
    const std::optional<dictation::FocusTarget> target = d->focus_target.get();
    dictation::watch_for_corrections(dictation::learning_sink(app), *d, text,
                                     target ? target->platform_id : std::nullopt);
  };
  h.record_last_delivery = [](App app, const std::string& text, bool not_inserted) {
    auto d = app.state<dictation::DictationState>();
    if (!d) return;
    // The temporary returned by the state lookup lives to the end of this statement, so the raw
    // pointer holds during the call. It is null when there is no input state.
    std::optional<dictation::FocusTarget> foreground = dictation::focused_target(app.state<input::InputState>().get());
    // Our own window is dropped as a target, but the text is still recorded: with this application
    // in front, the entry has its text and an empty app.
    if (foreground && foreground->app_name && input::is_self_app_identity(*foreground->app_name)) foreground.reset();
    // The source tells later edits how the text stands: `not_inserted` true gives Selection, false
    // gives Injected.
    d->last_injection.set(dictation::EditTarget{
        .app = std::move(foreground),
        .text = text,
        .source = not_inserted ? dictation::EditTargetSource::Selection : dictation::EditTargetSource::Injected});
  };
  h.overlay_result = [](App app, meeting::MeetingPillKind kind, const std::string& label, std::uint64_t duration_ms) {
    dictation::show_overlay_status(app, pill_kind(kind), dictation::OverlayMode::Meeting, label, duration_ms);
  };
}

}  // namespace

// Returns the table by value with its hooks set, including those from the transcript delivery
// helper. A meeting claims the recorder through one hook, marks it as recording through another
// and gives it back through a third.
meeting::MeetingHooks meeting_hooks() {
  using App = const host::AppHandle&;
  meeting::MeetingHooks h;
  h.claim_meeting_mode = [](App app) { return dictation::claim_capture(app, dictation::CaptureMode::Meeting); };
  h.meeting_mode_recording = [](App app) {
    if (auto d = app.state<dictation::DictationState>()) d->capture->recording();
  };
  h.release_meeting_mode = [](App app) {
    // Only the meeting's own claim: a capture that holds the recorder is never a meeting's to end.
    if (dictation::current_capture_mode(app) == dictation::CaptureMode::Meeting) dictation::release_capture(app);
  };
  h.take_last_external_app = [](App app) -> std::optional<std::string> {
    auto d = app.state<dictation::DictationState>();
    if (!d) return std::nullopt;
    std::lock_guard lock(d->pre_recording_app.mutex);
    // Reads and clears under one lock, so a remembered application is handed out once: if it holds
    // "Editor", the first call returns "Editor" and the next returns nothing. Moving the value out
    // alone would leave the optional engaged.
    return std::exchange(d->pre_recording_app.value, std::nullopt);
  };
  h.focused_app = [](App app) -> std::optional<std::string> {
    auto context = app_context(app);
    return context ? context->focused_app_name() : std::nullopt;
  };
  h.is_meeting_app = [](App app, std::string_view name) {
    auto context = app_context(app);
    return context && context->is_meeting_app(name);
  };
  h.overlay_reset_and_show = [](App app) {
    dictation::emit_overlay_reset(app);
    dictation::show_overlay(app, false);
  };
  h.set_overlay = [](App app, meeting::MeetingPillKind kind, const std::string& label) {
    dictation::OverlayState state;
    state.kind = pill_kind(kind);
    // An Idle pill keeps the default mode and mode label, while other kinds are marked as a
    // meeting's. The caller's label is set in both cases.
    if (kind != meeting::MeetingPillKind::Idle) {
      state.mode = dictation::OverlayMode::Meeting;
      state.mode_label = dictation::capture_mode_label(dictation::OverlayMode::Meeting, app);
    }
    state.label = label;
    dictation::set_overlay_state(app, state);
  };
  h.schedule_overlay_reset = [](App app, std::uint64_t delay_ms) { dictation::schedule_overlay_reset(app, delay_ms); };
  h.hide_overlay = [](App app) { dictation::hide_overlay(app); };
  connect_transcript_delivery(h);
  h.media_auto_pause = [](App app, bool enabled) { dictation::spawn_media_auto_pause(app, enabled); };
  h.media_auto_pause_release = [](App app) { dictation::media_auto_pause_release(app); };
  return h;
}

void connect_meeting_hotkeys(dictation::DictationServices& services) {
  services.meeting_session_start = [](const host::AppHandle& app) -> core::Status {
    auto started = meeting::meeting_session_start_from_settings(app);
    // Only the error is passed on; what a successful start returns is dropped, since the hotkey
    // side takes a plain status.
    if (!started) return core::fail(std::move(started.error()));
    return core::ok();
  };
  services.handle_meeting_stop = [](const host::AppHandle& app) { meeting::handle_meeting_stop(app); };
}

// The callback keeps the store alive for as long as `services` holds it. `meetings` must not be
// null, because it is dereferenced without a check on each call.
void connect_meeting_boards(boards::BoardsServices& services, std::shared_ptr<const meeting::MeetingStore> meetings) {
  services.meeting_note_id = [meetings = std::move(meetings)](std::string_view meeting_id) -> std::optional<std::string> {
    auto meeting = meetings->load(meeting_id);
    if (!meeting || !meeting->canonical_note_id) return std::nullopt;
    // The id saved in the meeting is not enough, as its note may no longer be live. The lookup
    // runs on each call, and a link without a live note gives an empty result.
    auto note = notes::notes_get_live_note(notes::notes_file(), *meeting->canonical_note_id);
    if (!note) return std::nullopt;
    return note->id;
  };
}

}  // namespace quelby::app
