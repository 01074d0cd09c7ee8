/*
 * Brings a finished dictation into the focused application and records it for later edits.
 * deliver_final_text picks the paste category, then takes one of three routes: text already typed
 * is only recorded, a stream with failed pieces goes to the clipboard, and other text is formatted
 * and pasted. Both failure routes end in paste_failure, whose result paste_failed_message can
 * later turn into the notice. With a dictation state present, each route finishes by replacing the
 * last injection and emptying the instruction undo history.
 */
#include "dictation/delivery/final_injection.h"

#include <fmt/format.h>

#include <mutex>
#include <utility>
#include <vector>

#include "core/log.h"
#include "dictation/dictation_state.h"
#include "dictation/edit_target.h"
#include "dictation/overlay/capture_pill.h"
#include "dictation/overlay/overlay.h"
#include "host/shell.h"
#include "host/win32.h"
#include "host/win32_clipboard.h"
#include "input/input_state.h"
#include "input/text_injector.h"
#include "text/formatting_guards.h"

namespace quelby::dictation {
namespace {

constexpr std::string_view kFinalInjectionLog = "quelby_lib::dictation::session";

// Call this after the paste attempt: it reads the clipboard as it is at that moment to decide
// which notice fits.
PasteFailure paste_failure(const DeliveryInputs& inputs, std::string_view text, std::string details) {
  if (inputs.pill_error) inputs.pill_error("Paste manually");
  return PasteFailure{std::move(details), paste_text_on_clipboard(inputs.input.get(), text)};
}

}  // namespace

// The callbacks hold their own copy of the handle, so they can be called after the caller's
// reference is gone.
DeliveryInputs delivery_inputs(const host::AppHandle& app) {
  DeliveryInputs inputs;
  inputs.dictation = app.state<DictationState>();
  inputs.input = app.state<input::InputState>();
  inputs.emit = app_events(app);
  inputs.hide_overlay = [app] { hide_overlay(app); };
  inputs.pill_error = [app](std::string_view label) {
    pill_set(app, "error", "speech", std::string(label));
    pill_schedule_reset(app, 1800);
  };
  return inputs;
}

bool paste_text_on_clipboard(const input::InputState* input, std::string_view text) {
  if (!input || !input->desktop) return true;
  host::win32::ClipboardFacility clipboard(*input->desktop);
  const auto now = clipboard.get_text();
  // The match is exact. A failed read, a clipboard without text or a text that differs in one byte
  // counts as not held.
  return now && *now && **now == text;
}

// The message is picked at run time, so the compiler does not check its placeholders: the first
// pair takes the details alone, the second pair the reason, the details and the text, in that
// order. Braces inside the dictated text do no harm, since it is an argument and not part of the
// format.
std::string paste_failed_message(const PasteFailure& failure, std::string_view text,
                                 const std::optional<std::string>& not_in_history) {
  if (!not_in_history) {
    return fmt::format(fmt::runtime(failure.on_clipboard ? kPasteFailedMessage : kPasteFailedClipboardKeptMessage),
                       failure.details);
  }
  return fmt::format(fmt::runtime(failure.on_clipboard ? kPasteFailedNotInHistoryMessage
                                                       : kPasteFailedNotInHistoryClipboardKeptMessage),
                     *not_in_history, failure.details, text);
}

std::optional<std::string> dictation_paste_category(const PasteOptions& options, bool terminal_mode,
                                                    const std::optional<std::string>& app_name,
                                                    const input::AppContext* context) {
  // Terminal mode comes before the override: with it on, even "standard" yields "terminal". The
  // application is looked up only when neither has decided.
  if (terminal_mode || options.paste_shortcut_override == "terminal") return std::string("terminal");
  if (options.paste_shortcut_override == "standard") return std::nullopt;
  if (options.focus_aware_paste && app_name && context) return context->paste_category(*app_name);
  return std::nullopt;
}

DeliveryResult deliver_final_text(const DeliveryInputs& inputs, const DictationOptions& options, FinalText in) {
  const auto& dictation = inputs.dictation;
  const auto& input = inputs.input;
  // Hidden before any paste, so that the error label of a failed one is set afterwards and stays
  // visible.
  if (inputs.hide_overlay) inputs.hide_overlay();
  const bool terminal_mode = dictation && dictation->terminal_mode.load();
  const auto category =
      dictation_paste_category(options.paste, terminal_mode, in.app_name, input ? input->app_context.get() : nullptr);

  DeliveryResult result;
  bool pasted = false;
  // The field already holds this text, so it skips the formatting pass: the record must match what
  // was typed.
  if (in.streamed && !in.typing_error) {
    core::log::info(kFinalInjectionLog, "[Quelby] Text injected via streaming chunks");
    result.text = std::move(in.text);
    result.delivered = true;
    pasted = true;
  } else if (in.streamed) {
    // Pieces never reached the field: the whole answer goes on the
    // clipboard for the user to paste, and stays in the history.
    result.text = std::move(in.text);
    // Starts as a failure, so a missing injector is reported the same way as a refused one.
    core::Status placed = core::fail(core::ErrorKind::Unavailable, "no text injector is available");
    if (input && input->text_injector) {
      // The last argument is where the normal route passes auto_paste. With false the whole answer
      // is not pasted on top of the pieces already typed.
      placed = input->text_injector->clipboard_paste_inject(
          result.text, category ? std::optional<std::string_view>(*category) : std::nullopt, options.paste.focus_aware_paste,
          false);
    }
    if (placed) {
      core::log::warn(kFinalInjectionLog, "[Quelby] Streamed chunks could not be pasted ({}); the whole text was put on the clipboard",
                      *in.typing_error);
    } else {
      core::log::warn(kFinalInjectionLog, "[Quelby] Streamed chunks could not be pasted ({}); the clipboard refused the text too: {}",
                      *in.typing_error, placed.error().message);
    }
    // Counts as a failed paste even when the clipboard took the text: delivered stays false,
    // because the field lacks some pieces.
    result.paste_failure = paste_failure(inputs, result.text, *in.typing_error);
  } else {
    result.text = text::finalize_dictation_text(in.formatted_text, in.text, options.text.formatting, in.app_category);
    core::Status st = core::fail(core::ErrorKind::Unavailable, "no text injector is available");
    if (input && input->text_injector) {
      st = input->text_injector->clipboard_paste_inject(
          result.text, category ? std::optional<std::string_view>(*category) : std::nullopt,
          options.paste.focus_aware_paste, options.paste.auto_paste);
    }
    if (st) {
      core::log::info(kFinalInjectionLog, "[Quelby] Text injected OK");
      result.delivered = true;
      // With auto_paste off a success is delivered but not pasted, so it is recorded below as a
      // selection.
      pasted = options.paste.auto_paste;
    } else {
      core::log::info(kFinalInjectionLog, "[Quelby] Inject error: {}", st.error().message);
      result.paste_failure = paste_failure(inputs, result.text, st.error().message);
    }
  }

  if (!dictation) return result;
  // Only text that is really in the field may be taken back with an undo;
  // after a failed paste the user has to highlight it.
  dictation->last_injection.set(EditTarget{.app = in.focus_target,
                                           .text = result.text,
                                           .source = pasted ? EditTargetSource::Injected : EditTargetSource::Selection});
  bool had_undo = false;
  {
    // One lock covers the test and the clearing, so no entry can slip in between and vanish
    // unreported. The event goes out after the lock is released.
    std::lock_guard lock(dictation->instruction_undo_history.mutex);
    had_undo = !dictation->instruction_undo_history.value.empty();
    dictation->instruction_undo_history.value.clear();
  }
  if (had_undo && inputs.emit) inputs.emit("instruction-undo-available", "false");
  return result;
}

}  // namespace quelby::dictation
