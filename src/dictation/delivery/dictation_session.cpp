/*
 * Carries one dictation from its recorded samples to delivered text on the calling thread. It
 * first fixes the application the text is meant for, then transcribes, cleans, formats, optionally
 * enhances and delivers the text, and finally records and counts it. Each stage works on the
 * output of the one before, while the focused application and the effective mode are settled once
 * and reused. The remembered focus slots in the shared state are emptied along the way, so they
 * serve one dictation only.
 */
#include "dictation/delivery/dictation_session.h"

#include "core/log.h"
#include "core/log_safety.h"
#include "core/text.h"
#include "dictation/capture/target_app.h"
#include "dictation/capture/transcription.h"
#include "dictation/delivery/dictation_record.h"
#include "dictation/delivery/dictation_statistics.h"
#include "dictation/delivery/enhancement.h"
#include "dictation/delivery/final_injection.h"
#include "dictation/delivery/learning.h"
#include "dictation/dictation_options.h"
#include "dictation/dictation_services.h"
#include "dictation/dictation_state.h"
#include "dictation/overlay/capture_pill.h"
#include "host/shell.h"
#include "input/app_classifier.h"
#include "input/input_state.h"
#include "text/postprocess.h"
#include "text/smart_formatting.h"

namespace quelby::dictation {
namespace {

constexpr std::string_view kDictationSessionLog = "quelby_lib::dictation::session";

std::string lowered(std::string_view s) { return core::text::to_lower_or_same(s); }

// An unknown name is not treated as our own application; callers test for a missing name
// themselves.
bool is_self(const std::optional<std::string>& name) { return name && input::is_self_app_identity(*name); }

}  // namespace

FocusedApp settle_focused_app(DictationState& d, const input::AppContext* context, const ModeOptions& options,
                              std::optional<FocusTarget> foreground) {
  // With its window when the caller knows it: an edit or undo later must
  // not land in another window of the same application.
  std::optional<FocusTarget> now;
  // A foreground window of our own is passed over, as the text is not meant for it; the context is
  // then asked for a name instead.
  if (foreground && foreground->app_name && !is_self(foreground->app_name)) {
    now = std::move(foreground);
  } else if (context) {
    if (auto name = context->focused_app_name(); name && !is_self(name)) {
      // The context knows only the name, so the window fields stay empty.
      now = FocusTarget{.platform_id = std::nullopt, .second_text = std::nullopt, .app_name = std::move(*name)};
    }
  }
  std::optional<FocusTarget> remembered;
  std::optional<std::string> pre_recording;
  {
    // Both slots are emptied even when `now` is already known, otherwise the next dictation could
    // pick up this one's target. The two locks are taken one after the other and never held
    // together.
    std::lock_guard lock(d.focus_target.mutex);
    remembered = std::exchange(d.focus_target.value, std::nullopt);
  }
  {
    std::lock_guard lock(d.pre_recording_app.mutex);
    pre_recording = std::exchange(d.pre_recording_app.value, std::nullopt);
  }

  FocusedApp out;
  // What is focused now wins over what was remembered. If our own window is in front, the context
  // has no answer and the remembered target names "Editor", the target and the name both come from
  // "Editor".
  out.target = now ? std::move(now) : std::move(remembered);
  if (out.target && out.target->app_name) {
    // The name follows the target whenever it has one, so the mode and the paste are not chosen
    // for two different applications.
    out.app_name = out.target->app_name;
  } else if (auto name = context ? context->focused_app_name() : std::nullopt; name && !is_self(name)) {
    out.app_name = std::move(name);
  } else {
    // The last resort gives a name only; `out.target` is not filled from it.
    out.app_name = std::move(pre_recording);
  }
  // The press-time slot stays empty, so a later dictation never sees it.
  d.pre_recording_app.set(std::nullopt);

  if (out.app_name) {
    core::log::info(kDictationSessionLog, "[Quelby] Focused app: {} (category: {}, paste_category: {})", *out.app_name,
                    input::app_category(*out.app_name),
                    context ? context->paste_category(*out.app_name) : std::string(input::app_category(*out.app_name)));
  } else {
    core::log::info(kDictationSessionLog, "[Quelby] Focused app detection unavailable");
    if (options.context_aware && options.llm_enabled) {
      core::log::info(kDictationSessionLog, "[Quelby] Focused app detection unavailable; using base LLM mode");
    }
  }
  return out;
}

EffectiveMode effective_mode(const ModeOptions& options, const text::FormattingOptions& formatting,
                             const std::optional<std::string>& app_name, const input::AppContext* context) {
  EffectiveMode out;
  // The general settings are the starting point, and they stay in force when no profile matches or
  // the application is unknown.
  out.mode = options.llm_mode;
  out.custom_prompt = options.llm_custom_prompt;
  if (options.context_aware && options.llm_enabled && app_name) {
    // Set only with context awareness, enhancement and a name all present; otherwise the category
    // keeps its default.
    out.app_category = context ? context->app_category(*app_name) : std::string(input::app_category(*app_name));
    const std::string name = lowered(*app_name);
    for (const auto& profile : options.app_profiles) {
      const std::string cls = lowered(core::text::trim(profile.app_class));
      // A class matches anywhere in the name, ignoring case: " Mail " is trimmed and lowered to
      // "mail" and matches "Webmail Client". An empty class is skipped because it would be found
      // in every name.
      if (cls.empty() || name.find(cls) == std::string::npos) continue;
      const bool has_prompt = !core::text::trim(profile.custom_prompt).empty();
      out.custom_prompt = has_prompt ? profile.custom_prompt : options.llm_custom_prompt;
      // A profile with its own prompt switches to "custom" whatever its llm_mode says. A blank
      // prompt counts as none: the profile's mode is then used with the general prompt.
      out.mode = has_prompt ? std::string("custom") : profile.llm_mode;
      // The first match wins, so the order of the profiles in the settings matters when two
      // classes fit the same name.
      break;
    }
  }
  // With formatting off the flags stay at their defaults, and the single switches are not looked
  // at.
  if (formatting.enabled) {
    out.flags = SmartFormattingFlags{.enabled = true,
                                     .paragraphs = formatting.paragraphs,
                                     .list_detection = formatting.list_detection,
                                     .backtrack = formatting.backtrack};
  }
  return out;
}

void dictation_session(const host::AppHandle& app, settings::AppSettings settings) {
  const auto dictation = app.state<DictationState>();
  if (!dictation) return;
  const auto input = app.state<input::InputState>();
  // A borrowed pointer: `input` must stay in scope for as long as it is used. It may be null, and
  // the helpers that take it check for that.
  const input::AppContext* context = input ? input->app_context.get() : nullptr;
  const DictationOptions options = dictation_options_from_settings(settings);

  // Done before the transcription, which takes time in which the user may move to another window.
  // The target is therefore the one at the start of the session.
  const FocusedApp focused = settle_focused_app(*dictation, context, options.mode, focused_target(input.get()));

  const auto transcription = transcribe_recording(app, options, true);
  // Without a transcript nothing is delivered, recorded or counted here; the focus slots have
  // already been emptied.
  if (!transcription) return;
  // The log gets counts only, here and after formatting, so the dictated words stay out of it.
  const auto raw_counts = core::count_chars_and_words(transcription->result.text);
  core::log::info(kDictationSessionLog, "[Quelby] Dictation transcript captured (chars={}, words={})", raw_counts.chars,
                  raw_counts.words);

  const std::string cleaned =
      text::postprocess_clean_transcript(transcription->result.text, settings.filler_words, settings.custom_dictionary);
  // Fed with the cleaned text before formatting and enhancement, so the suggestions come from what
  // was spoken and not from a model's wording.
  mine_word_suggestions(learning_sink(app), cleaned);

  const EnhancementInputs enhancement = enhancement_inputs(app);
  // Decided before formatting because the formatter takes it as an argument; the same value
  // decides below whether the enhancement runs, so the two stages agree.
  const bool llm_ready = dictation_llm_ready(enhancement.llm, options.enhancement);
  const std::string formatted =
      text::smart_format_transcript(cleaned, options.text.formatting, options.text.prompt.language, llm_ready);
  const auto formatted_counts = core::count_chars_and_words(formatted);
  core::log::info(kDictationSessionLog, "[Quelby] Dictation post-process complete (chars={}, words={})", formatted_counts.chars,
                  formatted_counts.words);

  const EffectiveMode mode = effective_mode(options.mode, options.text.formatting, focused.app_name, context);
  // The application's name reaches the enhancement only under the same three conditions that let
  // effective_mode() look for a profile.
  const bool with_context = options.mode.context_aware && options.mode.llm_enabled && focused.app_name;

  // The fallback: without a ready model the formatted text goes to delivery unchanged and is
  // marked as not streamed.
  EnhancementResult enhanced{.final_text = formatted, .streamed = false};
  if (llm_ready) {
    enhanced = enhance_dictation(enhancement, options,
                                 EnhancementRequest{.formatted_text = formatted,
                                                    .mode = mode.mode,
                                                    .custom_prompt = mode.custom_prompt,
                                                    .app_name = with_context ? focused.app_name : std::nullopt,
                                                    .app_category = mode.app_category});
  }

  // The result also says whether text was already streamed and whether typing failed, so delivery
  // receives both along with the text. The formatted text goes along as a copy, since the record
  // below needs it again.
  const auto delivery = deliver_final_text(delivery_inputs(app), options,
                                           FinalText{.text = std::move(enhanced.final_text),
                                                     .streamed = enhanced.streamed,
                                                     .typing_error = std::move(enhanced.typing_error),
                                                     .formatted_text = formatted,
                                                     .app_name = focused.app_name,
                                                     .app_category = mode.app_category,
                                                     .focus_target = focused.target});

  // Only text that reached the field is watched for the user's corrections.
  if (delivery.delivered) {
    watch_for_corrections(learning_sink(app), *dictation, delivery.text,
                          focused.target ? focused.target->platform_id : std::nullopt);
  }
  // Runs for a failed delivery too, so the text can still be kept. It uses the text that delivery
  // reports, not the one handed to it, and keeps the raw and formatted stages for comparison.
  record_dictation(*dictation, record_sinks(app), options.record,
                   DictationOutcome{.raw_text = transcription->result.text,
                                    .formatted_text = formatted,
                                    .final_text = delivery.text,
                                    .model_label = transcription->result.model_label,
                                    .source = transcription->result.source,
                                    .app_name = focused.app_name,
                                    .app_category = mode.app_category,
                                    .paste_failure = delivery.paste_failure});
  // A failed paste still counts, but keeps its error pill.
  dictation_statistics(app, options.statistics,
                       DictationFigures{.final_text = delivery.text,
                                        .speaking_ms = transcription->result.duration_ms,
                                        .app_category = mode.app_category,
                                        .delivered = delivery.delivered});
}

}  // namespace quelby::dictation
