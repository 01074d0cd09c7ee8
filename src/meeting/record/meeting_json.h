#pragma once
// The meeting record's JSON forms: meeting.json (pretty), the compact reply
// form, and the key-ordered value cloud synchronisation exchanges, with its
// fingerprint.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/result.h"
#include "meeting/record/meeting_record.h"

namespace quelby::meeting {

enum class MeetingJsonLayout { Pretty, Compact };

// All 34 keys in record order; absent optionals as null, non-finite floats as
// null. Pretty: two-space indent, no newline at the end. Never fails.
std::string meeting_to_json(const Meeting& meeting, MeetingJsonLayout layout);

// The strict reading of one record: one object (or the array of its values),
// only white space after it, a repeated key an error except inside
// `speaker_map` and `ai_section_baselines` (the last value stands), exact
// types and enumeration names. Errors are Parse.
core::Result<Meeting> meeting_from_json(std::string_view text);

// The compact list of summaries as the listing command replies it (13 keys each).
std::string meeting_summaries_to_json(std::span<const MeetingSummary> summaries);
MeetingSummary meeting_summary_of(const Meeting& meeting);

// One segment as meeting.json holds it (eight keys in record order, absent
// optionals as null), and a list of them as an array.
nlohmann::ordered_json transcript_segment_to_json(const TranscriptSegment& segment);
nlohmann::ordered_json transcript_segments_to_json(std::span<const TranscriptSegment> segments);

// start_ms first, then sequence_id (a segment without one first).
bool transcript_segment_precedes(const TranscriptSegment& a, const TranscriptSegment& b);

// The cloud form: the file form's keys as a key-ordered value, both audio
// paths null. Fails (Invalid) for a record whose text cannot be written (a
// string that is not UTF-8), so synchronisation skips it rather than sending
// an empty object in its place.
core::Result<nlohmann::json> meeting_to_sync_value(const Meeting& meeting);
// The strict reading applied to a value. An empty id takes `filed_id`; a
// non-empty id that differs from it is replaced by it too, so a pulled record
// can only land in its own folder. Audio paths are cleared.
core::Result<Meeting> meeting_from_sync_value(std::string_view filed_id, const nlohmann::json& value);
// SipHash-1-3 (zero key) of the compact key-ordered text followed by 0xFF.
std::uint64_t meeting_sync_fingerprint(const nlohmann::json& value);

}  // namespace quelby::meeting
