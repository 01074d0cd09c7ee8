#include "meeting/record/meeting_history.h"

#include "core/fs.h"
#include "core/json_io.h"
#include "meeting/record/meeting_paths.h"

namespace quelby::meeting {

namespace {

std::optional<MeetingMode> mode_from_wire(std::string_view s) {
  if (s == "live_realtime") return MeetingMode::LiveRealtime;
  if (s == "record_process_after") return MeetingMode::RecordProcessAfter;
  if (s == "local_only") return MeetingMode::LocalOnly;
  return std::nullopt;
}

}  // namespace

core::Result<Meeting> meeting_history_load_in(const std::filesystem::path& meetings_root, std::string_view meeting_id) {
  auto folder = meeting_folder_path_in(meetings_root, meeting_id);
  if (!folder) return core::fail(folder.error());
  auto text = core::read_file(*folder / "meeting.json");
  if (!text) return core::fail(text.error());
  auto json = core::parse(*text);
  if (!json) return core::fail(json.error());
  if (!json->is_object()) return core::fail(core::ErrorKind::Invalid, "meeting.json is not an object");
  Meeting m;
  if (auto it = json->find("mode"); it != json->end() && it->is_string()) m.mode = mode_from_wire(it->get<std::string>());
  if (auto it = json->find("meeting_language"); it != json->end() && it->is_string()) {
    m.meeting_language = it->get<std::string>();
  }
  return m;
}

core::Result<Meeting> meeting_history_load(std::string_view meeting_id) {
  auto root = meetings_root_dir();
  if (!root) return core::fail(root.error());
  return meeting_history_load_in(*root, meeting_id);
}

}  // namespace quelby::meeting
