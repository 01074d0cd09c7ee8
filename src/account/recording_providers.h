#pragma once
// The managed speech providers a meeting can be recorded with, as the cloud
// service's /api/meeting-recording-config reply lists them: read strictly
// (one bad entry rejects the list) and written compactly for the front end.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/record.h"
#include "core/result.h"

namespace quelby::account {

struct MeetingRecordingProviderEntry {
  std::string id;
  std::string label;
  bool streaming_capable = false;
  std::string auth_mode;
  std::optional<std::string> default_model;
  std::optional<std::string> disabled_reason;

  bool operator==(const MeetingRecordingProviderEntry&) const = default;
};

inline auto record_fields(core::RecordTag<MeetingRecordingProviderEntry>) {
  using E = MeetingRecordingProviderEntry;
  return core::record_table<E>("MeetingRecordingProviderEntry", core::field("id", &E::id).required(),
                               core::field("label", &E::label).required(),
                               core::field("streaming_capable", &E::streaming_capable).required(),
                               core::field("auth_mode", &E::auth_mode).required(),
                               core::field("default_model", &E::default_model),
                               core::field("disabled_reason", &E::disabled_reason));
}

// One JSON array of entries. Unknown keys are skipped; a repeated known key
// ("duplicate field `id`"), a missing required one ("missing field
// `auth_mode`") or a value of the wrong kind fails the whole list.
core::Result<std::vector<MeetingRecordingProviderEntry>> read_meeting_recording_providers(std::string_view json);

// The cloud service's answer, {"providers": [...]}: other keys are ignored,
// the list is read as above, and a missing or non-array `providers` (null
// included) or anything but white space after the object fails.
core::Result<std::vector<MeetingRecordingProviderEntry>> read_meeting_recording_config(std::string_view json);

// "[{...},...]": all six keys of every entry in field order, absent ones as
// null, no white space.
std::string serialize_meeting_recording_providers(const std::vector<MeetingRecordingProviderEntry>& entries);

}  // namespace quelby::account
