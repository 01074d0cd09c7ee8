/*
 * Takes the finished text of a dictation to the focused application and records what was
 * delivered. deliver_final_text drives it: text that was already streamed is left as it is, other
 * text passes through post_enhancement_format and then the clipboard injector. The formatting
 * passes compare the final text with the text before enhancement and undo only what the
 * enhancement introduced, apart from the chat period rule, which depends on the application
 * category. Afterwards the last injection in DictationState is replaced and the instruction undo
 * history emptied, since its entries belong to earlier text.
 */
#include "dictation/final_injection.h"

#include <fmt/format.h>

#include <mutex>
#include <utility>
#include <vector>

#include "commands/reply.h"
#include "core/log.h"
#include "core/regex.h"
#include "core/text.h"
#include "dictation/capture_pill.h"
#include "dictation/dictation_state.h"
#include "dictation/edit_target.h"
#include "dictation/overlay_hide.h"
#include "dictation/dictation_services.h"
#include "host/shell.h"
#include "input/input_state.h"
#include "input/text_injector.h"

namespace quelby::dictation {
namespace {

constexpr std::string_view kTarget = "quelby_lib::dictation::session";
constexpr std::string_view kEmDash = "\u2014";
constexpr std::string_view kHorizontalBar = "\u2015";

// Each compile result is dereferenced directly, so a changed pattern must still be valid.
// list_line wants whitespace after the marker: "- milk", "2. eggs" and "12) tea" match, while
// "2024. A year" does not, as at most three digits are allowed.
struct Patterns {
  core::Regex dash = *core::Regex::compile(R"(\s*[\x{2014}\x{2015}]\s*)", {.invalid_utf8 = core::InvalidUtf8::NoMatch});
  core::Regex repair = *core::Regex::compile(R"(,\s*([,.;:!?]))", {.invalid_utf8 = core::InvalidUtf8::NoMatch});
  core::Regex list_line =
      *core::Regex::compile(R"(^\s*([-*\x{2022}]|\d{1,3}[.)])\s)", {.invalid_utf8 = core::InvalidUtf8::NoMatch});
};

// Compiled on the first call and shared from then on; initialisation of a local static is
// thread-safe.
const Patterns& patterns() {
  static const Patterns p;
  return p;
}

bool has_dash(std::string_view s) {
  return s.find(kEmDash) != std::string_view::npos || s.find(kHorizontalBar) != std::string_view::npos;
}

// Turns each dash with its surrounding whitespace into a comma: "yes — no" becomes "yes, no". A
// dash at the start would leave a leading ", ", which is cut off, and one before punctuation would
// leave ", ." or the like, which the repair pattern reduces to the mark itself: "done —." becomes
// "done, ." and then "done."
std::string dash_pass(std::string text) {
  const auto& p = patterns();
  (void)p.dash.replace_all_in(text, ", ");
  std::string_view rest = text;
  while (rest.starts_with(", ")) rest.remove_prefix(2);
  std::string out(rest);
  (void)p.repair.replace_all_in(out, "$1");
  return out;
}

// The views point into `text`, which must outlive them unchanged. An empty text gives one empty
// line, and a final line break gives an empty last line: "a\r\nb\n" yields "a", "b" and "".
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (true) {
    const auto nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return lines;
}

// Joins runs of short lines back into paragraphs. Text with a list item or a line ending in a
// colon is returned untouched, because its line breaks carry structure.
std::string paragraph_pass(std::string text) {
  const auto lines = split_lines(text);
  for (auto line : lines) {
    const auto trimmed = core::text::trim_end(line);
    if (trimmed.ends_with(':')) return text;
    auto list = patterns().list_line.contains(trimmed);
    if (list && *list) return text;
  }
  std::vector<std::string_view> kept;
  for (auto line : lines) {
    const auto t = core::text::trim(line);
    if (!t.empty()) kept.push_back(t);
  }
  // Blank lines don't count here; with fewer than three real lines no run could be long enough to
  // join.
  if (kept.size() < 3) return text;

  std::vector<std::string> paragraphs;
  std::vector<std::string_view> run;
  bool joined = false;
  // Ends the current run. Three or more lines become one paragraph joined by spaces, while one or
  // two stay separate paragraphs. With "one", "two", "three." the result is "one two three."
  const auto flush = [&] {
    if (run.size() > 2) {
      std::string p;
      for (auto l : run) {
        if (!p.empty()) p += ' ';
        p += l;
      }
      paragraphs.push_back(std::move(p));
      joined = true;
    } else {
      for (auto l : run) paragraphs.emplace_back(l);
    }
    run.clear();
  };
  for (auto line : kept) {
    // A line with two or more sentence ends is already a paragraph, so it closes the run before it
    // and stands alone.
    if (count_sentence_ends(line) >= 2) {
      flush();
      paragraphs.emplace_back(line);
    } else {
      run.push_back(line);
    }
  }
  flush();
  // If no run was joined the original text is returned, keeping its own spacing instead of gaining
  // blank lines between all lines.
  if (!joined) return text;
  std::string out;
  for (const auto& p : paragraphs) {
    if (!out.empty()) out += "\n\n";
    out += p;
  }
  return out;
}

// Drops the final period of a short message, keeping whitespace after it. "Ok. See you." has two
// marks and becomes "Ok. See you"; "Wait..." has three and stays.
std::string chat_period_pass(std::string text) {
  std::size_t marks = 0;
  for (char c : text) marks += (c == '.' || c == '!' || c == '?') ? 1 : 0;
  if (marks >= 3) return text;
  const auto body = core::text::trim_end(text);
  if (!body.ends_with('.')) return text;
  text.erase(body.size() - 1, 1);
  return text;
}

void report_paste_failure(const host::AppHandle& app, const core::Error& error) {
  core::log::info(kTarget, "[Quelby] Inject error: {}", error.message);
  const std::string message = fmt::format(fmt::runtime(kPasteFailedMessage), error.message);
  if (auto payload = commands::encode_string(message)) (void)app.emit("transcription-error", *payload);
  pill_set(app, "error", "speech", "Paste manually");
  pill_schedule_reset(app, 1800);
}

}  // namespace

// Counts runs of end marks, not single marks, so "Wait... what?!" gives 2. There is no look at the
// context: the point in "3.5" counts as well.
std::size_t count_sentence_ends(std::string_view line) {
  std::size_t runs = 0;
  bool in_run = false;
  for (std::size_t i = 0; i < line.size();) {
    bool end = false;
    std::size_t step = 1;
    if (line[i] == '.' || line[i] == '!' || line[i] == '?') {
      end = true;
    } else if (line.substr(i).starts_with("\u2026")) {
      end = true;
      // The ellipsis character takes three bytes in UTF-8; stepping over all of them keeps a mark
      // right after it in the same run.
      step = 3;
    }
    if (end && !in_run) ++runs;
    in_run = end;
    i += step;
  }
  return runs;
}

std::string post_enhancement_format(std::string_view final_text, std::string_view pre,
                                    std::string_view app_category, const settings::AppSettings& settings) {
  std::string text(final_text);
  if (!settings.smart_formatting_enabled) return text;
  if (!has_dash(pre) && has_dash(text)) text = dash_pass(std::move(text));
  // Line breaks that were there before the enhancement are kept; only a text that had none is
  // regrouped. The test runs on the result of the dash pass, which may itself have swallowed a
  // break next to a dash.
  if (pre.find('\n') == std::string_view::npos && text.find('\n') != std::string::npos) {
    text = paragraph_pass(std::move(text));
  }
  if (settings.smart_formatting_messenger_strip_period && app_category == "chat-app") {
    text = chat_period_pass(std::move(text));
  }
  return text;
}

// Terminal mode wins even over a "standard" override, and both overrides win over the focused
// application. Without a category the injector gets nullopt.
std::optional<std::string> dictation_paste_category(const settings::AppSettings& settings, bool terminal_mode,
                                                    const std::optional<std::string>& app_name,
                                                    const input::AppContext* context) {
  if (terminal_mode || settings.paste_shortcut_override == "terminal") return std::string("terminal");
  if (settings.paste_shortcut_override == "standard") return std::nullopt;
  if (settings.focus_aware_paste && app_name && context) return context->paste_category(*app_name);
  return std::nullopt;
}

DeliveryResult deliver_final_text(const host::AppHandle& app, const settings::AppSettings& settings, FinalText in) {
  const auto dictation = app.state<DictationState>();
  const auto input = app.state<input::InputState>();
  const auto services = dictation_services(app);
  hide_overlay(app);
  const bool terminal_mode = dictation && dictation->terminal_mode.load();
  const auto category =
      dictation_paste_category(settings, terminal_mode, in.app_name, input ? input->app_context.get() : nullptr);

  DeliveryResult result;
  bool pasted = false;
  if (in.streamed) {
    core::log::info(kTarget, "[Quelby] Text injected via streaming chunks");
    result.text = std::move(in.text);
    result.delivered = true;
    pasted = true;
  } else {
    result.text = post_enhancement_format(in.text, in.formatted_text, in.app_category, settings);
    // Starts as a failure, so a missing injector takes the same path as a failed paste.
    core::Status st = core::fail(core::ErrorKind::Unavailable, "no text injector is available");
    if (input && input->text_injector) {
      st = input->text_injector->clipboard_paste_inject(
          result.text, category ? std::optional<std::string_view>(*category) : std::nullopt,
          settings.focus_aware_paste, settings.auto_paste);
    }
    if (st) {
      core::log::info(kTarget, "[Quelby] Text injected OK");
      result.delivered = true;
      // With auto-paste off the text counts as delivered but not as pasted, so it is recorded as a
      // Selection.
      pasted = settings.auto_paste;
    } else {
      report_paste_failure(app, st.error());
    }
  }

  if (result.delivered && services->watch_for_corrections) {
    const auto target = in.focus_target ? in.focus_target->platform_id : std::nullopt;
    services->watch_for_corrections(app, result.text, target);
  }
  if (!dictation) return result;
  // Only text that is really in the field may be taken back with an undo;
  // after a failed paste the user has to highlight it.
  dictation->last_injection.set(EditTarget{.app = in.focus_target,
                                           .text = result.text,
                                           .source = pasted ? EditTargetSource::Injected : EditTargetSource::Selection});
  // The flag carries the answer out of the locked block, so the event is emitted without holding
  // the mutex, and only if there was something to clear.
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
