/*
 * Works out which application dictated text goes to and registers the commands that touch that
 * application, the hint list or the clipboard. The lookup builds in steps: the focused name comes
 * from the input layer's application context, the focus target adds the foreground window, and the
 * target application falls back to the one remembered before the recording. A command that cannot
 * read its argument rejects with that error and returns at once. No state is kept here between
 * calls; it lives in the input, dictation and settings objects.
 */
#include "dictation/capture/target_app.h"

#include <fmt/format.h>

#include <mutex>

#include "commands/command_call.h"
#include "commands/dispatch.h"
#include "core/text.h"
#include "dictation/dictation_options.h"
#include "dictation/dictation_state.h"
#include "host/win32.h"
#include "host/win32_clipboard.h"
#include "input/app_classifier.h"
#include "input/input_state.h"
#include "settings/settings_state.h"
#include "settings/settings_store.h"
#include "settings/settings_update.h"

namespace quelby::dictation {
namespace {

// No focused name is an ordinary answer, so it resolves to null instead of rejecting. An absent
// input state ends the same way, because focused_app_name accepts a null pointer.
void detect_current_app_class(commands::CommandCall call) {
  auto name = focused_app_name(call.app().state<input::InputState>().get());
  if (!name) return call.resolve_null();
  call.resolve(*name);
}

void dismiss_a11y_hint_for_app(commands::CommandCall call) {
  auto app_class = call.arg<std::string>("appClass");
  if (!app_class) return call.reject(app_class.error());
  // The trimmed copy is both compared and stored, so surrounding blanks cannot create a second
  // entry. A blank name resolves before the settings are touched, and nothing is written.
  const std::string trimmed(core::text::trim(*app_class));
  if (trimmed.empty()) return call.resolve_null();
  auto settings = call.state<settings::SettingsState>();
  if (!settings) return call.reject(settings.error());
  auto store = call.state<settings::SettingsStore>();
  if (!store) return call.reject(store.error());
  // Saved also when nothing was appended: the front end relies on the write.
  auto saved = settings::update(**settings, **store, [&](settings::AppSettings& s) {
    auto& list = s.surrounding_field_hint_dismissed_apps;
    bool present = false;
    // ASCII case is ignored: with "Firefox" in the list, "firefox" adds nothing and the first
    // spelling stays.
    for (const auto& entry : list) present = present || core::text::ascii_iequals(entry, trimmed);
    if (!present) list.push_back(trimmed);
  });
  if (!saved) return call.reject(saved.error());
  call.resolve_null();
}

void copy_to_clipboard(commands::CommandCall call) {
  auto text = call.arg<std::string>("text");
  if (!text) return call.reject(text.error());
  auto input = call.state<input::InputState>();
  if (!input) return call.reject(input.error());
  // The desktop pointer may be null and is dereferenced on the next line, so this check has to
  // come first.
  if (!(*input)->desktop) return call.reject("Failed to copy: no clipboard");
  host::win32::ClipboardFacility clipboard(*(*input)->desktop);
  if (auto set = clipboard.set_text(*text); !set) return call.reject("Failed to copy: " + set.error().message);
  call.resolve_null();
}

}  // namespace

std::optional<std::string> focused_app_name(const input::InputState* input) {
  if (!input || !input->app_context) return std::nullopt;
  return input->app_context->focused_app_name();
}

std::optional<FocusTarget> focused_target(const input::InputState* input) {
  auto name = focused_app_name(input);
  if (!name) return std::nullopt;
  FocusTarget target{.platform_id = std::nullopt, .second_text = std::nullopt, .app_name = std::move(name)};
  // A missing desktop or a foreground handle of 0 leaves the second text unset, and the target is
  // still returned with its name. A handle of 1234 gives "window 1234".
  if (input->desktop) {
    if (const auto hwnd = input->desktop->GetForegroundWindow(); hwnd != 0) target.second_text = fmt::format("window {}", hwnd);
  }
  return target;
}

std::optional<std::string> focused_target_app(const input::InputState* input, const DictationState* d) {
  std::optional<std::string> current = focused_app_name(input);
  std::optional<std::string> remembered = d ? d->pre_recording_app.get() : std::nullopt;
  std::optional<std::string> name;
  // With the program's own window in front, or no name at all, the application remembered before
  // the recording takes over.
  if (current && !input::is_self_app_identity(*current)) {
    name = current;
  } else {
    name = remembered;
  }
  // The remembered name can be absent or empty, so the test comes after the choice and covers both
  // sources.
  if (!name || name->empty()) return std::nullopt;
  if (input && input->app_context && input->app_context->is_meeting_app(*name)) return std::nullopt;
  // Without an application context no current name exists either, so the free function only ever
  // classifies a remembered name.
  const std::string category = input && input->app_context ? input->app_context->app_category(*name)
                                                           : std::string(input::app_category(*name));
  return *name + " " + category;
}

std::optional<std::string> paste_shortcut_hint(const DictationState& dictation, const PasteOptions& options) {
  // Either condition is enough. The override is compared exactly, so "Terminal" does not count.
  if (dictation.terminal_mode.load() || options.paste_shortcut_override == "terminal") return std::string("terminal");
  return std::nullopt;
}

void register_target_app_commands(commands::ArmRegistry& registry) {
  (void)registry.add("detect_current_app_class", detect_current_app_class);
  (void)registry.add("dismiss_a11y_hint_for_app", dismiss_a11y_hint_for_app);
  (void)registry.add("copy_to_clipboard", copy_to_clipboard);
  (void)registry.add(
      "vscode_paste_fix_supported",
      [](commands::CommandCall call) { call.resolve_json(R"({"supported":false})"); }, commands::ArmCost::Quick);
  (void)registry.add(
      "vscode_paste_fix_status", [](commands::CommandCall call) { call.resolve_json("[]"); },
      commands::ArmCost::Quick);
  (void)registry.add(
      "vscode_paste_fix_apply",
      [](commands::CommandCall call) {
        // The argument is read before the fixed refusal, so a call without a usable editorId gets
        // the argument's error instead.
        if (auto id = call.arg<std::string>("editorId"); !id) return call.reject(id.error());
        call.reject("vscode_paste_fix is Linux-only");
      },
      commands::ArmCost::Quick);
  (void)registry.add(
      "restart_app_with_a11y_flag",
      [](commands::CommandCall call) {
        if (auto c = call.arg<std::string>("appClass"); !c) return call.reject(c.error());
        call.reject("restart_app_with_a11y_flag is Linux-only");
      },
      commands::ArmCost::Quick);
}

}  // namespace quelby::dictation
