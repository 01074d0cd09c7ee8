/*
 * Takes one spoken edit from the hotkey to the changed text. start_instruction_mode runs the
 * checks, parks the text to edit in DictationState's instruction_target, opens the microphone and
 * starts a session thread. On that thread process_instruction transcribes the recording, takes the
 * parked target back out and goes one of two ways: a fixed shortcut, or a model call whose reply
 * is checked before it replaces anything. The target is parked before recording starts, so the
 * edit applies to what was chosen at the hotkey, not to what is selected when the speaker
 * finishes.
 */
#include "dictation/modes/instruction_mode.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <memory>
#include <mutex>
#include <utility>

#include "account/session_commands.h"
#include "audio/audio_state.h"
#include "audio/capture.h"
#include "commands/events.h"
#include "commands/reply.h"
#include "core/log.h"
#include "core/log_safety.h"
#include "core/text.h"
#include "core/thread.h"
#include "dictation/capture/auto_stop_config.h"
#include "dictation/capture/capture_start.h"
#include "dictation/capture/media_auto_pause.h"
#include "dictation/capture/target_app.h"
#include "dictation/capture/transcription.h"
#include "dictation/capture_session.h"
#include "dictation/dictation_state.h"
#include "dictation/modes/in_place_edit.h"
#include "dictation/modes/instruction_edit.h"
#include "dictation/overlay/capture_pill.h"
#include "dictation/overlay/overlay.h"
#include "dictation/overlay/overlay_meeting.h"
#include "host/shell.h"
#include "input/app_classifier.h"
#include "input/input_state.h"
#include "llm/output_guards.h"
#include "meeting/meeting_state.h"
#include "settings/current_settings.h"
#include "settings/settings_state.h"

namespace quelby::dictation {

// Goes in as the last line of the recogniser prompt that process_instruction builds, after the
// user's own prompt and the passage being edited.
const std::string_view kInstructionRecogniserPrompt =
    "I will now give a short editing instruction. For example: please delete the sentence before the question mark, "
    "remove the comma after that word, replace 'foo' with 'bar', change 'planned' to 'notified', change the word "
    "'planned' to 'notified', change the last word to 'notified', shorten this paragraph, expand the second "
    "sentence, capitalize the first word, lowercase the last letter, translate to French, rewrite this in a more "
    "formal tone, summarize this in one line, undo the last change, turn this into a bullet list, add a period at "
    "the end.";

namespace {

constexpr std::string_view kInstructionModeLog = "quelby::dictation::instruction";

// The first `n` characters of `text` and "…" when it is longer.
std::string cut_chars(std::string_view text, std::size_t n) {
  // The head is a prefix of the text, so equal sizes mean that nothing was cut. The ellipsis comes
  // on top of the limit: with n = 60, a text of 61 characters becomes 60 characters plus the
  // ellipsis.
  const std::string_view head = core::text::truncate_chars(text, n);
  if (head.size() == text.size()) return std::string(text);
  return fmt::format("{}\xE2\x80\xA6", head);
}

// The limit counts the spoken phrase alone, not the word "Heard" or the quotes. Trimming comes
// first, so a transcript of nothing but white space reads as nothing heard.
std::string heard_text(std::string_view instruction, std::size_t limit) {
  const std::string_view trimmed = core::text::trim(instruction);
  if (trimmed.empty()) return "No instruction heard";
  return fmt::format("Heard: \"{}\"", cut_chars(trimmed, limit));
}

// Builds a new state on each call, so a detail or transcript that the caller leaves out is sent as
// empty instead of being carried over from the pill before.
void set_instruction_pill(const host::AppHandle& app, OverlayKind kind, std::string label,
                          std::optional<std::string> detail = std::nullopt,
                          std::optional<std::string> transcript = std::nullopt) {
  OverlayState state;
  state.kind = kind;
  state.mode = OverlayMode::Instruction;
  state.mode_label = "Instruction";
  state.label = std::move(label);
  state.detail = std::move(detail);
  state.transcript = std::move(transcript);
  pill_set(app, std::move(state));
}

// For refusals before the microphone is opened: the capture was claimed before
// start_instruction_mode ran, so a refusal has to give it back.
void refuse_start(const host::AppHandle& app) {
  release_capture(app);
  media_auto_pause_release(app);
}

// The edit has replaced the text (or the Undo shortcut took it back).
void finish_with_result(const host::AppHandle& app, const DictationOptions& options, const EditTarget& before,
                        const std::string& text, bool from_shortcut, bool undone) {
  auto d = app.state<DictationState>();
  // `before` is the target as it was ahead of the edit, which is what an undo needs. Undo itself
  // is not recorded, or taking an edit back would create a new entry to undo.
  if (!undone && d) {
    push_instruction_undo(*d, before);
    (void)app.emit("instruction-undo-available", "true");
  }
  // The "command-result" event is for shortcuts; a model edit is reported by the pill alone. An
  // empty text, as the Undo shortcut passes, keeps the plain "Done".
  if (from_shortcut) {
    std::string message = "Done";
    if (!text.empty()) {
      const auto counts = core::count_chars_and_words(text);
      // Counts go to the log, not the user's text.
      core::log::info(kInstructionModeLog, "[Quelby] Instruction result ready (chars={}, words={})", counts.chars, counts.words);
      // Cut on a character boundary, so the event stays valid UTF-8.
      const std::string_view head = core::text::truncate_bytes(text, 50);
      // The limit is in bytes: a text of 50 bytes is shown whole, while 51 ASCII characters give
      // the first 50 and three dots.
      message = head.size() == text.size() ? fmt::format("Applied: {}", text) : fmt::format("Applied: {}...", head);
    }
    commands::emit_string(app, "command-result", message);
  }
  // The label follows the paste option. An empty shortcut result has nothing that was inserted or
  // copied, so it gets "Done" instead.
  std::string label = options.paste.auto_paste ? "Inserted" : "Copied";
  if (from_shortcut && text.empty()) label = "Done";
  std::optional<std::string> transcript;
  // Text of only white space leaves the transcript unset, so the pill has no blank transcript to
  // show.
  if (!core::text::trim(text).empty()) transcript = text;
  set_instruction_pill(app, OverlayKind::Success, std::move(label), std::nullopt, std::move(transcript));
  schedule_overlay_reset(app, 1500);
  if (from_shortcut) {
    show_overlay(app, false);
    schedule_overlay_hide(app, 2500);
  }
}

// Shared by both edit paths. The user gets the message in full through the event, the pill has a
// short label, and the log gets a redacted copy. Since finish_with_result is not reached, a failed
// edit adds no undo entry.
void finish_with_apply_failure(const host::AppHandle& app, const std::string& message, std::string_view log_prefix) {
  commands::emit_string(app, "transcription-error", message);
  show_overlay_status(app, OverlayKind::Error, OverlayMode::Instruction, "Apply failed", 1800);
  core::log::info(kInstructionModeLog, "{}{}", log_prefix, core::redact_for_log(message));
  show_overlay(app, false);
  schedule_overlay_hide(app, 2500);
}

// These prefixes tell in the log which path failed, as both end in finish_with_apply_failure.
constexpr std::string_view kShortcutFailed = "[Quelby] Instruction shortcut failed: ";
constexpr std::string_view kInjectFailed = "[Quelby] Inject after instruction failed: ";

// Each case finishes by itself, through finish_with_result or finish_with_apply_failure, so the
// caller has nothing left to report.
void run_shortcut(const host::AppHandle& app, const DictationOptions& options, const EditTarget& target,
                  InstructionShortcut shortcut) {
  core::log::info(kInstructionModeLog, "[Quelby] Instruction shortcut detected: {}", instruction_shortcut_name(shortcut));
  switch (shortcut) {
    case InstructionShortcut::DeleteLastSentence: {
      // Done locally without a model: "One. Two." becomes "One." An empty result is passed on
      // here, whereas run_model_edit refuses a blank one.
      const std::string edited = remove_last_sentence(target.text);
      if (auto st = apply_command_replacement(app, options.paste, target, edited); !st) {
        return finish_with_apply_failure(app, st.error().message, kShortcutFailed);
      }
      return finish_with_result(app, options, target, edited, true, false);
    }
    case InstructionShortcut::Bulletize:
    case InstructionShortcut::Shorten:
    case InstructionShortcut::Formalize: {
      // This call both asks the model and replaces the text, so there must be no
      // apply_command_replacement after it.
      auto edited = llm_instruction_edit(app, options, target, shortcut_instruction_text(shortcut));
      if (!edited) return finish_with_apply_failure(app, edited.error().message, kShortcutFailed);
      return finish_with_result(app, options, target, *edited, true, false);
    }
    case InstructionShortcut::Undo: {
      // Undo works on the last injected edit and does not use the target's text. The history is
      // emptied only after success, so a failed undo leaves it as it was.
      if (auto st = undo_last_injected_edit(app); !st) {
        return finish_with_apply_failure(app, st.error().message, kShortcutFailed);
      }
      if (auto d = app.state<DictationState>()) d->instruction_undo_history.set({});
      (void)app.emit("instruction-undo-available", "false");
      return finish_with_result(app, options, target, std::string(), true, true);
    }
  }
}

// The reply must pass four tests before the text is touched: the call succeeded, it is not a
// rejection, it differs from the original, and it is not blank. Each failed test reports to the
// user and returns with the target unchanged.
void run_model_edit(const host::AppHandle& app, const DictationOptions& options, const EditTarget& target,
                    const std::string& instruction) {
  (void)app.emit("enhancing", "true");
  const auto ic = core::count_chars_and_words(instruction);
  const auto tc = core::count_chars_and_words(target.text);
  core::log::info(kInstructionModeLog,
                  "[Quelby] Applying instruction (instruction_chars={}, instruction_words={}, target_chars={}, "
                  "target_words={})",
                  ic.chars, ic.words, tc.chars, tc.words);
  // The "enhancing" events bracket this call. The closing one is sent before the reply is
  // examined, so a failed call ends that state too.
  auto reply = call_instruction_model(app, options.enhancement, target.text, instruction, focused_target_app(app.state<input::InputState>().get(), app.state<DictationState>().get()));
  (void)app.emit("enhancing", "false");
  if (!reply) {
    const std::string& error = reply.error().message;
    commands::emit_string(app, "transcription-error", fmt::format("Instruction failed: {}", error));
    set_instruction_pill(app, OverlayKind::Error, "Instruction failed");
    schedule_overlay_reset(app, 1800);
    core::log::info(kInstructionModeLog, "[Quelby] apply_instruction error: {}", core::redact_for_log(error));
    show_overlay(app, false);
    schedule_overlay_hide(app, 2500);
    return;
  }
  const std::string_view trimmed_instruction = core::text::trim(instruction);
  // The model may answer that the phrase was no edit instruction. This has to be tested before the
  // reply is used as text, or the rejection would be pasted over the user's passage. What is left
  // after the marker is the reason.
  auto classified = llm::llm_strip_not_an_instruction_marker(*reply);
  if (classified.is_marker) {
    const std::string_view reason = core::text::trim(classified.text);
    core::log::info(kInstructionModeLog, "[Quelby] Instruction rejected by classifier (instruction_chars={}, reason={})", ic.chars,
                    core::redact_for_log(reason));
    // The reason is optional: for "nice weather" without one, the stock sentence follows the
    // quoted phrase; otherwise the model's reason does.
    commands::emit_string(app, "transcription-error",
              reason.empty()
                  ? fmt::format("Heard: \"{}\" \xE2\x80\x94 that didn't look like an edit instruction.", trimmed_instruction)
                  : fmt::format("Heard: \"{}\" \xE2\x80\x94 {}", trimmed_instruction, reason));
    set_instruction_pill(app, OverlayKind::Error, instruction_heard_label(instruction));
    // This pill is given longer than the one for a failed call, 3500 against 1800, and the hide is
    // moved back to match.
    schedule_overlay_reset(app, 3500);
    show_overlay(app, false);
    schedule_overlay_hide(app, 4200);
    return;
  }
  const std::string& edited = classified.text;
  const auto ec = core::count_chars_and_words(edited);
  core::log::info(kInstructionModeLog, "[Quelby] Instruction result ready (chars={}, words={})", ec.chars, ec.words);
  // Trimming both sides makes a reply that differs only in outer white space count as no change,
  // so it is neither applied nor added to the undo history. The trimming is for the comparison
  // only; a reply that is applied keeps its own white space.
  if (core::text::trim(edited) == core::text::trim(target.text)) {
    core::log::info(kInstructionModeLog, "[Quelby] Instruction no-op: LLM returned original text");
    commands::emit_string(app, "transcription-error",
              fmt::format("Heard: \"{}\" \xE2\x80\x94 instruction had no effect. Try a more specific command.",
                          trimmed_instruction));
    show_instruction_overlay_error(app, instruction_heard_label(instruction));
    show_overlay(app, false);
    schedule_overlay_hide(app, 4200);
    return;
  }
  // A blank answer is a failed call, never an instruction to wipe the text.
  if (core::text::trim(edited).empty()) {
    return finish_with_apply_failure(app, "Edit failed: the language model returned no text.", kInjectFailed);
  }
  if (auto st = apply_command_replacement(app, options.paste, target, edited); !st) {
    return finish_with_apply_failure(app, st.error().message, kInjectFailed);
  }
  finish_with_result(app, options, target, edited, false, false);
}

std::optional<EditTarget> take_editing_target(DictationState& d) {
  auto record = d.instruction_target.take();
  if (!record) return std::nullopt;
  // Moves the target out of the record, so another holder of the same record would find it moved
  // from. process_instruction lets go of the record it read earlier before it calls this.
  return std::move(record->target);
}

}  // namespace

// White space is normalised before the cut, so line breaks and runs of spaces do not use up the 60
// characters.
std::string edit_target_preview(std::string_view text) {
  return fmt::format("\xE2\x80\x9C{}\xE2\x80\x9D", cut_chars(core::text::normalize_whitespace(text), 60));
}

std::string instruction_heard_label(std::string_view instruction) { return heard_text(instruction, 36); }

// The checks run in order: account, text to edit, audio state, microphone. Each early exit must
// give the capture back, because it was claimed before this call.
void start_instruction_mode(const host::AppHandle& app) {
  const auto d = app.state<DictationState>();
  settings::AppSettings settings = settings::current_settings(app);
  if (auto meeting = app.state<meeting::MeetingState>(); meeting && meeting->meeting_app_suggestion.get()) {
    dismiss_meeting_suggestion(app);
  }
  auto preflight = account::cloud_reauth_preflight(app, settings);
  // -1 means not refused; any other value is the code handed to show_preflight_error. Cloud
  // transcription without an account e-mail uses code 0, but only if the first check found
  // nothing, so its code takes precedence.
  int refused = preflight == account::ReauthPreflight::ready ? -1 : static_cast<int>(preflight);
  if (refused < 0 && settings.stt_backend == "cloud" && core::text::trim(settings.cloud_user_email).empty()) refused = 0;
  if (refused >= 0) {
    core::log::info(kInstructionModeLog, "[Quelby] AI instruction blocked pre-flight");
    show_preflight_error(app, "instruction", refused);
    return refuse_start(app);
  }

  std::optional<EditTarget> target;
  // A failed capture and an empty selection both leave the target unset and fall back to the last
  // dictation; only the failure is logged.
  if (auto selection = capture_selection_for_edit(app.state<input::InputState>().get()); !selection) {
    core::log::info(kInstructionModeLog, "[Quelby] AI instruction: selection capture error: {}", selection.error().message);
  } else {
    target = std::move(*selection);
  }
  if (!target && d) target = last_injection_copy(*d);
  // Without the dictation state there is nowhere to park a target, so that case ends here too, and
  // `d` can be used freely below.
  if (!target || !d) {
    core::log::info(kInstructionModeLog, "[Quelby] AI instruction: no editable text available");
    show_overlay_error_with_detail(app, "instruction", "Nothing to edit",
                                   "Highlight some text or dictate something with Quelby, then press the "
                                   "AI-instruction hotkey.");
    return refuse_start(app);
  }

  // Runs before the overlay is shown and the microphone opens, so it notes the app the user was in
  // at the hotkey.
  capture_focused_app_before_recording(app);
  // Parks a copy, because the log line and the pill below still read the local target.
  d->instruction_target.put(std::make_shared<SelectionRecord>(SelectionRecord{*target}));
  core::log::info(kInstructionModeLog, "[Quelby] AI Instruction hotkey: START recording instruction (mode={}, target_chars={})",
                  edit_target_source_name(target->source), core::text::char_count_lossy(target->text));
  emit_overlay_reset(app);
  show_overlay(app, false);

  auto audio = app.state<audio::AudioState>();
  if (!audio) return release_capture(app);
  audio::AutoStopConfig stop = auto_stop_config_for(dictation_options_from_settings(settings).auto_stop);
  // An instruction can be one short word such as "undo", so with auto-stop on, the minimum speech
  // length is set to 300 ms for this recording. In "hold" mode the configured value stays.
  if (settings.auto_stop_enabled && settings.hotkey_mode != "hold") stop.min_speech_ms = 300;
  // Has to be left on the capture before it is opened, so that the request is there when recording
  // starts.
  leave_auto_stop_request(audio->capture, stop);
  if (auto opened = audio::audio_capture_start(*audio, settings.mic_device); !opened) {
    const std::string& error = opened.error().message;
    core::log::info(kInstructionModeLog, "[Quelby] Instruction recording FAILED: {}", core::redact_for_log(error));
    commands::emit_string(app, "transcription-error", fmt::format("Mic error: {}", error));
    set_instruction_pill(app, OverlayKind::Error, "Mic unavailable");
    schedule_overlay_reset(app, 1800);
    hide_overlay(app);
    return release_capture(app);
  }
  core::log::info(kInstructionModeLog, "[Quelby] Instruction recording started OK");
  // Comes after the microphone has opened, so a failed start does not pause what the user is
  // playing.
  spawn_media_auto_pause(app, settings.media_pause_on_record);
  d->capture->recording();
  (void)app.emit("recording-state", "true");
  (void)app.emit("instruction-mode", "true");
  set_instruction_pill(app, OverlayKind::Recording,
                       target->source == EditTargetSource::Selection ? "Listening \xE2\x80\x94 editing selection"
                                                                     : "Listening \xE2\x80\x94 editing last dictation",
                       edit_target_preview(target->text));
  audio::spawn_audio_level_thread(*audio, app);
  start_dictation_streaming(app, dictation_options_from_settings(settings));
  // The thread outlives this call, so the lambda owns its data: `app` is copied and `settings` is
  // moved. Nothing below may read `settings` any more, which is why the streaming options are
  // built above.
  auto thread = core::try_spawn_with_stack("instruction-session", 0,
                                           [app, settings = std::move(settings)](std::stop_token) mutable {
                                             process_instruction(app, std::move(settings));
                                           });
  if (thread) {
    // The handle is given away, so the hotkey call returns at once while the session goes on.
    core::reap_when_done(std::move(*thread));
    return;
  }
  core::log::error(kInstructionModeLog, "[Quelby] instruction session not started: {}", thread.error().message);
  // The microphone is already recording, and without the thread no one would process it, so
  // everything started above is stopped here.
  force_stop(app);
  commands::emit_string(app, "transcription-error", "Could not start the instruction session");
}

// Runs on the session thread. The target is read first for the prompt, and taken only after
// transcription, whether that succeeds or fails, so no old target is left for a later session.
void process_instruction(const host::AppHandle& app, settings::AppSettings settings) {
  const auto d = app.state<DictationState>();
  if (!d) return;
  std::string source;
  // Reads the record without removing it. The last dictation is a stand-by for the prompt only; it
  // never becomes the text to edit in this function.
  if (auto record = d->instruction_target.get()) {
    source = record->target.text;
  } else if (auto last = last_injection_copy(*d)) {
    source = last->text;
  }
  DictationOptions options = dictation_options_from_settings(settings);
  // Blank parts are left out, so they add no empty lines. For a passage "Hello" and no user
  // prompt, the result is the line with "Hello" followed by the fixed examples.
  std::vector<std::string> prompt;
  if (auto user = core::text::trim(options.text.prompt.user_prompt); !user.empty()) prompt.emplace_back(user);
  if (auto passage = core::text::trim(source); !passage.empty()) {
    prompt.push_back(fmt::format("Editing this passage: \"{}\".", cut_chars(passage, 280)));
  }
  prompt.emplace_back(kInstructionRecogniserPrompt);
  // Changes this session's copy of the options, not the saved settings.
  options.text.prompt.user_prompt = fmt::format("{}", fmt::join(prompt, "\n"));

  auto result = transcribe_recording(app, options, false);
  if (!result) {
    d->instruction_target.take();
    (void)app.emit("instruction-mode", "false");
    return;
  }
  (void)app.emit("instruction-mode", "false");
  const std::string instruction = normalize_instruction(result->result.text);
  if (instruction != result->result.text) {
    core::log::info(kInstructionModeLog, "[Quelby] Instruction transcript normalized (before_chars={}, after_chars={})",
                    core::count_chars_and_words(result->result.text).chars, core::count_chars_and_words(instruction).chars);
  }
  const auto counts = core::count_chars_and_words(instruction);
  core::log::info(kInstructionModeLog, "[Quelby] Instruction transcript captured (chars={}, words={})", counts.chars, counts.words);

  // An empty result means that the record was cleared while recording. The edit stops then, as a
  // new guess at the target could change the wrong text.
  auto target = take_editing_target(*d);
  if (!target) {
    core::log::warn(kInstructionModeLog, "[Quelby] Instruction processor: no locked target (race or unexpected reset)");
    show_overlay_error_with_detail(app, "instruction", "Edit cancelled",
                                   "Lost the editing target before recording finished. Highlight the text again and "
                                   "retry.");
    return;
  }
  set_instruction_pill(app, OverlayKind::Processing, "Applying edit", heard_text(instruction, 76));
  // The key is used for matching only: "Shorten, please" is looked up as "shorten please". The
  // model gets the instruction itself, so the case and punctuation of quoted words survive.
  if (auto shortcut = classify_instruction_shortcut(instruction_shortcut_key(instruction))) {
    return run_shortcut(app, options, *target, *shortcut);
  }
  run_model_edit(app, options, *target, instruction);
}

}  // namespace quelby::dictation
