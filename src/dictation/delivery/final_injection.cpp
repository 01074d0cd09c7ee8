#include "dictation/delivery/final_injection.h"

#include <fmt/format.h>

#include <mutex>
#include <utility>
#include <vector>

#include "commands/reply.h"
#include "core/log.h"
#include "dictation/dictation_state.h"
#include "dictation/edit_target.h"
#include "dictation/overlay/capture_pill.h"
#include "dictation/overlay/overlay.h"
#include "host/shell.h"
#include "input/input_state.h"
#include "input/text_injector.h"
#include "text/formatting_guards.h"

namespace quelby::dictation {
namespace {

constexpr std::string_view kTarget = "quelby_lib::dictation::session";

void report_paste_failure(const host::AppHandle& app, const core::Error& error) {
  core::log::info(kTarget, "[Quelby] Inject error: {}", error.message);
  const std::string message = fmt::format(fmt::runtime(kPasteFailedMessage), error.message);
  if (auto payload = commands::encode_string(message)) (void)app.emit("transcription-error", *payload);
  pill_set(app, "error", "speech", "Paste manually");
  pill_schedule_reset(app, 1800);
}

}  // namespace

std::optional<std::string> dictation_paste_category(const PasteOptions& options, bool terminal_mode,
                                                    const std::optional<std::string>& app_name,
                                                    const input::AppContext* context) {
  if (terminal_mode || options.paste_shortcut_override == "terminal") return std::string("terminal");
  if (options.paste_shortcut_override == "standard") return std::nullopt;
  if (options.focus_aware_paste && app_name && context) return context->paste_category(*app_name);
  return std::nullopt;
}

DeliveryResult deliver_final_text(const host::AppHandle& app, const DictationOptions& options, FinalText in) {
  const auto dictation = app.state<DictationState>();
  const auto input = app.state<input::InputState>();
  hide_overlay(app);
  const bool terminal_mode = dictation && dictation->terminal_mode.load();
  const auto category =
      dictation_paste_category(options.paste, terminal_mode, in.app_name, input ? input->app_context.get() : nullptr);

  DeliveryResult result;
  bool pasted = false;
  if (in.streamed) {
    core::log::info(kTarget, "[Quelby] Text injected via streaming chunks");
    result.text = std::move(in.text);
    result.delivered = true;
    pasted = true;
  } else {
    result.text = text::finalize_dictation_text(in.formatted_text, in.text, options.text.formatting, in.app_category);
    core::Status st = core::fail(core::ErrorKind::Unavailable, "no text injector is available");
    if (input && input->text_injector) {
      st = input->text_injector->clipboard_paste_inject(
          result.text, category ? std::optional<std::string_view>(*category) : std::nullopt,
          options.paste.focus_aware_paste, options.paste.auto_paste);
    }
    if (st) {
      core::log::info(kTarget, "[Quelby] Text injected OK");
      result.delivered = true;
      pasted = options.paste.auto_paste;
    } else {
      report_paste_failure(app, st.error());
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
    std::lock_guard lock(dictation->instruction_undo_history.mutex);
    had_undo = !dictation->instruction_undo_history.value.empty();
    dictation->instruction_undo_history.value.clear();
  }
  if (had_undo) (void)app.emit("instruction-undo-available", "false");
  return result;
}

}  // namespace quelby::dictation
