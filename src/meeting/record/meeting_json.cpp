/*
 * Converts meeting records, their parts and their list summaries to JSON and back. One field table
 * per type gives the keys and their order, and the writing and reading functions both work from it
 * through write_record and read_record. A stored file goes through the strict text parser and then
 * the table. The cloud value is already parsed, so it goes straight to the table, and on the way
 * out it passes through text to sort its keys. The name arrays must come before the tables, since
 * the enumerations are written and read with them. The functions share no mutable state.
 */
#include "meeting/record/meeting_json.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cmath>

#include "core/json_strict.h"
#include "core/record.h"
#include "core/siphash.h"

namespace quelby::meeting {

namespace {

// The position in each of these arrays is the enumerator's numeric value, so the order must follow
// the enum's declaration. The texts are also what the JSON holds: renaming one makes records saved
// with the old name fail the strict read.
constexpr std::array<std::string_view, 3> kModeNames = {"live_realtime", "record_process_after", "local_only"};
// Indexed by the status's number: value 2 gives "queued", value 6 "ready". Reordering still
// compiles but gives statuses another name.
constexpr std::array<std::string_view, 8> kStatusNames = {"recording",    "recorded",        "queued", "uploading",
                                                          "transcribing", "speaker_cleanup", "ready",  "failed"};
constexpr std::array<std::string_view, 4> kNameSourceNames = {"auto", "calendar", "llm", "user"};
constexpr std::array<std::string_view, 4> kAssignmentNames = {"provisional", "suggested", "confirmed", "locked"};

}  // namespace

// The index is not checked, here or in the three other name functions, so the value must be a
// declared enumerator and not a number cast from outside. The returned view points into a constant
// array and stays valid for the whole run.
std::string_view meeting_mode_name(MeetingMode mode) { return kModeNames[static_cast<std::size_t>(mode)]; }
std::string_view meeting_status_name(MeetingStatus status) { return kStatusNames[static_cast<std::size_t>(status)]; }

// One line per segment in the given order, so line i belongs to segment i. The speaker label is
// used as the segment holds it, without a look into speaker_map: speaker "S1" with text "Hello"
// gives "S1: Hello".
std::vector<std::string> transcript_lines_of(const std::vector<TranscriptSegment>& segments) {
  std::vector<std::string> lines;
  lines.reserve(segments.size());
  for (const auto& s : segments) lines.push_back(s.speaker + ": " + s.text);
  return lines;
}
std::string_view meeting_name_source_name(MeetingNameSource source) {
  return kNameSourceNames[static_cast<std::size_t>(source)];
}
std::string_view speaker_assignment_state_name(SpeakerAssignmentState state) {
  return kAssignmentNames[static_cast<std::size_t>(state)];
}

}  // namespace quelby::meeting

namespace quelby::core {

// These specialisations must stand before the record tables below, because a specialisation
// declared after its first use is ill-formed. Each refers to the array the name function reads, so
// the JSON and meeting_mode_name and its siblings cannot drift apart.
template <>
struct EnumNames<meeting::MeetingMode> {
  static constexpr const auto& names = meeting::kModeNames;
};
template <>
struct EnumNames<meeting::MeetingStatus> {
  static constexpr const auto& names = meeting::kStatusNames;
};
template <>
struct EnumNames<meeting::MeetingNameSource> {
  static constexpr const auto& names = meeting::kNameSourceNames;
};
template <>
struct EnumNames<meeting::SpeakerAssignmentState> {
  static constexpr const auto& names = meeting::kAssignmentNames;
};

}  // namespace quelby::core

namespace quelby::meeting {

namespace {

// A map of texts: an object whose values are strings.
struct StringMapCodec {
  // Starts from an explicit object, so an empty map is written as {} and not as null, which the
  // read below would refuse.
  static core::Json write(const SpeakerMap& m) {
    core::Json o = core::Json::object();
    for (const auto& [k, v] : m) o[k] = v;
    return o;
  }
  static core::Expected expected() { return {core::JsonShape::Object, "a map"}; }
  // Collects into a local map and moves it out at the end, so a value that is not a string fails
  // the read and leaves `out` as it was. Null is not an object and is refused like any other wrong
  // kind.
  template <core::JsonValue J>
  static core::Status read(const J& v, SpeakerMap& out, const core::FieldContext& c) {
    if (!v.is_object()) return std::unexpected(c.wrong_kind(expected(), v));
    SpeakerMap m;
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (!it.value().is_string()) {
        return std::unexpected(c.wrong_kind(core::Codec<std::string>::expected(), it.value()));
      }
      m[it.key()] = it.value().template get<std::string>();
    }
    out = std::move(m);
    return {};
  }
};

// A usage counter: null reads as 0, so a counter once written as null (a
// non-finite value) stays readable.
template <class T>
struct CounterCodec {
  // A non-finite value is turned into null later, when the JSON is printed, not here.
  static core::Json write(T v) { return core::Codec<T>::write(v); }
  static core::Expected expected() { return core::Codec<T>::expected(); }
  template <core::JsonValue J>
  static core::Status read(const J& v, T& out, const core::FieldContext& c) {
    // Has to come before the type checks, which would refuse null as a wrong kind.
    if (v.is_null()) {
      out = T{};
      return {};
    }
    // A floating counter takes any JSON number, so 3 reads as 3.0 while the string "3" is refused.
    // An integer counter leaves its type check to its own codec.
    if constexpr (std::is_floating_point_v<T>) {
      if (!v.is_number()) return std::unexpected(c.wrong_kind(expected(), v));
      out = v.template get<double>();
      return {};
    } else {
      return core::Codec<T>::read(v, out, c);
    }
  }
};

}  // namespace

// With array_form the record may also be read from an array of its values, matched by position:
// [1.5, 0, 3] gives 1.5 cloud minutes, 0 realtime minutes and 3 credits. The order of the fields
// is therefore part of the format, in the other tables with array_form too.
inline auto record_fields(core::RecordTag<MeetingCost>) {
  return core::record_table<MeetingCost>(
             "MeetingCost", core::field<CounterCodec<double>>("cloud_stt_minutes", &MeetingCost::cloud_stt_minutes),
             core::field<CounterCodec<double>>("premium_realtime_minutes", &MeetingCost::premium_realtime_minutes),
             core::field<CounterCodec<std::uint32_t>>("llm_credits", &MeetingCost::llm_credits))
      .array_form();
}

// The five required fields must be present in each stored segment, or the whole meeting fails to
// read. The last three are not marked required.
inline auto record_fields(core::RecordTag<TranscriptSegment>) {
  using S = TranscriptSegment;
  return core::record_table<S>("TranscriptSegment", core::field("text", &S::text).required(),
                               core::field("speaker", &S::speaker).required(),
                               core::field("start_ms", &S::start_ms).required(),
                               core::field("end_ms", &S::end_ms).required(),
                               core::field("channel", &S::channel).required(),
                               core::field("assignment_state", &S::assignment_state),
                               core::field("wall_clock_iso", &S::wall_clock_iso),
                               core::field("sequence_id", &S::sequence_id))
      .array_form();
}

inline auto record_fields(core::RecordTag<MeetingChatTurn>) {
  return core::record_table<MeetingChatTurn>("MeetingChatTurn",
                                             core::field("role", &MeetingChatTurn::role).required(),
                                             core::field("content", &MeetingChatTurn::content).required())
      .array_form();
}

inline auto record_fields(core::RecordTag<MeetingDraft>) {
  return core::record_table<MeetingDraft>("MeetingDraft", core::field("content", &MeetingDraft::content).required(),
                                          core::field("kind", &MeetingDraft::kind).required())
      .array_form();
}

// Neither key is required, so an attendee with a name alone or an email alone still reads.
inline auto record_fields(core::RecordTag<CalendarAttendeeSnapshot>) {
  using A = CalendarAttendeeSnapshot;
  return core::record_table<A>("CalendarAttendeeSnapshot", core::field("name", &A::name),
                               core::field("email", &A::email))
      .array_form();
}

// The order here gives the key order of meeting.json and the positions of the array form. Counted
// from 0, speaker_map is at 10 and ai_section_baselines at 20, and map_object below names both
// positions. A field inserted before either one shifts them and must change map_object as well; a
// field added at the end shifts nothing.
inline auto record_fields(core::RecordTag<Meeting>) {
  using M = Meeting;
  return core::record_table<M>(
             "Meeting", core::field("id", &M::id).required(), core::field("title", &M::title).required(),
             core::field("detected_app", &M::detected_app), core::field("mode", &M::mode),
             core::field("status", &M::status), core::field("started_at", &M::started_at).required(),
             core::field("ended_at", &M::ended_at), core::field("duration_ms", &M::duration_ms),
             core::field("cost", &M::cost), core::field("segments", &M::segments),
             core::field<StringMapCodec>("speaker_map", &M::speaker_map),
             core::field("audio_mic_path", &M::audio_mic_path),
             core::field("audio_system_path", &M::audio_system_path),
             core::field("ai_conversation_id", &M::ai_conversation_id),
             core::field("transcript_lines", &M::transcript_lines),
             core::field("canonical_note_id", &M::canonical_note_id), core::field("name_source", &M::name_source),
             core::field("note_title_user_edited", &M::note_title_user_edited),
             core::field("calendar_event_id", &M::calendar_event_id),
             core::field("calendar_event_summary", &M::calendar_event_summary),
             core::field<StringMapCodec>("ai_section_baselines", &M::ai_section_baselines),
             core::field("suggested_title", &M::suggested_title),
             core::field("suggested_title_source", &M::suggested_title_source),
             core::field("naming_banner_dismissed", &M::naming_banner_dismissed),
             core::field("meeting_language", &M::meeting_language),
             core::field("ai_chat_history", &M::ai_chat_history), core::field("ai_draft", &M::ai_draft),
             core::field("ai_drafts", &M::ai_drafts), core::field("speaker_pass_pending", &M::speaker_pass_pending),
             core::field("calendar_organizer", &M::calendar_organizer),
             core::field("calendar_attendees", &M::calendar_attendees),
             core::field("calendar_event_start", &M::calendar_event_start),
             core::field("calendar_event_end", &M::calendar_event_end),
             core::field("calendar_event_description", &M::calendar_event_description))
      .array_form();
}

// Has no array form, unlike the tables above. `unreadable` is left out when false, so an ordinary
// meeting has 13 keys and a damaged one 14.
inline auto record_fields(core::RecordTag<MeetingSummary>) {
  using S = MeetingSummary;
  return core::record_table<S>(
      "MeetingSummary", core::field("id", &S::id), core::field("title", &S::title),
      core::field("detected_app", &S::detected_app), core::field("mode", &S::mode), core::field("status", &S::status),
      core::field("started_at", &S::started_at), core::field("ended_at", &S::ended_at),
      core::field("duration_ms", &S::duration_ms), core::field("cost", &S::cost),
      core::field("meeting_language", &S::meeting_language), core::field("name_source", &S::name_source),
      core::field("suggested_title", &S::suggested_title),
      core::field("suggested_title_source", &S::suggested_title_source),
      core::field("unreadable", &S::unreadable).omit_empty());
}

namespace {

// Text that never throws: NaN and infinities print as null (nlohmann's own
// rule), ill-formed UTF-8 cannot come from a strict read.
std::string dump(const core::Json& j, MeetingJsonLayout layout) {
  return layout == MeetingJsonLayout::Pretty ? j.dump(2, ' ', false, core::Json::error_handler_t::replace)
                                             : j.dump(-1, ' ', false, core::Json::error_handler_t::replace);
}

// The two maps keep the last of a repeated key, in the object form (pointer
// by key) and the array form (pointer by position).
bool map_object(std::string_view pointer, std::string_view) {
  // The whole pointer is compared, so the exemption holds for these maps at the top of the record
  // and not for a key of the same name deeper down.
  return pointer == "/speaker_map" || pointer == "/ai_section_baselines" || pointer == "/10" || pointer == "/20";
}

}  // namespace

std::string meeting_to_json(const Meeting& meeting, MeetingJsonLayout layout) {
  return dump(core::write_record(meeting), layout);
}

// Works in two stages: the parser checks the text itself, including repeated keys, and the field
// table then checks keys and types. A parser error is passed on as Parse with its message.
core::Result<Meeting> meeting_from_json(std::string_view text) {
  core::StrictJsonLimits limits;
  limits.allow_duplicate = map_object;
  auto json = core::parse_strict(text, limits);
  if (!json) return core::fail(core::ErrorKind::Parse, json.error().message);
  return core::read_record<Meeting>(*json);
}

// The values are matched to the members of MeetingSummary by position, so both orders must change
// together; swapping two members of the same type would compile and mix them up. The final false
// is `unreadable`: a record that reached this point was read.
MeetingSummary meeting_summary_of(const Meeting& m) {
  return MeetingSummary{m.id,           m.title,    m.detected_app,     m.mode,        m.status,
                        m.started_at,   m.ended_at, m.duration_ms,      m.cost,        m.meeting_language,
                        m.name_source, m.suggested_title, m.suggested_title_source, false};
}

// The explicit array makes an empty span print as [] rather than null.
std::string meeting_summaries_to_json(std::span<const MeetingSummary> summaries) {
  core::Json list = core::Json::array();
  for (const auto& s : summaries) list.push_back(core::write_record(s));
  return dump(list, MeetingJsonLayout::Compact);
}

nlohmann::ordered_json transcript_segment_to_json(const TranscriptSegment& segment) {
  return core::write_record(segment);
}

nlohmann::ordered_json transcript_segments_to_json(std::span<const TranscriptSegment> segments) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& s : segments) list.push_back(core::write_record(s));
  return list;
}

// A strict ordering fit for std::sort. At the same start, no id comes before id 4, and id 3 before
// id 4. Two segments without an id, or with the same id, precede each other in neither direction,
// so a stable sort keeps their order.
bool transcript_segment_precedes(const TranscriptSegment& a, const TranscriptSegment& b) {
  if (a.start_ms != b.start_ms) return a.start_ms < b.start_ms;
  if (!b.sequence_id) return false;
  return !a.sequence_id || *a.sequence_id < *b.sequence_id;
}

// Uses the strict dump and not the replacing one above, so damaged text is reported instead of
// being sent in altered form.
core::Result<nlohmann::json> meeting_to_sync_value(const Meeting& meeting) {
  nlohmann::json value;
  try {
    // Through text, so every object of the value sorts its keys; the strict
    // dump refuses a string that is not UTF-8.
    value = nlohmann::json::parse(core::write_record(meeting).dump());
  } catch (const nlohmann::json::exception& e) {
    return core::fail(core::ErrorKind::Invalid, std::string("meeting cannot be written: ") + e.what());
  }
  // Set to null rather than erased, so the value keeps all its keys, and local file locations
  // affect neither the value nor its fingerprint.
  value["audio_mic_path"] = nullptr;
  value["audio_system_path"] = nullptr;
  return value;
}

// Errors of the field table are returned unchanged. The result carries no audio paths, so a caller
// that saves it over a local record must first put that record's own paths back if they are to be
// kept.
core::Result<Meeting> meeting_from_sync_value(std::string_view filed_id, const nlohmann::json& value) {
  auto meeting = core::read_record<Meeting>(value);
  if (!meeting) return meeting;
  // The filed id always wins: a value naming another meeting would otherwise
  // be saved over that meeting's folder.
  meeting->id = std::string(filed_id);
  meeting->audio_mic_path.reset();
  meeting->audio_system_path.reset();
  return meeting;
}

// nlohmann::json keeps object keys sorted, so two values with the same content give the same
// number whatever order their keys were added in.
std::uint64_t meeting_sync_fingerprint(const nlohmann::json& value) {
  std::string text;
  try {
    text = value.dump();
  } catch (const nlohmann::json::exception&) {
    // A value that cannot be printed is hashed as empty text, so all such values share one
    // fingerprint.
    text.clear();
  }
  // The closing byte is part of the hashed input; without it every fingerprint would differ from
  // those computed before.
  text.push_back('\xff');
  return core::siphash13(0, 0, text);
}

}  // namespace quelby::meeting
