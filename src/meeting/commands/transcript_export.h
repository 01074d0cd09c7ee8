#pragma once
// A meeting transcript as text: Markdown, SubRip subtitles, plain text or
// JSON, each segment under its speaker's display name (the first pair whose
// label is the segment's raw label, else the raw label).
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "meeting/meeting_types.h"
#include "meeting/record/meeting_paths.h"

namespace quelby::meeting {

enum class TranscriptFormat { Markdown, Srt, Txt, Json };

// "md" and "markdown", "srt", "txt", "json", exactly as written.
std::optional<TranscriptFormat> transcript_format_from_name(std::string_view name);

// "HH:MM:SS" (hours unbounded, at least two digits each) and the subtitle
// form "HH:MM:SS,mmm".
std::string meeting_export_clock(std::uint64_t ms);
std::string meeting_export_subtitle_clock(std::uint64_t ms);

// A stored speaker map as pairs, a repeated label keeping its first place.
SpeakerPairs speaker_pairs_from_map(const SpeakerMap& map);

// The distinct display names in order of first appearance.
std::vector<std::string> meeting_export_participants(std::span<const TranscriptSegment> segments,
                                                     const SpeakerPairs& pairs);

// Each takes a non-empty list, in list order. A SubRip cue's text and plain
// text's line are each one line per segment (line breaks become spaces), so
// no line of a text can read as a cue's number, its timing or its end; in
// both a speaker's name is one line. In Markdown a name is one line too, a text
// keeps its lines and paragraphs, and both have Markdown's markers escaped,
// so they read back as the words they are.
std::string meeting_export_markdown(std::span<const TranscriptSegment> segments, const SpeakerPairs& pairs);
std::string meeting_export_srt(std::span<const TranscriptSegment> segments, const SpeakerPairs& pairs);
std::string meeting_export_txt(std::span<const TranscriptSegment> segments, const SpeakerPairs& pairs);
std::string meeting_export_json(std::span<const TranscriptSegment> segments, const SpeakerPairs& pairs);

// "No meeting transcript to export." for no segments (before the format is
// looked at), then "Unsupported export format: <format>".
core::Result<std::string> meeting_export_render(std::string_view format, std::span<const TranscriptSegment> segments,
                                                const SpeakerPairs& pairs);

}  // namespace quelby::meeting
