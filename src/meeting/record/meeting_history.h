#pragma once
// Reading one meeting's record from its folder.
#include <filesystem>
#include <string_view>

#include "core/result.h"
#include "meeting/record/meeting_record.h"

namespace quelby::meeting {

// meeting.json of the meeting's folder under `meetings_root`; the id is
// checked as one safe path component first. NotFound without the file;
// Parse or Invalid for a record that cannot be read.
core::Result<Meeting> meeting_history_load_in(const std::filesystem::path& meetings_root, std::string_view meeting_id);
// The same in the meetings folder.
core::Result<Meeting> meeting_history_load(std::string_view meeting_id);

}  // namespace quelby::meeting
