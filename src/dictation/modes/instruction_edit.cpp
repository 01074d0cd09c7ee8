#include "dictation/modes/instruction_edit.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <set>
#include <utility>
#include <vector>

#include "core/log.h"
#include "core/log_safety.h"
#include "core/text.h"
#include "dictation/capture/target_app.h"
#include "dictation/delivery/enhancement.h"
#include "dictation/dictation_state.h"
#include "dictation/modes/in_place_edit.h"
#include "host/keyring.h"
#include "host/shell.h"
#include "input/input_state.h"
#include "llm/feature_config.h"
#include "llm/llm_services.h"
#include "llm/output_guards.h"
#include "llm/providers.h"
#include "llm/tasks.h"

namespace quelby::dictation {
namespace {

constexpr std::string_view kInstructionEditLog = "quelby::dictation::instruction";

struct FirstWordFix {
  std::string_view heard;
  std::string_view meant;
};
constexpr std::array<FirstWordFix, 17> kFirstWordFixes{{
    {"dill", "delete"},       {"dil", "delete"},       {"dilled", "delete"},     {"dell", "delete"},
    {"dialed", "delete"},     {"dialled", "delete"},   {"deal", "delete"},       {"doll", "delete"},
    {"dale", "delete"},       {"delight", "delete"},   {"removes", "remove"},    {"re-move", "remove"},
    {"removed", "remove"},    {"re-write", "rewrite"}, {"rewriteit", "rewrite it"}, {"formalised", "formalize"},
    {"bullet", "bullets"},
}};

constexpr std::array<FirstWordFix, 14> kInlineFixes{{
    {"noun-di", "comma"},
    {"noundi", "comma"},
    {"noundy", "comma"},
    {"noun di", "comma"},
    {"comma-di", "comma"},
    {"the noun", "the comma"},
    {"a noun", "a comma"},
    {"dot point", "period"},
    {"full-stop", "period"},
    {"full stop", "period"},
    {"exclam", "exclamation mark"},
    {"question-mark", "question mark"},
    {"uppercase", "capitalize"},
    {"upper case", "capitalize"},
}};

bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool is_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// How a phrase is tested against the key.
enum class Test : std::uint8_t { Contains, Equals };
struct ShortcutRow {
  InstructionShortcut shortcut;
  Test test;
  std::vector<std::string_view> phrases;
};

const std::vector<ShortcutRow>& shortcut_rows() {
  using S = InstructionShortcut;
  static const std::vector<ShortcutRow> rows = {
      {S::DeleteLastSentence, Test::Contains,
       {"delete last sentence", "delete the last sentence", "delete the sentence", "remove last sentence",
        "remove the last sentence", "remove the sentence"}},
      {S::DeleteLastSentence, Test::Equals, {"delete last", "delete sentence", "deleted sentence", "delete a sentence"}},
      {S::DeleteLastSentence, Test::Contains,
       {"delete this sentence", "delete a sentence", "remove this sentence", "remove a sentence", "dill last sentence",
        "dill the last sentence", "dill the sentence", "dill this sentence"}},
      {S::DeleteLastSentence, Test::Equals, {"dill last", "dill sentence"}},
      {S::DeleteLastSentence, Test::Contains, {"dell last sentence", "dell the last sentence", "dell the sentence"}},
      {S::Undo, Test::Equals, {"undo"}},
      {S::Undo, Test::Contains, {"undo that", "undo the last"}},
      {S::Bulletize, Test::Contains, {"bullet"}},
      {S::Shorten, Test::Contains,
       {"make it shorter", "make this shorter", "make it more concise", "make this more concise", "shorten this"}},
      {S::Shorten, Test::Equals, {"more concise", "shorten", "shorter", "concise", "briefer"}},
      {S::Formalize, Test::Contains,
       {"more formal", "formalize", "rewrite this formally", "rewrite it formally", "professional tone"}},
      {S::Formalize, Test::Equals, {"in formal tone", "formal", "in a formal tone"}},
  };
  return rows;
}

// Words that may stand around a matched phrase without changing what it
// asks for; any other word qualifies the phrase ("delete the sentence about
// pricing", "remove the bullets") and the model decides.
bool neutral_word(InstructionShortcut shortcut, std::string_view word) {
  static const std::set<std::string_view> common = {
      "please", "pls",  "kindly", "can",  "could", "would", "will", "you", "just", "now",  "then",   "ok",
      "okay",   "so",   "and",    "it",   "this",  "that",  "the",  "a",   "an",   "thanks", "thank", "me",
      "for",    "hey",  "quelby", "go",   "ahead", "text",  "all",  "whole"};
  static const std::set<std::string_view> bullets = {"turn", "make", "convert", "format", "put",   "into", "as",
                                                     "to",   "in",   "list",    "point",  "points", "form", "style",
                                                     "change", "rewrite", "with", "of"};
  static const std::set<std::string_view> rewrite = {"make", "sound", "rewrite", "write", "in",   "tone",  "bit",
                                                     "little", "much", "slightly", "more", "way",  "paragraph",
                                                     "change", "to",  "be",     "style", "a",    "lot",   "rephrase"};
  static const std::set<std::string_view> undo = {"change", "edit", "one", "step", "action", "instruction", "last"};
  static const std::set<std::string_view> sentence = {"last", "final", "only"};
  if (common.contains(word)) return true;
  switch (shortcut) {
    case InstructionShortcut::Bulletize: return bullets.contains(word);
    case InstructionShortcut::Shorten:
    case InstructionShortcut::Formalize: return rewrite.contains(word);
    case InstructionShortcut::Undo: return undo.contains(word);
    case InstructionShortcut::DeleteLastSentence: return sentence.contains(word);
  }
  return false;
}

// The phrase occurs in the key, and every word that does not overlap the
// occurrence is neutral.
bool contains_unqualified(std::string_view key, std::string_view phrase, InstructionShortcut shortcut) {
  const std::size_t at = key.find(phrase);
  if (at == std::string_view::npos) return false;
  const std::size_t end = at + phrase.size();
  std::size_t start = 0;
  while (start < key.size()) {
    std::size_t stop = key.find(' ', start);
    if (stop == std::string_view::npos) stop = key.size();
    const bool overlaps = start < end && stop > at;
    if (!overlaps && !neutral_word(shortcut, key.substr(start, stop - start))) return false;
    start = stop + 1;
  }
  return true;
}

bool is_terminator(char c) { return c == '.' || c == '!' || c == '?'; }
bool closes_sentence(char c) { return c == '"' || c == '\'' || c == ')' || c == ']'; }

// The end of a sentence boundary that starts at `pos` (a terminator): past
// the run of terminators and closing marks, when white space follows.
std::optional<std::size_t> boundary_end(std::string_view t, std::size_t pos) {
  std::size_t i = pos;
  while (i < t.size() && is_terminator(t[i])) ++i;
  while (i < t.size() && closes_sentence(t[i])) ++i;
  // The typographic closing quotes, in UTF-8.
  while (t.substr(i, 3) == "\xE2\x80\x9D") i += 3;
  if (i >= t.size()) return std::nullopt;  // the end: the last sentence itself
  std::size_t p = i;
  if (!core::text::is_space(core::text::next_char(t, p))) return std::nullopt;
  return i;
}

std::unexpected<core::Error> edit_failure(std::string message) { return core::fail(core::ErrorKind::Invalid, std::move(message)); }

}  // namespace

std::string_view instruction_shortcut_name(InstructionShortcut shortcut) {
  switch (shortcut) {
    case InstructionShortcut::DeleteLastSentence: return "DeleteLastSentence";
    case InstructionShortcut::Bulletize: return "Bulletize";
    case InstructionShortcut::Shorten: return "Shorten";
    case InstructionShortcut::Formalize: return "Formalize";
    case InstructionShortcut::Undo: return "Undo";
  }
  return "Undo";
}

std::string normalize_instruction(std::string_view transcript) {
  const std::string_view trimmed = core::text::trim(transcript);
  std::string_view first = trimmed;
  std::string_view rest;
  for (std::size_t pos = 0; pos < trimmed.size();) {
    const std::size_t at = pos;
    if (core::text::is_space(core::text::next_char(trimmed, pos))) {
      first = trimmed.substr(0, at);
      rest = core::text::trim_start(trimmed.substr(pos));
      break;
    }
  }
  std::string key = core::text::to_lower_or_same(first);
  // Drop trailing characters that are not letters ("dell," -> "dell").
  while (!key.empty()) {
    std::size_t start = key.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(key[start]) & 0xC0) == 0x80) --start;
    std::size_t p = start;
    if (core::text::is_alphabetic(core::text::next_char(key, p))) break;
    key.resize(start);
  }
  std::string result;
  const auto fix = std::find_if(kFirstWordFixes.begin(), kFirstWordFixes.end(),
                                [&](const FirstWordFix& f) { return f.heard == key; });
  if (fix != kFirstWordFixes.end()) {
    core::log::info(kInstructionEditLog, "[Quelby] normalize_instruction: first-word '{}' \xE2\x86\x92 '{}'", first, fix->meant);
    result = rest.empty() ? std::string(fix->meant) : fmt::format("{} {}", fix->meant, rest);
  } else {
    result = std::string(transcript);
  }
  if (!is_ascii(result)) return result;

  for (const auto& row : kInlineFixes) {
    std::string search = core::text::ascii_lower(result);
    for (;;) {
      const std::size_t at = search.find(row.heard);
      if (at == std::string::npos) break;
      const std::size_t end = at + row.heard.size();
      const bool inside_word = (at > 0 && ascii_alnum(search[at - 1])) || (end < search.size() && ascii_alnum(search[end]));
      if (inside_word) {
        std::fill(search.begin() + static_cast<std::ptrdiff_t>(at), search.begin() + static_cast<std::ptrdiff_t>(end), '\0');
        continue;
      }
      result.replace(at, row.heard.size(), row.meant);
      core::log::info(kInstructionEditLog, "[Quelby] normalize_instruction: inline '{}' \xE2\x86\x92 '{}'", row.heard, row.meant);
      search = core::text::ascii_lower(result);
    }
  }
  return result;
}

std::string instruction_shortcut_key(std::string_view instruction) {
  const std::string lower = core::text::to_lower_or_same(instruction);
  std::string spaced;
  spaced.reserve(lower.size());
  for (std::size_t pos = 0; pos < lower.size();) {
    const std::size_t at = pos;
    const char32_t c = core::text::next_char(lower, pos);
    if (core::text::is_alphanumeric(c)) {
      spaced.append(lower, at, pos - at);
    } else {
      spaced.push_back(' ');
    }
  }
  return core::text::normalize_whitespace(spaced);
}

std::optional<InstructionShortcut> classify_instruction_shortcut(std::string_view key) {
  for (const auto& row : shortcut_rows()) {
    for (const auto phrase : row.phrases) {
      if (row.test == Test::Equals ? key == phrase : contains_unqualified(key, phrase, row.shortcut)) return row.shortcut;
    }
  }
  return std::nullopt;
}

std::string_view shortcut_instruction_text(InstructionShortcut shortcut) {
  switch (shortcut) {
    case InstructionShortcut::Bulletize:
      return "Format this text as bullet points. Each sentence or list-like item becomes one bullet line starting "
             "with \"- \". Only when the text has a clear introductory or framing sentence followed by SEPARATE list "
             "items (e.g. a colon and numbered/dashed items, or multiple distinct items), keep that lead-in on its own "
             "line without a bullet and convert only the items. NEVER output the same content twice \xE2\x80\x94 if "
             "you would write a piece of text both as lead-in and as a bullet, there is no real lead-in: turn the "
             "whole text into bullets instead. A single sentence with no separable items must become exactly one "
             "bullet line (\"- <the sentence>\") with no preceding lead-in copy. Do not summarize, drop, or add "
             "content. Return the full edited text.";
    case InstructionShortcut::Shorten: return "Make this text shorter while preserving the core meaning.";
    case InstructionShortcut::Formalize: return "Rewrite this text in a more formal professional tone.";
    default: return {};
  }
}

std::string remove_last_sentence(std::string_view text) {
  const std::string_view t = core::text::trim_end(text);
  std::optional<std::size_t> cut;
  for (std::size_t i = 0; i < t.size();) {
    if (!is_terminator(t[i])) {
      ++i;
      continue;
    }
    std::size_t run = i;
    while (run < t.size() && is_terminator(t[run])) ++run;
    if (auto end = boundary_end(t, i)) cut = *end;
    i = run;
  }
  if (!cut) return {};
  return std::string(core::text::trim_end(t.substr(0, *cut)));
}

core::Result<std::string> call_instruction_model(const host::AppHandle& app, const EnhancementOptions& options,
                                                 std::string_view text, std::string_view instruction,
                                                 const std::optional<std::string>& focused_app) {
  const auto conn = dictation_llm_connection(llm_reach(app), options);
  if (!conn) return core::fail(core::ErrorKind::Unavailable, "No language model is available in this build");
  const auto& services = conn->services;
  const llm::LlmConnection& config = conn->connection;
  const std::string& key = config.api_key;
  const std::function<core::Result<std::string>(const std::string&)> op = [&](const std::string& k) {
    return llm::llm_apply_instruction(services->client, text, instruction, {config.provider, k, config.model, config.base_url},
                                      focused_app, options.language);
  };
  if (llm::llm_canonical_provider(config.provider) == "cloud" && !core::text::trim(options.cloud_user_email).empty() &&
      services->cloud_session) {
    llm::SessionRefresh refresh;
    refresh.session = services->cloud_session.get();
    refresh.account = options.cloud_user_email;
    refresh.app = &app;
    return llm::cloud_llm_retry_after_refresh<std::string>(refresh, key, op);
  }
  return op(key);
}

core::Result<std::string> llm_instruction_edit(const host::AppHandle& app, const DictationOptions& options,
                                               const EditTarget& target, std::string_view instruction) {
  const auto d = app.state<DictationState>();
  if (d && d->dictation_streaming_active.load()) return edit_failure(std::string(kStreamingBusyEditMessage));
  auto reply = call_instruction_model(app, options.enhancement, target.text, instruction, focused_target_app(app.state<input::InputState>().get(), app.state<DictationState>().get()));
  if (!reply) return edit_failure(fmt::format("Edit failed: {}", reply.error().message));
  auto classified = llm::llm_strip_not_an_instruction_marker(*reply);
  if (classified.is_marker) {
    const std::string_view reason = core::text::trim(classified.text);
    if (reason.empty()) return edit_failure("Edit failed: the LLM rejected the edit instruction.");
    return edit_failure(fmt::format("Edit failed: {}", reason));
  }
  // A blank answer is a failed call, never an instruction to wipe the text.
  if (core::text::trim(classified.text).empty() && !core::text::trim(target.text).empty()) {
    return edit_failure("Edit failed: the language model returned no text.");
  }
  if (auto st = apply_command_replacement(app, options.paste, target, classified.text); !st) return core::fail(st.error());
  return std::move(classified.text);
}

}  // namespace quelby::dictation
