#include "meeting/commands/transcript_export.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>

namespace quelby::meeting {

namespace {

const std::string& export_display_name(const TranscriptSegment& segment, const SpeakerPairs& pairs) {
  for (const auto& [label, name] : pairs)
    if (label == segment.speaker) return name;
  return segment.speaker;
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
  if (!participants.empty()) out += fmt::format("**Participants:** {}\n", fmt::join(participants, ", "));
  out += "\n---\n\n";
  for (const auto& s : segments) {
    out += "**";
    out += export_display_name(s, pairs);
    out += "** _";
    append_export_clock(out, s.start_ms);
    out += "_\n\n";
    out += s.text;
    out += "\n\n";
  }
  return out;
}

std::string meeting_export_srt(std::span<const TranscriptSegment> segments, const SpeakerPairs& pairs) {
  std::string out;
  std::size_t counter = 1;
  for (const auto& s : segments) {
    fmt::format_to(std::back_inserter(out), "{}\n{} --> {}\n{}: {}\n\n", counter++, meeting_export_subtitle_clock(s.start_ms),
                   meeting_export_subtitle_clock(s.end_ms), export_display_name(s, pairs), s.text);
  }
  return out;
}

std::string meeting_export_txt(std::span<const TranscriptSegment> segments, const SpeakerPairs& pairs) {
  std::string out;
  for (const auto& s : segments) {
    out += '[';
    append_export_clock(out, s.start_ms);
    out += "] ";
    out += export_display_name(s, pairs);
    out += ": ";
    out += s.text;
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
