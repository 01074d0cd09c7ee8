#include "meeting/commands/transcript_export.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>

#include "core/text.h"

namespace quelby::meeting {

namespace {

const std::string& export_display_name(const TranscriptSegment& segment, const SpeakerPairs& pairs) {
  for (const auto& [label, name] : pairs)
    if (label == segment.speaker) return name;
  return segment.speaker;
}

// What readers take as the end of a line: LF, VT, FF, CR, the separators FS,
// GS and RS, NEL, LS and PS (the breaks of Python's splitlines, which
// subtitle readers such as pysrt split with).
bool export_line_break(char32_t c) {
  return (c >= 0x0A && c <= 0x0D) || (c >= 0x1C && c <= 0x1E) || c == 0x85 || c == 0x2028 || c == 0x2029;
}

// `text` on one line: each run of white space that holds a line break
// becomes one space (none at either end).
void append_one_line(std::string& out, std::string_view text) {
  const std::size_t begin = out.size();
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    const char32_t c = core::text::next_char(text, pos);
    if (!core::text::is_space(c) && !export_line_break(c)) {
      out.append(text, start, pos - start);
      continue;
    }
    bool breaks = export_line_break(c);
    std::size_t end = pos;
    while (end < text.size()) {
      std::size_t next = end;
      const char32_t d = core::text::next_char(text, next);
      if (!core::text::is_space(d) && !export_line_break(d)) break;
      breaks = breaks || export_line_break(d);
      end = next;
    }
    if (!breaks) {
      out.append(text, start, end - start);
    } else if (out.size() > begin && end < text.size()) {
      out += ' ';
    }
    pos = end;
  }
}

// Whether `text` from `at` (just past an "&") reads as a character
// reference: "#" and digits, "#x" and hex digits, or letters and digits,
// then ";". Any other "&" is a plain one to Markdown.
bool markdown_entity_at(std::string_view text, std::size_t at) {
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  const auto hex = [&](char c) { return digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); };
  const auto alnum = [&](char c) { return digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  enum class Kind { Name, Decimal, Hex } kind = Kind::Name;
  if (at < text.size() && text[at] == '#') {
    ++at;
    kind = Kind::Decimal;
    if (at < text.size() && (text[at] == 'x' || text[at] == 'X')) {
      ++at;
      kind = Kind::Hex;
    }
  }
  const std::size_t first = at;
  while (at < text.size() && (kind == Kind::Name ? alnum(text[at]) : kind == Kind::Hex ? hex(text[at]) : digit(text[at])))
    ++at;
  return at > first && at < text.size() && text[at] == ';';
}

// `text` as Markdown reads it back literally: the inline markers (emphasis,
// code, links, raw HTML, entities, the escape itself, and GFM's
// strikethrough and table cells) escaped anywhere, and with `line_start` the
// block markers a line can begin with (headings, quotes, lists, rules,
// setext underlines, fences). Backslash escapes where CommonMark and
// Python-Markdown both take them, entities where not ("|" and "~").
void append_markdown_escaped(std::string& out, std::string_view text, bool line_start) {
  std::size_t pos = 0;
  if (line_start && !text.empty()) {
    switch (text.front()) {
      case '#': case '>': case '+': case '-':
        out += '\\';
        out += text.front();
        pos = 1;
        break;
      case '=': out += "&#61;"; pos = 1; break;
      default: {
        // "1. " and "1) " begin ordered lists; CommonMark stops at nine
        // digits, Python-Markdown takes any number (a phone number).
        std::size_t digits = 0;
        while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
        if (digits > 0 && digits < text.size() && (text[digits] == '.' || text[digits] == ')') &&
            (digits + 1 == text.size() || text[digits + 1] == ' ' || text[digits + 1] == '\t')) {
          out.append(text, 0, digits);
          out += '\\';
          out += text[digits];
          pos = digits + 1;
        }
      }
    }
  }
  char32_t before = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    const char32_t c = core::text::next_char(text, pos);
    switch (c) {
      case '\\': case '`': case '*': case '[': case ']':
        out += '\\';
        out += static_cast<char>(c);
        break;
      case '_': {
        // Inside a word ("speaker_0") it marks nothing.
        std::size_t next = pos;
        const char32_t after = pos < text.size() ? core::text::next_char(text, next) : 0;
        if (!core::text::is_alphanumeric(before) || !core::text::is_alphanumeric(after)) out += '\\';
        out += '_';
        break;
      }
      case '<': out += "&lt;"; break;
      // A table row's cells and a struck-through run in GFM viewers.
      case '|': out += "&#124;"; break;
      case '~': out += "&#126;"; break;
      case '&':
        // "&#38" without its ";" is still one character to Python-Markdown.
        out += markdown_entity_at(text, pos) || (pos < text.size() && text[pos] == '#') ? "&amp;" : "&";
        break;
      default:
        out.append(text, start, pos - start);
    }
    before = c;
  }
}

// A display name in Markdown: one line, without blanks at its ends (they
// would keep "**" from being bold), its markers escaped.
void append_markdown_name(std::string& out, std::string_view name) {
  std::string line;
  append_one_line(line, name);
  append_markdown_escaped(out, core::text::trim(line), false);
}

// A segment's text in Markdown: its lines kept (each without blanks at its
// ends, which Markdown would drop or read as code), a run of blank lines one
// paragraph break, every marker escaped.
void append_markdown_text(std::string& out, std::string_view text) {
  bool written = false;
  bool paragraph = false;
  std::size_t line = 0;
  std::size_t pos = 0;
  const auto flush = [&](std::size_t end) {
    const std::string_view piece = core::text::trim(text.substr(line, end - line));
    if (piece.empty()) {
      paragraph = written;
      return;
    }
    if (written) out += paragraph ? "\n\n" : "\n";
    append_markdown_escaped(out, piece, true);
    written = true;
    paragraph = false;
  };
  while (pos < text.size()) {
    const std::size_t start = pos;
    const char32_t c = core::text::next_char(text, pos);
    if (!export_line_break(c)) continue;
    // CR LF is one line end.
    if (c == '\r' && pos < text.size() && text[pos] == '\n') ++pos;
    flush(start);
    line = pos;
  }
  flush(text.size());
}

void append_export_clock(std::string& out, std::uint64_t t) {
  fmt::format_to(std::back_inserter(out), "{:02}:{:02}:{:02}", t / 3600000, (t % 3600000) / 60000, (t % 60000) / 1000);
}

}  // namespace

std::optional<TranscriptFormat> transcript_format_from_name(std::string_view name) {
  if (name == "md" || name == "markdown") return TranscriptFormat::Markdown;
  if (name == "srt") return TranscriptFormat::Srt;
  if (name == "txt") return TranscriptFormat::Txt;
  if (name == "json") return TranscriptFormat::Json;
  return std::nullopt;
}

std::string meeting_export_clock(std::uint64_t ms) {
  std::string out;
  append_export_clock(out, ms);
  return out;
}

std::string meeting_export_subtitle_clock(std::uint64_t ms) {
  std::string out;
  append_export_clock(out, ms);
  fmt::format_to(std::back_inserter(out), ",{:03}", ms % 1000);
  return out;
}

SpeakerPairs speaker_pairs_from_map(const SpeakerMap& map) {
  SpeakerPairs pairs;
  for (const auto& [label, name] : map) speaker_pairs_upsert(pairs, label, name);
  return pairs;
}

std::vector<std::string> meeting_export_participants(std::span<const TranscriptSegment> segments,
                                                     const SpeakerPairs& pairs) {
  std::vector<std::string> names;
  for (const auto& s : segments) {
    const std::string& name = export_display_name(s, pairs);
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  }
  return names;
}

std::string meeting_export_markdown(std::span<const TranscriptSegment> segments, const SpeakerPairs& pairs) {
  std::string out = "# Meeting Transcript\n\n**Duration:** ";
  append_export_clock(out, segments.empty() ? 0 : segments.back().end_ms);
  out += '\n';
  const auto participants = meeting_export_participants(segments, pairs);
  if (!participants.empty()) {
    out += "**Participants:** ";
    for (std::size_t i = 0; i < participants.size(); ++i) {
      if (i > 0) out += ", ";
      append_markdown_name(out, participants[i]);
    }
    out += '\n';
  }
  out += "\n---\n\n";
  for (const auto& s : segments) {
    out += "**";
    append_markdown_name(out, export_display_name(s, pairs));
    out += "** _";
    append_export_clock(out, s.start_ms);
    out += "_\n\n";
    append_markdown_text(out, s.text);
    out += "\n\n";
  }
  return out;
}

std::string meeting_export_srt(std::span<const TranscriptSegment> segments, const SpeakerPairs& pairs) {
  std::string out;
  std::size_t counter = 1;
  for (const auto& s : segments) {
    fmt::format_to(std::back_inserter(out), "{}\n{} --> {}\n", counter++, meeting_export_subtitle_clock(s.start_ms),
                   meeting_export_subtitle_clock(s.end_ms));
    // One line: a line of the text alone could read as the next cue's
    // number or timing, and a blank one would end the cue.
    append_one_line(out, export_display_name(s, pairs));
    out += ": ";
    append_one_line(out, s.text);
    out += "\n\n";
  }
  return out;
}

std::string meeting_export_txt(std::span<const TranscriptSegment> segments, const SpeakerPairs& pairs) {
  std::string out;
  for (const auto& s : segments) {
    out += '[';
    append_export_clock(out, s.start_ms);
    out += "] ";
    append_one_line(out, export_display_name(s, pairs));
    out += ": ";
    append_one_line(out, s.text);
    out += '\n';
  }
  return out;
}

std::string meeting_export_json(std::span<const TranscriptSegment> segments, const SpeakerPairs& pairs) {
  nlohmann::ordered_json doc;
  doc["duration_ms"] = segments.empty() ? std::uint64_t{0} : segments.back().end_ms;
  doc["speakers"] = meeting_export_participants(segments, pairs);
  auto list = nlohmann::ordered_json::array();
  for (const auto& s : segments) {
    nlohmann::ordered_json one;
    one["speaker"] = export_display_name(s, pairs);
    one["text"] = s.text;
    one["start_ms"] = s.start_ms;
    one["end_ms"] = s.end_ms;
    list.push_back(std::move(one));
  }
  doc["segments"] = std::move(list);
  // Text that is not UTF-8 is written with replacement characters, not refused.
  return doc.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

core::Result<std::string> meeting_export_render(std::string_view format, std::span<const TranscriptSegment> segments,
                                                const SpeakerPairs& pairs) {
  if (segments.empty()) return core::fail(core::ErrorKind::NotFound, "No meeting transcript to export.");
  const auto kind = transcript_format_from_name(format);
  if (!kind) return core::fail(core::ErrorKind::Invalid, "Unsupported export format: " + std::string(format));
  switch (*kind) {
    case TranscriptFormat::Markdown:
      return meeting_export_markdown(segments, pairs);
    case TranscriptFormat::Srt:
      return meeting_export_srt(segments, pairs);
    case TranscriptFormat::Txt:
      return meeting_export_txt(segments, pairs);
    case TranscriptFormat::Json:
      break;
  }
  return meeting_export_json(segments, pairs);
}

}  // namespace quelby::meeting
