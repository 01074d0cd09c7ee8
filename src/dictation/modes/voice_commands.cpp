/*
 * Carries out a command that has already been read from speech into an action, a value and a
 * description. execute_voice_command matches the action, checks the setting that guards it where
 * there is one, and passes it to a helper here or to the launch, note or meeting code. The helpers
 * change the live settings, send events to the front end or edit text in place with the functions
 * that instruction mode uses. The result comes back as a CommandOutcome, whose text prefers the
 * command's own description in many cases and falls back to a fixed sentence.
 */
#include "dictation/modes/voice_commands.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <array>
#include <mutex>
#include <utility>

#include "commands/events.h"
#include "core/log.h"
#include "core/log_safety.h"
#include "core/text.h"
#include "dictation/agent_commands.h"
#include "dictation/dictation_services.h"
#include "dictation/dictation_state.h"
#include "dictation/modes/in_place_edit.h"
#include "dictation/modes/instruction_edit.h"
#include "dictation/modes/instruction_mode.h"
#include "dictation/modes/voice_launch_commands.h"
#include "dictation/modes/voice_meeting_commands.h"
#include "dictation/modes/voice_note_commands.h"
#include "host/shell.h"
#include "input/input_state.h"
#include "settings/current_settings.h"
#include "settings/settings_state.h"
#include "settings/settings_store.h"
#include "settings/settings_update.h"
#include "text/text_state.h"

namespace quelby::dictation {
namespace {

constexpr std::string_view kVoiceCommandsLog = "quelby::dictation::voice_commands";

// The code is what the settings store; the name is the English word a speaker may use instead.
struct Language {
  std::string_view code;
  std::string_view name;
};
// The count is part of the type, so adding a language means raising 29 as well: too many entries
// do not compile, and too few leave blank ones at the end.
constexpr std::array<Language, 29> kDictationLanguages{{
    {"en", "English"},  {"fr", "French"},   {"de", "German"},    {"es", "Spanish"},    {"it", "Italian"},
    {"pt", "Portuguese"}, {"nl", "Dutch"},  {"pl", "Polish"},    {"ja", "Japanese"},   {"zh", "Chinese"},
    {"ru", "Russian"},  {"ar", "Arabic"},   {"ko", "Korean"},    {"tr", "Turkish"},    {"sv", "Swedish"},
    {"no", "Norwegian"}, {"da", "Danish"},  {"fi", "Finnish"},   {"cs", "Czech"},      {"hu", "Hungarian"},
    {"ro", "Romanian"}, {"uk", "Ukrainian"}, {"el", "Greek"},    {"he", "Hebrew"},     {"hi", "Hindi"},
    {"th", "Thai"},     {"vi", "Vietnamese"}, {"id", "Indonesian"}, {"ca", "Catalan"},
}};

// These strings are stored in llm_mode as they stand. The match is exact, so "Casual" with a
// capital is not found.
constexpr std::array<std::string_view, 9> kModes{"smart",     "literal", "casual",    "professional", "technical",
                                                 "email",     "assistant", "prompt",  "custom"};
// Sections opened by an event alone. The scratchpad is left out because navigate has to check a
// setting and start a thread for it.
constexpr std::array<std::string_view, 6> kSections{"agent", "notes", "general", "history", "meeting", "dictionary"};

bool ascii_lower_letter(char c) { return c >= 'a' && c <= 'z'; }

bool is_blank(std::string_view s) { return core::text::trim(s).empty(); }

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& list, std::string_view v) {
  for (auto item : list) {
    if (item == v) return true;
  }
  return false;
}

// settings::update on the live settings (`change` answers whether it
// changed anything); the save is announced. Without a store the change
// stays in memory; a failed save too, and the front end still reloads.
template <class Change>
bool write_settings(const host::AppHandle& app, Change change) {
  auto state = app.state<settings::SettingsState>();
  if (!state) return false;
  const auto store = app.state<settings::SettingsStore>();
  // settings::update answers whether the save worked, so the callback hands its own answer out
  // through this variable.
  bool changed = false;
  auto saved = settings::update(*state, store.get(), [&](settings::AppSettings& s) {
    changed = change(s);
    return changed;
  });
  // Tested before the save result: when nothing changed there is neither a warning nor an event.
  if (!changed) return false;
  if (!saved) {
    core::log::warn(kVoiceCommandsLog, "[Quelby] voice command settings save failed: {}",
                    core::redact_for_log(saved.error().message));
  }
  (void)app.emit(settings::kSettingsChangedEvent, "null");
  return true;
}

CommandOutcome set_mode(const host::AppHandle& app, const llm::VoiceCommand& command) {
  if (!one_of(kModes, command.value)) return command_done("Unknown mode: " + command.value);
  // The callback answers true even if the mode was already set, so the change event goes out each
  // time.
  write_settings(app, [&](settings::AppSettings& s) {
    s.llm_mode = command.value;
    s.llm_enabled = true;  // choosing a style by voice switches the rework on
    return true;
  });
  return command_done(command.description);
}

// The member pointer lets one function serve both llm_enabled and context_aware. Although the
// actions are called toggles, the value decides: the flag is set, not flipped.
CommandOutcome set_flag(const host::AppHandle& app, const llm::VoiceCommand& command,
                        bool settings::AppSettings::*field) {
  // Only the exact text "true" switches on; "True", "on" and an empty value all switch off.
  const bool on = command.value == "true";
  write_settings(app, [&](settings::AppSettings& s) {
    s.*field = on;
    return true;
  });
  return command_done(command.description);
}

// The value is resolved to a code first, so "German" and "DE" both store "de", and an unknown
// language leaves the settings alone.
CommandOutcome set_language(const host::AppHandle& app, const llm::VoiceCommand& command) {
  const auto code = resolve_dictation_language(command.value);
  if (!code) return command_failed(fmt::format("\"{}\" isn't a recognized dictation language", command.value));
  const bool changed = write_settings(app, [&](settings::AppSettings& s) {
    // Answering false here keeps a repeated request from saving and from sending the change event.
    if (s.language == *code) return false;
    s.language = *code;
    return true;
  });
  if (!changed) return command_done("Already in " + *code);
  return command_done_or(command, "Dictation language set to " + *code);
}

CommandOutcome navigate(const host::AppHandle& app, const llm::VoiceCommand& command) {
  const std::string& section = command.value;
  if (one_of(kSections, section)) {
    commands::emit_json(app, "command-navigate", section);
    return command_done_or(command, "Opened " + section);
  }
  if (section != "scratchpad") return command_failed("Unknown app section " + section);
  bool enabled = false;
  if (auto state = app.state<settings::SettingsState>()) {
    // The lock covers just the read of this flag and is released before the scratchpad thread is
    // started.
    std::lock_guard lock(state->mutex);
    enabled = state->value.scratchpad_enabled;
  }
  if (!enabled) return command_refused("The scratchpad is turned off in Settings");
  auto services = dictation_services(app);
  // The hook may be unset, so it is tested before the call.
  if (!services->scratchpad_spawn_mic_thread) return command_failed("the scratchpad is not available in this build");
  services->scratchpad_spawn_mic_thread(app);
  return command_done("Opened the scratchpad");
}

CommandOutcome clear_agent_history(const host::AppHandle& app, const llm::VoiceCommand& command) {
  if (auto d = app.state<DictationState>()) {
    agent_history_clear(app, *d);
  } else {
    (void)app.emit("agent-history-updated", "null");
  }
  return command_done_or(command, "Agent conversation history cleared");
}

CommandOutcome search_notes(const host::AppHandle& app, const llm::VoiceCommand& command) {
  // An empty query is allowed and opens the search without a term. A value of " budget " is sent,
  // and reported, as "budget".
  const std::string query(core::text::trim(command.value));
  commands::emit_json(app, "command-note-search", query);
  if (!is_blank(command.description)) return command_done(command.description);
  return command_done(query.empty() ? "Opened notes search" : "Searching notes for: " + query);
}

// Must name each action that text_edit handles, including those in kModelEdits. An action added to
// the table but not here would never reach it.
bool is_text_edit(std::string_view a) {
  return a == "undo" || a == "delete_last_sentence" || a == "shorten" || a == "formalize" || a == "bulletize" ||
         a == "apply_instruction";
}
// Of these, search_notes is handled in this file; the others go to execute_note_command.
bool is_note_action(std::string_view a) {
  return a == "open_note" || a == "create_note" || a == "delete_note" || a == "rename_note" || a == "search_notes";
}
bool is_meeting_action(std::string_view a) {
  return a == "start_meeting" || a == "stop_meeting" || a == "generate_meeting_protocol" || a == "summarize_meeting";
}

// One row for each edit that needs the model. `done` is what the user is told when the command has
// no description.
struct ModelEdit {
  std::string_view action;
  std::string_view instruction;  // empty: the spoken value, or the bullet-list text
  std::string_view done;
};
constexpr std::array<ModelEdit, 4> kModelEdits{{
    {"shorten", "Make this text shorter while preserving the core meaning.", "Shortened the text"},
    {"formalize", "Rewrite this text in a more formal professional tone.", "Made the text more formal"},
    {"bulletize", "", "Converted text to bullet list"},
    {"apply_instruction", "", "Applied custom edit instruction"},
}};

// Undo and deleting a sentence are done without a model; the other edits are looked up in
// kModelEdits.
CommandOutcome text_edit(const host::AppHandle& app, const DictationOptions& options,
                         const llm::VoiceCommand& command) {
  const std::string& action = command.action;
  if (action == "undo") {
    if (auto undone = undo_last_injected_edit(app); !undone) return command_failed(undone.error().message);
    return command_done_or(command, "Undid last injected text");
  }
  if (action == "delete_last_sentence") {
    // Fetched after the undo branch, because undo needs no selection or last dictation to work on.
    const auto target = take_edit_target(app.state<input::InputState>().get(), app.state<DictationState>().get());
    if (!target) return command_failed(kNoEditableText);
    if (auto replaced = apply_command_replacement(app, options.paste, *target, remove_last_sentence(target->text));
        !replaced) {
      return command_failed(replaced.error().message);
    }
    return command_done_or(command, "Deleted last sentence");
  }
  for (const auto& edit : kModelEdits) {
    if (edit.action != action) continue;
    std::string_view instruction = edit.instruction;
    // Bulletize takes its wording from the shared shortcut text, so both ways of asking for a list
    // send the model the same instruction. A custom edit sends the command's value as it is.
    if (action == "bulletize") instruction = shortcut_instruction_text(InstructionShortcut::Bulletize);
    if (action == "apply_instruction") instruction = command.value;
    if (auto edited = apply_edit_instruction(app, options, instruction); !edited) {
      return command_failed(edited.error().message);
    }
    return command_done_or(command, std::string(edit.done));
  }
  // Reached only if is_text_edit lets through an action that neither a branch above nor the table
  // knows.
  return command_failed("Unknown edit " + action);
}

}  // namespace

CommandOutcome command_done(std::string text) { return {CommandOutcomeKind::Done, std::move(text)}; }
// The prefix is added here, so callers pass the bare reason. Done and Refused texts are used
// without one.
CommandOutcome command_failed(std::string_view reason) {
  return {CommandOutcomeKind::Failed, std::string(kCommandFailedPrefix) + std::string(reason)};
}
CommandOutcome command_refused(std::string text) { return {CommandOutcomeKind::Refused, std::move(text)}; }
// A description of only white space counts as missing, so the user still gets the fallback
// sentence.
CommandOutcome command_done_or(const llm::VoiceCommand& command, std::string fallback) {
  return command_done(is_blank(command.description) ? std::move(fallback) : command.description);
}

// Accepts a two-letter code or an English name, in either case and with outer white space: " FR "
// and "French" both give "fr". "Deutsch" gives nothing, as only English names are listed.
std::optional<std::string> resolve_dictation_language(std::string_view value) {
  const std::string lowered = core::text::ascii_lower(core::text::trim(value));
  if (lowered.empty()) return std::nullopt;
  // A two-letter word that is no known code is not refused here; it goes on to the comparison by
  // name.
  if (lowered.size() == 2 && ascii_lower_letter(lowered[0]) && ascii_lower_letter(lowered[1])) {
    for (const auto& l : kDictationLanguages) {
      if (l.code == lowered) return std::string(l.code);
    }
  }
  for (const auto& l : kDictationLanguages) {
    if (core::text::ascii_lower(l.name) == lowered) return std::string(l.code);
  }
  return std::nullopt;
}

// The highlighted text wins over the last dictation, so a selection is what gets edited whenever
// one can be read.
std::optional<EditTarget> take_edit_target(const input::InputState* input, const DictationState* d) {
  auto selection = capture_selection_for_edit(input);
  // The outer test is whether the capture worked, the inner one whether anything was selected. A
  // failure is logged, but both cases go on to the last dictation.
  if (selection && *selection) return std::move(**selection);
  if (!selection) {
    core::log::info(kVoiceCommandsLog, "[Quelby] selection capture for a voice edit failed: {}",
                    core::redact_for_log(selection.error().message));
  }
  if (!d) return std::nullopt;
  return last_injection_copy(*d);
}

// Finds the target itself, so callers supply only the instruction. llm_instruction_edit then does
// the replacement as well as the model call, and its error is passed on unchanged.
core::Result<std::string> apply_edit_instruction(const host::AppHandle& app, const DictationOptions& options,
                                                 std::string_view instruction) {
  const auto target = take_edit_target(app.state<input::InputState>().get(), app.state<DictationState>().get());
  if (!target) return core::fail(core::Error(core::ErrorKind::NotFound, std::string(kNoEditableText)));
  return llm_instruction_edit(app, options, *target, instruction);
}

CommandOutcome execute_voice_command(const host::AppHandle& app, const llm::VoiceCommand& command) {
  // A copy of the settings taken at the start. It serves the checks and options below; helpers
  // that change settings go to the live ones through write_settings.
  const settings::AppSettings s = settings::current_settings(app);
  const std::string& action = command.action;
  if (action == "set_mode") return set_mode(app, command);
  if (action == "toggle_llm") return set_flag(app, command, &settings::AppSettings::llm_enabled);
  if (action == "toggle_context_aware") return set_flag(app, command, &settings::AppSettings::context_aware);
  if (action == "set_language") return set_language(app, command);
  if (action == "terminal_mode_on" || action == "terminal_mode_off") {
    const bool on = action == "terminal_mode_on";
    // Terminal mode is a flag in the dictation state, not a setting, so this does not save it or
    // announce a settings change.
    if (auto d = app.state<DictationState>()) d->terminal_mode.exchange(on);
    return command_done(on ? "Terminal mode on — pasting with Ctrl+Shift+V" : "Terminal mode off — pasting with Ctrl+V");
  }
  if (action == "navigate") return navigate(app, command);
  if (action == "clear_agent_history") return clear_agent_history(app, command);
  if (is_text_edit(action)) {
    // Refused rather than failed: the command was understood but is switched off, so the text
    // carries no failure prefix.
    if (!s.advanced_command_actions) return command_refused("Advanced edit commands are disabled in Settings");
    return text_edit(app, dictation_options_from_settings(s), command);
  }
  // An empty answer means the launch code did not take the action, and the note and meeting checks
  // below get their turn.
  if (auto launched = execute_launch_command(app.state<DictationState>().get(), app.state<text::TextState>().get(),
                                             dictation_options_from_settings(s).launch, command)) {
    return std::move(*launched);
  }
  if (is_note_action(action)) {
    // Guards search_notes as well, so no search event is sent while notes are off.
    if (!s.notes_enabled) return command_refused("Notes are disabled in Settings");
    if (action == "search_notes") return search_notes(app, command);
    return execute_note_command(app, command, s.notes_default_notebook);
  }
  if (is_meeting_action(action)) return execute_meeting_command(app, command);
  // Nothing ran: the pill says so, whatever the model wrote.
  if (!is_blank(command.description)) return {CommandOutcomeKind::Failed, command.description};
  // Built directly instead of through command_failed, so the sentence appears without the failure
  // prefix. A value of "foo" gives: Didn't understand: "foo".
  return {CommandOutcomeKind::Failed, fmt::format("Didn't understand: \"{}\"", command.value)};
}

}  // namespace quelby::dictation
