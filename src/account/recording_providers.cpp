#include "account/recording_providers.h"

#include <algorithm>
#include <array>

#include "core/json_strict.h"

namespace quelby::account {

namespace {

constexpr std::array<std::string_view, 6> kProviderKeys = {"id",        "label",         "streaming_capable",
                                                           "auth_mode", "default_model", "disabled_reason"};

}  // namespace

namespace {

// A repeat of an entry's own key fails; unknown keys may repeat (they are
// skipped). The entries are the objects directly under `list_pointer`.
core::Result<nlohmann::json> parse_provider_json(std::string_view json, std::string_view list_pointer) {
  std::optional<std::string> repeated;
  core::StrictJsonLimits limits;
  limits.allow_duplicate = [&repeated, list_pointer](std::string_view pointer, std::string_view key) {
    const bool entry_level = pointer.size() > list_pointer.size() + 1 && pointer.starts_with(list_pointer) &&
                             pointer[list_pointer.size()] == '/' &&
                             pointer.find('/', list_pointer.size() + 1) == std::string_view::npos;
    if (!entry_level || std::find(kProviderKeys.begin(), kProviderKeys.end(), key) == kProviderKeys.end()) return true;
    repeated = std::string(key);
    return false;
  };
  auto parsed = core::parse_strict_plain(json, limits);
  if (!parsed) {
    if (repeated) return core::fail(core::ErrorKind::Parse, "duplicate field `" + *repeated + "`");
    return core::fail(std::move(parsed.error()));
  }
  return std::move(*parsed);
}

core::Result<std::vector<MeetingRecordingProviderEntry>> read_provider_list(const nlohmann::json& list) {
  if (!list.is_array()) {
    return core::fail(core::ErrorKind::Parse, "invalid type: " + core::describe_json(list) + ", expected a sequence");
  }
  std::vector<MeetingRecordingProviderEntry> out;
  out.reserve(list.size());
  for (const auto& element : list) {
    auto entry = core::read_record<MeetingRecordingProviderEntry>(element);
    if (!entry) return core::fail(std::move(entry.error()));
    out.push_back(std::move(*entry));
  }
  return out;
}

}  // namespace

core::Result<std::vector<MeetingRecordingProviderEntry>> read_meeting_recording_providers(std::string_view json) {
  auto parsed = parse_provider_json(json, "");
  if (!parsed) return core::fail(std::move(parsed.error()));
  return read_provider_list(*parsed);
}

core::Result<std::vector<MeetingRecordingProviderEntry>> read_meeting_recording_config(std::string_view json) {
  auto parsed = parse_provider_json(json, "/providers");
  if (!parsed) return core::fail(std::move(parsed.error()));
  if (!parsed->is_object()) {
    return core::fail(core::ErrorKind::Parse, "invalid type: " + core::describe_json(*parsed) + ", expected an object");
  }
  auto list = parsed->find("providers");
  if (list == parsed->end()) return core::fail(core::ErrorKind::Parse, "missing field `providers`");
  return read_provider_list(*list);
}

std::string serialize_meeting_recording_providers(const std::vector<MeetingRecordingProviderEntry>& entries) {
  core::Json list = core::Json::array();
  for (const auto& entry : entries) list.push_back(core::write_record(entry));
  return list.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace quelby::account
