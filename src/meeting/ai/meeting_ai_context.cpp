#include "meeting/ai/meeting_ai_context.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/text.h"
#include "llm/providers.h"
#include "llm/tasks.h"
#include "meeting/record/meeting_paths.h"
#include "notes/search/live_queries.h"
#include "notes/store/note_ops.h"

namespace quelby::meeting {

namespace {

bool context_is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

std::string_view context_date(std::string_view started_at) {
  return meeting_ai_date_prefix(started_at).value_or(started_at);
}

void context_header(std::string& out, const Meeting& m) {
  out += "MEETING CONTEXT:\n";
  out += "Title: ";
  out += core::text::trim(m.title);
  out += '\n';
  const std::string_view date = context_date(m.started_at);
  if (m.duration_ms != 0) {
    const std::uint64_t minutes = std::max<std::uint64_t>(1, m.duration_ms / 60000);
    out += fmt::format("Date: {} \xE2\x80\x94 about {} min, {}\n", date, minutes,
                       m.mode == MeetingMode::LiveRealtime ? "live-transcribed" : "recorded");
  } else {
    out += fmt::format("Date: {}\n", date);
  }
  if (m.calendar_organizer && !core::text::is_blank(*m.calendar_organizer))
    out += fmt::format("Organizer: {}\n", core::text::trim(*m.calendar_organizer));
  std::vector<std::string_view> labels;
  for (const auto& a : m.calendar_attendees) {
    if (a.name && !core::text::is_blank(*a.name)) {
      labels.push_back(core::text::trim(*a.name));
    } else if (a.email && !core::text::is_blank(*a.email)) {
      labels.push_back(core::text::trim(*a.email));
    }
  }
  if (!labels.empty()) out += fmt::format("Invited ({}): {}\n", labels.size(), fmt::join(labels, ", "));
  if (m.calendar_event_description && !core::text::is_blank(*m.calendar_event_description))
    out += fmt::format("Agenda/description: {}\n", core::text::trim(*m.calendar_event_description));
  out += '\n';
}

// The stored lines joined by line breaks, cut at the limit like the
// segments (a local model must not get an unbounded prompt either).
std::string context_lines_transcript(const std::vector<std::string>& lines, std::size_t limit) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::size_t add = lines[i].size() + (i == 0 ? 0 : 1);
    if (out.size() + add > limit) {
      if (i != 0) out += '\n';
      out += kMeetingAiTruncationMarker;
      break;
    }
    if (i != 0) out += '\n';
    out += lines[i];
  }
  return out;
}

}  // namespace

std::size_t meeting_ai_transcript_limit(std::string_view provider) {
  const std::string id = llm::llm_canonical_provider(provider);
  if (id == "local" || id == "custom" || id == "self_hosted" || id == "local_embedded")
    return kMeetingAiLocalTranscriptLimit;
  return kMeetingAiHostedTranscriptLimit;
}

std::string meeting_ai_transcript_line(std::string_view display_name, const TranscriptSegment& segment) {
  std::string line = fmt::format("[{}] ", segment.start_ms / 1000);
  line += display_name;
  line += ": ";
  line += segment.text;
  line += '\n';
  return line;
}

std::string meeting_ai_segment_transcript(const Meeting& meeting, std::size_t limit, std::vector<std::string>* roster) {
  std::string out;
  for (const auto& segment : meeting.segments) {
    std::string name = meeting_speaker_display_name(segment.speaker, meeting.speaker_map);
    std::string line = meeting_ai_transcript_line(name, segment);
    if (roster && std::find(roster->begin(), roster->end(), name) == roster->end()) roster->push_back(std::move(name));
    if (out.size() + line.size() > limit) {
      out += kMeetingAiTruncationMarker;
      break;
    }
    out += line;
  }
  return out;
}

core::Status meeting_ai_check_enough_context(std::string_view transcript, const std::optional<std::string>& scratchpad) {
  const std::string_view t = core::text::trim(transcript);
  std::size_t chars = core::text::char_count_lossy(t);
  std::size_t words = core::text::count_words(t);
  if (scratchpad && !core::text::is_blank(*scratchpad)) {
    const std::string_view s = core::text::trim(*scratchpad);
    chars += core::text::char_count_lossy(s);
    words += core::text::count_words(s);
  }
  if (chars >= 200 && words >= 30) return core::ok();
  return core::fail(core::ErrorKind::Invalid,
                    fmt::format("Not enough meeting context was captured to generate a meaningful summary ({} words, {} "
                                "characters). The meeting may have been silent and the scratchpad notes may be too "
                                "short \xE2\x80\x94 add more notes or check the audio source and try again.",
                                words, chars));
}

std::string meeting_ai_append_scratchpad(std::string transcript, const std::optional<std::string>& scratchpad) {
  if (!scratchpad) return transcript;
  if (!core::text::is_blank(transcript)) transcript += "\n\n";
  transcript += "User scratchpad notes (not spoken transcript):\n";
  transcript += *scratchpad;
  return transcript;
}

std::optional<std::string> meeting_ai_scratchpad(const Meeting& meeting, const notes::NotesFile& notes) {
  std::optional<notes::Note> note;
  if (meeting.canonical_note_id) note = notes::notes_get_live_note(notes, *meeting.canonical_note_id);
  if (!note) note = notes::notes_find_plan_note(notes, meeting.id);
  if (!note) return std::nullopt;
  auto section = notes::notes_extract_section(note->content, "scratchpad");
  if (!section || core::text::is_blank(*section)) return std::nullopt;
  return std::string(core::text::trim(*section));
}

core::Result<std::string> build_meeting_ai_context(const Meeting& meeting, const MeetingAiContextOptions& options) {
  std::string out;
  context_header(out, meeting);
  const std::optional<std::string> scratchpad =
      options.notes ? meeting_ai_scratchpad(meeting, *options.notes) : std::nullopt;
  std::string transcript;
  if (!meeting.segments.empty()) {
    std::vector<std::string> roster;
    transcript = meeting_ai_segment_transcript(meeting, options.transcript_limit, &roster);
    if (auto enough = meeting_ai_check_enough_context(transcript, scratchpad); !enough)
      return core::fail(std::move(enough.error()));
    if (roster.size() >= 2) {
      transcript.insert(0, fmt::format("Participants ({}): {}. (Names were assigned by the user \xE2\x80\x94 treat them "
                                       "as authoritative.)\nUse these exact speaker labels in your output; do not "
                                       "invent, rename, or merge speakers.\n\n",
                                       roster.size(), fmt::join(roster, ", ")));
    }
  } else if (!meeting.transcript_lines.empty()) {
    transcript = context_lines_transcript(meeting.transcript_lines, options.transcript_limit);
    if (auto enough = meeting_ai_check_enough_context(transcript, scratchpad); !enough)
      return core::fail(std::move(enough.error()));
  } else if (!scratchpad) {
    return core::fail(core::ErrorKind::NotFound, std::string(kMeetingTranscriptEmptyError));
  } else if (auto enough = meeting_ai_check_enough_context(transcript, scratchpad); !enough) {
    return core::fail(std::move(enough.error()));
  }
  out += meeting_ai_append_scratchpad(std::move(transcript), scratchpad);
  return out;
}

std::string meeting_ai_language_preamble(std::string_view language_code) {
  return llm::output_language_line(language_code);
}

std::optional<std::string_view> meeting_ai_date_prefix(std::string_view started_at) {
  if (started_at.size() < 10) return std::nullopt;
  if (started_at.size() > 10 && context_is_continuation(started_at[10])) return std::nullopt;
  return started_at.substr(0, 10);
}

std::string meeting_ai_prompt_date(std::string_view started_at) {
  return std::string(meeting_ai_date_prefix(started_at).value_or(std::string_view{}));
}

}  // namespace quelby::meeting
