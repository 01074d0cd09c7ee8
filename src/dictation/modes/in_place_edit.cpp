/*
 * Replaces text that the user highlighted or the program typed, and takes typed text back. An
 * EditTarget carries the old text, its application and its source, and the source picks the path:
 * typed text goes through a verified replacement or is deleted and pasted anew, highlighted text
 * is pasted over. Before the field is changed the overlay is hidden and the target checked again.
 * last_injection in DictationState names the text that the next undo works on, so a path that
 * changes the field must update or clear it. Undoing an instruction is itself a replacement, with
 * an older text from a bounded history.
 */
#include "dictation/modes/in_place_edit.h"

#include <fmt/format.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <utility>

#include "commands/command_call.h"
#include "commands/dispatch.h"
#include "commands/reply.h"
#include "commands/events.h"
#include "core/log.h"
#include "core/text.h"
#include "dictation/capture/capture_start.h"
#include "dictation/capture/target_app.h"
#include "dictation/delivery/final_injection.h"
#include "dictation/dictation_state.h"
#include "dictation/overlay/capture_pill.h"
#include "dictation/overlay/overlay.h"
#include "host/shell.h"
#include "host/win32.h"
#include "input/app_classifier.h"
#include "input/input_state.h"
#include "settings/current_settings.h"
#include "settings/settings_state.h"

namespace quelby::dictation {
namespace {

constexpr std::string_view kInPlaceEditLog = "quelby::dictation::edit";
// The selection probe logs as part of the instruction mode it began in.
constexpr std::string_view kSelectionTarget = "quelby::dictation::instruction";
// cancel_edit puts these into the middle of its sentences, so they begin in lower case and have no
// full stop.
constexpr std::string_view kSelectionChanged = "the highlighted text changed";
constexpr std::string_view kFocusMoved = "focus moved to a different window";

using input::VerifiedReplaceOutcome;

std::unexpected<core::Error> edit_error(std::string message) { return core::fail(core::ErrorKind::Invalid, std::move(message)); }

// The waits the target application needs (the overlay gone, the removal
// applied); on the simulated desktop they run on its clock.
void pause_ms(const host::AppHandle& app, std::uint32_t ms) {
  auto input = app.state<input::InputState>();
  if (input && input->desktop) return input->desktop->Sleep(ms);
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// Null when there is no input state or it holds no injector, which both callers turn into an
// Unavailable error. The shared pointer keeps the injector alive through the waits of an edit.
std::shared_ptr<input::TextInjector> injector_of(const host::AppHandle& app) {
  auto input = app.state<input::InputState>();
  return input ? input->text_injector : nullptr;
}

// Two records of an application differ only where both carry a part and
// the parts disagree; a name that is the program's own never counts.
bool apps_differ(const FocusTarget& now, const FocusTarget& then) {
  // A missing part proves nothing: a record with only an id and one with only a name count as the
  // same application.
  if (now.platform_id && then.platform_id && *now.platform_id != *then.platform_id) return true;
  if (now.second_text && then.second_text && *now.second_text != *then.second_text) return true;
  // Only the name in front now is tested for being the program's own, so the two arguments cannot
  // be swapped.
  return now.app_name && then.app_name && !input::is_self_app_identity(*now.app_name) && *now.app_name != *then.app_name;
}

// Text the program typed: is its window still the one in front?
std::optional<std::string_view> injected_target_moved(const host::AppHandle& app, const DictationState& d,
                                                      const EditTarget& target) {
  // When the window in front is unknown or belongs to the program itself, the target remembered in
  // the state stands in, so the program's own overlay does not count as a move.
  auto now = focused_target(app.state<input::InputState>().get());
  if (!now || !now->app_name || input::is_self_app_identity(*now->app_name)) now = d.focus_target.get();
  // With a record on both sides their comparison is final; the check by name below serves only
  // when one of them is missing.
  if (target.app && now) {
    if (apps_differ(*now, *target.app)) return kFocusMoved;
    return std::nullopt;
  }
  const auto remembered = d.pre_recording_app.get();
  const auto name = focused_app_name(app.state<input::InputState>().get());
  // A move is reported only when the present and the remembered name are both known and differ.
  if (name && !input::is_self_app_identity(*name) && remembered && *remembered != *name) return kFocusMoved;
  return std::nullopt;
}

// The reason the target no longer stands where it was, or none.
std::optional<std::string_view> target_changed(const host::AppHandle& app, const DictationState& d,
                                               const EditTarget& target) {
  // Typed text is not highlighted, so there is no selection to compare and only the window is
  // checked here.
  if (target.source == EditTargetSource::Injected) return injected_target_moved(app, d, target);
  // Copies the selection anew, so the target application must have the focus by now. A failed copy
  // and an empty selection both count as changed.
  auto captured = capture_selection_for_edit(app.state<input::InputState>().get());
  if (!captured || !*captured) return kSelectionChanged;
  const EditTarget& now = **captured;
  // Blanks at the ends are ignored, so "word" and "word " are still the same selection; a change
  // inside the text is not forgiven.
  if (core::text::trim(now.text) != core::text::trim(target.text)) return kSelectionChanged;
  if (now.app && target.app && apps_differ(*now.app, *target.app)) return kSelectionChanged;
  return std::nullopt;
}

// Tells the user through the overlay and the caller through the status. It touches neither the
// field nor last_injection, so the target is still known for another try.
core::Status cancel_edit(const host::AppHandle& app, std::string_view reason) {
  core::log::info(kInPlaceEditLog, "[Quelby] apply_command_replacement: target verification failed ({})", reason);
  show_overlay_error_with_detail(app, "instruction", "Edit cancelled",
                                 fmt::format("Cannot apply edit — {}. Highlight the text again and retry.", reason));
  return edit_error(fmt::format("Edit cancelled — {}", reason));
}

// With no default case a compiler can warn when an outcome is added and not named here; the return
// after the switch covers a value outside the enumeration.
std::string_view outcome_name(VerifiedReplaceOutcome outcome) {
  switch (outcome) {
    case VerifiedReplaceOutcome::Replaced: return "Replaced";
    case VerifiedReplaceOutcome::Unsupported: return "Unsupported";
    case VerifiedReplaceOutcome::HelperUnavailable: return "HelperUnavailable";
    case VerifiedReplaceOutcome::BadRequest: return "BadRequest";
    case VerifiedReplaceOutcome::EmptyExpected: return "EmptyExpected";
    case VerifiedReplaceOutcome::NoElement: return "NoElement";
    case VerifiedReplaceOutcome::NoValue: return "NoValue";
    case VerifiedReplaceOutcome::SelectionMismatch: return "SelectionMismatch";
    case VerifiedReplaceOutcome::NoMatch: return "NoMatch";
    case VerifiedReplaceOutcome::MultipleMatches: return "MultipleMatches";
    case VerifiedReplaceOutcome::NotSettable: return "NotSettable";
    case VerifiedReplaceOutcome::Failed: return "Failed";
  }
  return "Failed";
}

// True where the application or the helper offers no way to replace the text directly. A mismatch,
// no match or several matches are refused instead, because the text may not stand before the caret
// and backspaces would then remove something else. An outcome added later falls under the default
// and is refused too.
bool falls_back_to_paste(VerifiedReplaceOutcome outcome) {
  switch (outcome) {
    case VerifiedReplaceOutcome::Unsupported:
    case VerifiedReplaceOutcome::HelperUnavailable:
    case VerifiedReplaceOutcome::NoElement:
    case VerifiedReplaceOutcome::NoValue:
    case VerifiedReplaceOutcome::NotSettable: return true;
    default: return false;
  }
}

// Needed whenever tracked text is removed and nothing put in its place. With the old record left
// standing, the next undo would send backspaces for text that is gone and eat into what stands
// before it.
void forget_last_injection(const host::AppHandle& app, DictationState& d) {
  d.last_injection.set(std::nullopt);
  (void)app.emit("instruction-hint", "false");
}

// Returns the paste category and, through app_name, the name it was chosen by, which the caller
// logs. The name from before the recording stands in when the front window is unknown or the
// program's own.
std::optional<std::string> paste_hint(const host::AppHandle& app, const PasteOptions& options, const DictationState& d,
                                      std::optional<std::string>& app_name) {
  app_name = focused_app_name(app.state<input::InputState>().get());
  if (!app_name || input::is_self_app_identity(*app_name)) app_name = d.pre_recording_app.get();
  auto input = app.state<input::InputState>();
  return dictation_paste_category(options, d.terminal_mode.load(), app_name,
                                  input ? input->app_context.get() : nullptr);
}

}  // namespace

// Has three results: an error when the copy fails, an empty optional when nothing is highlighted,
// and otherwise a target with the text as copied, outer blanks included. target_changed calls it
// again just before an edit, so a change in what counts as a selection affects both the first
// capture and that check.
core::Result<std::optional<EditTarget>> capture_selection_for_edit(const input::InputState* input) {
  if (!input || !input->text_injector) return core::fail(core::ErrorKind::Unavailable, "no text injector is available");
  std::optional<FocusTarget> target = focused_target(input);
  // The program's own window says nothing about where the text came from, so the record is
  // dropped; the text is still captured, only without an application.
  if (target && target->app_name && input::is_self_app_identity(*target->app_name)) target.reset();
  std::optional<std::string> name = target ? target->app_name : std::nullopt;
  if (!name && input->app_context) name = input->app_context->focused_app_name();
  std::optional<std::string> category;
  if (name && input->app_context) category = input->app_context->app_category(*name);

  auto copied = input->text_injector->selection_probe_copy();
  if (!copied) {
    core::log::info(kSelectionTarget, "[Quelby] Selection capture failed: {}", copied.error().message);
    return core::fail(copied.error());
  }
  // A selection of nothing but blanks is treated as none.
  if (!*copied || core::text::trim(**copied).empty()) return std::optional<EditTarget>{};
  const std::string& text = **copied;
  // Code editors commonly copy the whole current line when nothing is highlighted, so a single
  // line with its line end is taken as no selection. "int x;\n" is ignored, while "int x;" without
  // a line end and "a\nb\n" with a break inside go on.
  if (category == "code-editor") {
    std::string_view stripped = text;
    while (!stripped.empty() && (stripped.back() == '\r' || stripped.back() == '\n')) stripped.remove_suffix(1);
    if (stripped.size() != text.size() && stripped.find_first_of("\r\n") == std::string_view::npos) {
      core::log::info(kSelectionTarget, "[Quelby] Ignoring code-editor copy-line result as no active selection ({} chars)",
                      text.size());
      return std::optional<EditTarget>{};
    }
  }
  core::log::info(kSelectionTarget, "[Quelby] Captured selected text for editing ({} chars)", text.size());
  return std::optional<EditTarget>(EditTarget{std::move(target), text, EditTargetSource::Selection});
}

// Has a text for each outcome that ends an edit; the rest give an empty view. The caller asks only
// after Replaced and falls_back_to_paste are ruled out, so an outcome that is newly refused there
// needs a text here, or the user sees an empty notice.
std::string_view replace_failure_text(VerifiedReplaceOutcome outcome) {
  switch (outcome) {
    case VerifiedReplaceOutcome::SelectionMismatch: return "The highlighted text changed. Select it again and retry.";
    case VerifiedReplaceOutcome::NoMatch: return "Could not locate the previous dictation. Select the text and retry.";
    case VerifiedReplaceOutcome::MultipleMatches:
      return "The previous dictation appears more than once. Select the one to edit and retry.";
    case VerifiedReplaceOutcome::BadRequest:
    case VerifiedReplaceOutcome::EmptyExpected:
    case VerifiedReplaceOutcome::Failed: return "Could not safely replace the target text. Select the text and retry.";
    default: return {};
  }
}

// Puts new_text in the place of the target and records it for the next edit or undo. The order is
// fixed: refuse while streaming, hide the overlay, check the target, and only then change the
// field. A refusal up to that point leaves the field as it was, so there is nothing to restore.
core::Status apply_command_replacement(const host::AppHandle& app, const PasteOptions& options,
                                       const EditTarget& target, std::string_view new_text) {
  const auto d = app.state<DictationState>();
  const auto injector = injector_of(app);
  if (!d || !injector) return core::fail(core::ErrorKind::Unavailable, "Text injection is not available");
  // A streamed dictation types into the same field: an edit now would mix
  // with its chunks.
  if (d->dictation_streaming_active.load()) return edit_error(std::string(kStreamingBusyEditMessage));

  // The check and the keystrokes below must meet the user's window, so the overlay is hidden and
  // given 300 ms to go.
  hide_overlay(app);
  pause_ms(app, 300);
  if (auto reason = target_changed(app, *d, target)) return cancel_edit(app, *reason);

  // Set once the backspaces have gone through; a paste that fails later must know whether the old
  // text is still in the field.
  bool removed = false;
  // Highlighted text skips this block, since pasting over the highlight already replaces it.
  if (target.source == EditTargetSource::Injected && options.auto_paste) {
    input::VerifiedReplaceRequest request;
    request.target_id = target.app ? target.app->platform_id : std::nullopt;
    request.expected = target.text;
    request.replacement = std::string(new_text);
    request.source_injected = true;
    auto outcome = injector->verified_replace(request);
    // A call that fails gives no outcome to judge by, so it does not lead on to the backspaces and
    // the paste.
    if (!outcome) return edit_error(fmt::format("Verified replace failed: {}", outcome.error().message));
    if (*outcome == VerifiedReplaceOutcome::Replaced) {
      // An empty text leaves nothing to track. Otherwise the new text becomes the tracked one,
      // still as typed text of the same application, so it can be edited or undone in its turn.
      if (new_text.empty()) {
        forget_last_injection(app, *d);
      } else {
        d->last_injection.set(EditTarget{target.app, std::string(new_text), EditTargetSource::Injected});
      }
      commands::emit_string(app, "transcription-done", new_text);
      return core::ok();
    }
    // Decided before the first backspace is sent, so a refused edit does not go on to delete by
    // count.
    if (!falls_back_to_paste(*outcome)) {
      core::log::info(kInPlaceEditLog, "[Quelby] apply_command_replacement: verified replacement failed closed ({})",
                      outcome_name(*outcome));
      const std::string_view text = replace_failure_text(*outcome);
      show_overlay_error_with_detail(app, "instruction", "Edit cancelled", std::string(text));
      return edit_error(fmt::format("Edit cancelled — {}", text));
    }
    core::log::info(kInPlaceEditLog, "[Quelby] apply_command_replacement: verified replacement fallback via legacy paste path ({})",
                    outcome_name(*outcome));
    // One backspace removes a character and not a byte: "café" takes 5 bytes in UTF-8 but only 4
    // backspaces.
    const std::size_t n = core::text::char_count_lossy(target.text);
    core::log::info(kInPlaceEditLog, "[Quelby] apply_command_replacement: deleting {} injected chars via Backspace", n);
    if (auto st = injector->delete_chars(n); !st) return edit_error(fmt::format("Delete chars failed: {}", st.error().message));
    core::log::info(kInPlaceEditLog, "[Quelby] apply_command_replacement: delete returned OK, sleeping 200ms");
    // A paste sent at once could overtake backspaces that the application is still working
    // through.
    pause_ms(app, 200);
    removed = true;
    if (new_text.empty()) {
      core::log::info(kInPlaceEditLog, "[Quelby] apply_command_replacement: empty replacement after deleting injected text; skipping paste");
      forget_last_injection(app, *d);
      commands::emit_string(app, "transcription-done", "");
      return core::ok();
    }
  }
  // With auto_paste off the text only goes to the clipboard, so nothing of
  // the old text is taken away.

  std::optional<std::string> app_name;
  const auto hint = paste_hint(app, options, *d, app_name);
  core::log::info(kInPlaceEditLog, "[Quelby] apply_command_replacement: focused={} category={} undo={}",
                  app_name ? fmt::format("Some(\"{}\")", *app_name) : std::string("None"),
                  hint ? fmt::format("Some(\"{}\")", *hint) : std::string("None"), removed);
  auto pasted = injector->clipboard_paste_inject(new_text, hint ? std::optional<std::string_view>(*hint) : std::nullopt,
                                                 options.focus_aware_paste, options.auto_paste);
  // The clipboard is looked at after the failure, so the notice can depend on whether the text is
  // there to be pasted by hand.
  if (!pasted) {
    // An edit's text is never kept in History: the notice carries it.
    const PasteFailure failure{pasted.error().message,
                               paste_text_on_clipboard(app.state<input::InputState>().get(), new_text)};
    commands::emit_string(app, "transcription-error",
                          paste_failed_message(failure, new_text, std::string("edited text is not kept in History")));
    pill_set(app, "error", "speech", "Paste manually");
    pill_schedule_reset(app, 1800);
    // The old text is gone from the field: nothing is left to take back.
    if (removed) forget_last_injection(app, *d);
    return edit_error(fmt::format("Inject failed: {}", pasted.error().message));
  }
  // A paste over a highlighted text cannot be taken back by one undo
  // keystroke (that brings the old text back), so it counts as a selection.
  const bool injected = options.auto_paste && target.source == EditTargetSource::Injected;
  // With auto_paste off the text was never typed into the field. It is stored as a selection then
  // too, so undo_last_injected_edit refuses it and does not backspace over text that is not its
  // own.
  d->last_injection.set(EditTarget{target.app, std::string(new_text),
                                   injected ? EditTargetSource::Injected : EditTargetSource::Selection});
  commands::emit_string(app, "transcription-done", new_text);
  return core::ok();
}

// Sends one backspace for each character of the last typed text, which presumes that the caret
// still stands at its end. The text that was there before the typing is not brought back;
// undo_last_instruction is the one that restores an older text.
core::Status undo_last_injected_edit(const host::AppHandle& app) {
  const auto d = app.state<DictationState>();
  const auto injector = injector_of(app);
  if (!d || !injector) return core::fail(core::ErrorKind::Unavailable, "Text injection is not available");
  if (d->dictation_streaming_active.load()) return edit_error(std::string(kStreamingBusyUndoMessage));
  const auto last = last_injection_copy(*d);
  if (!last) return edit_error("No previous text to undo");
  if (last->source == EditTargetSource::Selection) {
    return edit_error("Current text cannot be undone automatically; select it and re-run the edit");
  }
  hide_overlay(app);
  pause_ms(app, 300);
  // The undo keystroke goes to whatever window is in front.
  if (auto reason = injected_target_moved(app, *d, *last)) return cancel_edit(app, *reason);
  if (auto st = injector->delete_chars(core::text::char_count_lossy(last->text)); !st) {
    return edit_error(fmt::format("Undo failed: {}", st.error().message));
  }
  // Cleared only after the deletion succeeded, so a second undo is refused and does not delete
  // what stood before the text.
  forget_last_injection(app, *d);
  return core::ok();
}

// Brings back the text from before the newest instruction by writing it over the last injection.
// The entry is taken out first and handed back on each failure after that, so the history grows
// shorter only when the undo worked.
core::Status undo_last_instruction(const host::AppHandle& app) {
  const auto d = app.state<DictationState>();
  if (!d) return core::fail(core::ErrorKind::Unavailable, "Dictation is not available");
  if (d->dictation_streaming_active.load()) return edit_error(std::string(kStreamingBusyUndoMessage));
  EditTarget entry;
  std::size_t left = 0;
  {
    // Held for the pop alone: the replacement below waits and sends keys for hundreds of
    // milliseconds, and give_back locks the same mutex again.
    std::lock_guard lock(d->instruction_undo_history.mutex);
    auto& history = d->instruction_undo_history.value;
    if (history.empty()) return edit_error("No instruction edit to undo");
    entry = std::move(history.back());
    history.pop_back();
    left = history.size();
  }
  // A failed undo keeps its entry, so the user can retry.
  const auto give_back = [&] {
    // Entries added while the lock was free can push the history over its limit; the oldest then
    // go, and this one stays the next to be undone.
    std::lock_guard lock(d->instruction_undo_history.mutex);
    d->instruction_undo_history.value.push_back(entry);
    while (d->instruction_undo_history.value.size() > kInstructionUndoLimit) d->instruction_undo_history.value.pop_front();
  };
  const auto options = dictation_options_from_settings(settings::current_settings(app)).paste;
  const auto last = last_injection_copy(*d);
  // Without a tracked injection nothing says which text in the field the old one should replace.
  if (!last) {
    give_back();
    return edit_error("Cannot undo — the editable buffer is no longer tracked.");
  }
  // Only the text comes from the history. The application and the source are those of the last
  // injection, so the check before the edit is made against where the text stands now.
  if (auto st = apply_command_replacement(app, options, *last, entry.text); !st) {
    give_back();
    return st;
  }
  (void)app.emit("instruction-undo-available", left > 0 ? "true" : "false");
  return core::ok();
}

// Makes the undo of an instruction callable by name; its status, a failure included, becomes the
// answer to the call.
void register_in_place_edit_commands(commands::ArmRegistry& registry) {
  (void)registry.add("undo_last_instruction",
                     [](commands::CommandCall call) { call.answer(undo_last_instruction(call.app())); });
}

}  // namespace quelby::dictation
