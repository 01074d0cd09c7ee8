/*
 * Turns a stored meeting into the text a language model reads, and refuses meetings that hold too
 * little. build_meeting_ai_context fills one string from front to back (header, transcript,
 * scratchpad paragraph) and keeps offsets into it, so that each check looks at just the part it is
 * about. The transcript comes from the segments through SegmentPlan, which measures before it
 * writes; the stored plain lines serve only when there are no segments. The byte limit covers
 * transcript lines, not the header, roster, truncation marker or scratchpad.
 */
#include "meeting/ai/meeting_ai_context.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <deque>
#include <unordered_map>

#include "core/text.h"
#include "llm/providers.h"
#include "llm/tasks.h"
#include "meeting/record/meeting_paths.h"
#include "notes/search/live_queries.h"
#include "notes/store/note_ops.h"

namespace quelby::meeting {

namespace {

// True for the UTF-8 bytes 0x80 to 0xBF, which continue a character: 0x94 masks to 0x80, while 'T'
// (0x54) masks to 0x40.
bool context_is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Without a usable prefix the header shows the stored text whole, whereas meeting_ai_prompt_date
// gives an empty string.
std::string_view context_date(std::string_view started_at) {
  return meeting_ai_date_prefix(started_at).value_or(started_at);
}

void context_header(std::string& out, const Meeting& m) {
  out += "MEETING CONTEXT:\n";
  out += "Title: ";
  out += core::text::trim(m.title);
  out += '\n';
  const std::string_view date = context_date(m.started_at);
  // A zero duration leaves only the date. Otherwise minutes are rounded down but never below 1:
  // 40,000 ms gives 0 and is raised to 1, 150,000 ms gives 2.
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
  // An attendee goes by name, or by e-mail when the name is missing or blank. One with neither is
  // left out, so the count printed can be lower than the attendee list.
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
    // Each line after the first also pays for its line break. With limit 10, "hello" and "world"
    // need 5 + 6 = 11 bytes, so the second is cut and the marker takes its place, on top of the
    // limit.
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

// The display names of the raw labels met so far, each worked out once.
class ContextNames {
public:
  explicit ContextNames(const SpeakerMap& map) : map_(map) {}
  // The name, and whether the label is new.
  std::pair<const std::string*, bool> of(const std::string& speaker) {
    // Meetings have a few speakers: a short scan before the hash.
    if (labels_.size() <= kScan) {
      // Compares the text, not the pointers, because each segment carries its own speaker string.
      for (std::size_t i = 0; i < labels_.size(); ++i)
        if (*labels_[i] == speaker) return {&names_[i], false};
    } else if (auto it = index_.find(speaker); it != index_.end()) {
      return {&names_[it->second], false};
    }
    names_.push_back(meeting_speaker_display_name(speaker, map_));
    // Keeps the address of the caller's string, and the index key is a view of the same string, so
    // the segments must outlive this object and stay unchanged.
    labels_.push_back(&speaker);
    // Filled from the first label on, although lookups use it only once there are nine labels;
    // otherwise the first eight would be missing from it at that point.
    index_.emplace(speaker, names_.size() - 1);
    return {&names_.back(), true};
  }

private:
  static constexpr std::size_t kScan = 8;
  const SpeakerMap& map_;
  std::deque<std::string> names_;  // stable addresses
  std::vector<const std::string*> labels_;
  std::unordered_map<std::string_view, std::size_t> index_;
};

std::size_t context_digits(std::uint64_t v) {
  std::size_t n = 1;
  while (v >= 10) {
    v /= 10;
    ++n;
  }
  return n;
}

// The 6 is the fixed part of a line: "[", "] ", ": " and the line break. Second 75, "Ana" and "Hi"
// give 2 + 3 + 2 + 6 = 13 bytes. SegmentPlan sizes its output by this sum, so a change of line
// format must be made here, in context_append_line and in SegmentPlan::write together.
std::size_t context_line_size(std::string_view name, const TranscriptSegment& segment) {
  return context_digits(segment.start_ms / 1000) + name.size() + segment.text.size() + 6;
}

void context_append_line(std::string& out, std::string_view name, const TranscriptSegment& segment) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, segment.start_ms / 1000).ptr;
  out += '[';
  out.append(digits, end);
  out += "] ";
  out += name;
  out += ": ";
  out += segment.text;
  out += '\n';
}

// Two passes over the segments: where the walk stops and who spoke, then
// the lines written once, straight into their final place.
class SegmentPlan {
public:
  SegmentPlan(const Meeting& meeting, std::size_t limit) : meeting_(meeting), names_(meeting.speaker_map) {
    shown_.reserve(meeting.segments.size());
    for (const auto& segment : meeting.segments) {
      const auto [name, fresh] = names_.of(segment.speaker);
      // Runs before the size test, so the speaker of the line that is cut still gets listed. Two
      // labels mapped to one name are both fresh, hence the search by name.
      if (fresh && std::find(roster.begin(), roster.end(), *name) == roster.end()) roster.push_back(*name);
      const std::size_t line = context_line_size(*name, segment);
      if (size_ + line > limit) {
        truncated_ = true;
        break;
      }
      size_ += line;
      shown_.push_back(name);
    }
  }
  void write(std::string& out) const {
    const std::size_t at = out.size();
    const std::string_view marker = truncated_ ? kMeetingAiTruncationMarker : std::string_view{};
    // Grows the string once, by exactly the measured bytes plus the marker; the copies below fill
    // that space without further checks.
    out.resize(at + size_ + marker.size());
    char* p = out.data() + at;
    const auto put = [&p](std::string_view piece) {
      if (piece.empty()) return;  // an empty view may have no data to copy from
      std::memcpy(p, piece.data(), piece.size());
      p += piece.size();
    };
    for (std::size_t i = 0; i < shown_.size(); ++i) {
      // The walk starts at the first segment and skips none, so entry i of shown_ belongs to
      // segment i.
      const TranscriptSegment& segment = meeting_.segments[i];
      *p++ = '[';
      p = std::to_chars(p, p + 20, segment.start_ms / 1000).ptr;
      put("] ");
      put(*shown_[i]);
      put(": ");
      put(segment.text);
      *p++ = '\n';
    }
    put(marker);
  }

  std::vector<std::string> roster;  // distinct names, the last speaker's included

private:
  const Meeting& meeting_;
  ContextNames names_;
  // Points into the deque inside names_, whose elements stay in place while more names are added.
  std::vector<const std::string*> shown_;
  std::size_t size_ = 0;
  bool truncated_ = false;
};

// The scratchpad paragraph after the transcript that starts at `from`.
void context_add_scratchpad(std::string& out, std::size_t from, const std::optional<std::string>& scratchpad) {
  if (!scratchpad) return;
  // Only the text after `from` decides on the gap, so a header in front of a blank transcript does
  // not cause one.
  if (!core::text::is_blank(std::string_view(out).substr(from))) out += "\n\n";
  out += "User scratchpad notes (not spoken transcript):\n";
  out += *scratchpad;
}

struct ContextCounts {
  std::size_t chars = 0;
  std::size_t words = 0;
  // Both floors must be met: 250 characters in 12 words fail, and so do 40 words in 150
  // characters.
  bool enough() const { return chars >= 200 && words >= 30; }
};

// Characters and words of `s`; unless `full`, only until there are enough.
void context_count(std::string_view s, ContextCounts& counts, bool full) {
  // Starts anew with each text, so the last word of the transcript and the first of the scratchpad
  // count as two.
  bool in_word = false;
  std::size_t pos = 0;
  while (pos < s.size()) {
    if (!full && counts.enough()) return;
    const char32_t c = core::text::next_char(s, pos);
    // Counts decoded characters, spaces included, not bytes.
    ++counts.chars;
    if (core::text::is_space(c)) {
      in_word = false;
    } else if (!in_word) {
      in_word = true;
      ++counts.words;
    }
  }
}

}  // namespace

std::size_t meeting_ai_transcript_limit(std::string_view provider) {
  // Compares the canonical id, not the spelling passed in. An id outside these four gets the
  // hosted limit.
  const std::string id = llm::llm_canonical_provider(provider);
  if (id == "local" || id == "custom" || id == "self_hosted" || id == "local_embedded")
    return kMeetingAiLocalTranscriptLimit;
  return kMeetingAiHostedTranscriptLimit;
}

std::string meeting_ai_transcript_line(std::string_view display_name, const TranscriptSegment& segment) {
  std::string line;
  context_append_line(line, display_name, segment);
  return line;
}

std::string meeting_ai_segment_transcript(const Meeting& meeting, std::size_t limit, std::vector<std::string>* roster) {
  SegmentPlan plan(meeting, limit);
  if (roster) *roster = plan.roster;
  std::string out;
  plan.write(out);
  return out;
}

core::Status meeting_ai_check_enough_context(std::string_view transcript, const std::optional<std::string>& scratchpad) {
  const std::string_view t = core::text::trim(transcript);
  const std::string_view s = scratchpad ? core::text::trim(*scratchpad) : std::string_view{};
  ContextCounts counts;
  context_count(t, counts, false);
  context_count(s, counts, false);
  if (counts.enough()) return core::ok();
  // Reset before the full count, or the message would report the first pass's numbers added to the
  // second's.
  counts = {};
  context_count(t, counts, true);
  context_count(s, counts, true);
  return core::fail(core::ErrorKind::Invalid,
                    fmt::format("Not enough meeting context was captured to generate a meaningful summary ({} words, {} "
                                "characters). The meeting may have been silent and the scratchpad notes may be too "
                                "short \xE2\x80\x94 add more notes or check the audio source and try again.",
                                counts.words, counts.chars));
}

std::string meeting_ai_append_scratchpad(std::string transcript, const std::optional<std::string>& scratchpad) {
  context_add_scratchpad(transcript, 0, scratchpad);
  return transcript;
}

std::optional<std::string> meeting_ai_scratchpad(const Meeting& meeting, const notes::NotesFile& notes) {
  std::optional<notes::Note> note;
  if (meeting.canonical_note_id) note = notes::notes_get_live_note(notes, *meeting.canonical_note_id);
  if (!note) note = notes::notes_find_plan_note(notes, meeting.id);
  if (!note) return std::nullopt;
  // The choice of note is final here: a live linked note without this section yields nothing, and
  // the plan note is not tried.
  auto section = notes::notes_extract_section(note->content, "scratchpad");
  if (!section || core::text::is_blank(*section)) return std::nullopt;
  return std::string(core::text::trim(*section));
}

core::Result<std::string> build_meeting_ai_context(const Meeting& meeting, const MeetingAiContextOptions& options) {
  std::string out;
  context_header(out, meeting);
  const std::optional<std::string> scratchpad =
      options.notes ? meeting_ai_scratchpad(meeting, *options.notes) : std::nullopt;
  // Marks the end of the header, for the blank tests and the stored-lines check below.
  const std::size_t from = out.size();
  if (!meeting.segments.empty()) {
    const SegmentPlan plan(meeting, options.transcript_limit);
    // A single speaker gets no roster paragraph.
    if (plan.roster.size() >= 2) {
      out += fmt::format("Participants ({}): {}. (Names were assigned by the user \xE2\x80\x94 treat them as "
                         "authoritative.)\nUse these exact speaker labels in your output; do not invent, rename, or "
                         "merge speakers.\n\n",
                         plan.roster.size(), fmt::join(plan.roster, ", "));
    }
    // The check begins at the first transcript line and sees timestamps and names as well: "[75]
    // Ana: Hi" counts as three words.
    const std::size_t lines = out.size();
    plan.write(out);
    // The roster does not count as context.
    if (auto enough = meeting_ai_check_enough_context(std::string_view(out).substr(lines), scratchpad); !enough)
      return core::fail(std::move(enough.error()));
  } else if (!meeting.transcript_lines.empty()) {
    out += context_lines_transcript(meeting.transcript_lines, options.transcript_limit);
    if (auto enough = meeting_ai_check_enough_context(std::string_view(out).substr(from), scratchpad); !enough)
      return core::fail(std::move(enough.error()));
  } else if (!scratchpad) {
    // With no segments, lines or scratchpad the error is NotFound; a scratchpad alone must meet
    // both floors by itself and fails as Invalid.
    return core::fail(core::ErrorKind::NotFound, std::string(kMeetingTranscriptEmptyError));
  } else if (auto enough = meeting_ai_check_enough_context("", scratchpad); !enough) {
    return core::fail(std::move(enough.error()));
  }
  context_add_scratchpad(out, from, scratchpad);
  return out;
}

std::string meeting_ai_language_preamble(std::string_view language_code) {
  return llm::output_language_line(language_code);
}

std::optional<std::string_view> meeting_ai_date_prefix(std::string_view started_at) {
  // Only length and character boundary are tested, not whether the bytes form a date. If a
  // two-byte character fills bytes 9 and 10 (counted from 0), a cut after ten bytes would split
  // it, so nothing is returned.
  if (started_at.size() < 10) return std::nullopt;
  if (started_at.size() > 10 && context_is_continuation(started_at[10])) return std::nullopt;
  return started_at.substr(0, 10);
}

std::string meeting_ai_prompt_date(std::string_view started_at) {
  return std::string(meeting_ai_date_prefix(started_at).value_or(std::string_view{}));
}

}  // namespace quelby::meeting
