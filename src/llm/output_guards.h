#pragma once
// Whether a model's reply to an enhancement may replace the dictated text:
// pure text checks that reject answers, refusals, paraphrases and dropped
// content, with a sentence splice when only part of a long reply fails.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quelby::llm {

struct GuardOutcome {
  std::string text;                  // the text to use
  std::optional<std::string> label;  // the guard that intervened; none when accepted
};

// The codes, in the order the guards run.
inline constexpr std::string_view kGuardDropsLineBreak = "drops_line_break";
inline constexpr std::string_view kGuardAssistantAnswer = "assistant_answer";
inline constexpr std::string_view kGuardDroppedQuestion = "dropped_question";
inline constexpr std::string_view kGuardDroppedProhibition = "dropped_prohibition";
inline constexpr std::string_view kGuardDropsPreservedWord = "drops_preserved_word";
inline constexpr std::string_view kGuardProtectedShortToken = "protected_short_token";
inline constexpr std::string_view kGuardAddedContentWord = "added_content_word";
inline constexpr std::string_view kGuardParaphrase = "paraphrase";
inline constexpr std::string_view kGuardEmpty = "empty";
inline constexpr std::string_view kGuardOnlyPreamble = "only_preamble";

// `dictation` is the text sent for enhancement, `reply` the whole answer
// (for a stream: every piece joined). Never fails: at worst the dictation
// comes back with a label.
GuardOutcome llm_guard_enhancement_output(std::string_view dictation, std::string_view reply, std::string_view mode,
                                          std::string_view language_code);

// The first guard that trips, or none.
std::optional<std::string_view> llm_output_guard_check(std::string_view dictation, std::string_view candidate,
                                                       bool self_corrected);

bool guard_dropped_line_breaks(std::string_view dictation, std::string_view candidate);
bool guard_assistant_answer(std::string_view dictation, std::string_view candidate);
bool guard_dropped_question(std::string_view dictation, std::string_view candidate);
bool guard_dropped_prohibition(std::string_view dictation, std::string_view candidate);
bool guard_dropped_preserved_word(std::string_view dictation, std::string_view candidate);
bool guard_protected_short_token(std::string_view dictation, std::string_view candidate);
bool guard_added_content_word(std::string_view dictation, std::string_view candidate);
bool guard_paraphrase(std::string_view dictation, std::string_view candidate, bool self_corrected);

// Runs of alphanumeric characters, lower-cased.
std::vector<std::string> lowercase_words(std::string_view text);
// Lower-cased words (apostrophes kept inside) longer than 2 bytes that are
// not stop words, in text order.
std::vector<std::string> content_words(std::string_view text);
unsigned count_prohibitions(std::string_view text);
bool has_first_person_word(std::string_view text);
bool has_second_person_word(std::string_view text);

// The dictation takes words back ("no I mean", the language's own cues).
bool dictation_is_self_corrected(std::string_view dictation, std::string_view language_code);
// The reply without a leading "here is the cleaned text:" and one pair of
// enclosing quotes, trimmed.
std::string strip_preamble_and_quotes(std::string_view reply);

struct InstructionReply {
  bool is_marker = false;  // the model declined: not an edit instruction
  std::string text;        // the reason when declined, else the edited text
};
InstructionReply llm_strip_not_an_instruction_marker(std::string_view reply);

bool llm_provider_is_openai(std::string_view provider);

}  // namespace quelby::llm
