#pragma once
// The cloud recognition command arms: the connection test.
#include <expected>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace quelby::commands {
class ArmRegistry;
}
namespace quelby::host {
class AppHandle;
}
namespace quelby::settings {
struct SettingsState;
}

namespace quelby::stt_cloud {

struct CloudSttEndpoint;

void register_cloud_stt_commands(commands::ArmRegistry& registry);

// `cloud_test_stt_connection`: one second of a quiet 440 Hz tone sent with
// the signed-in session. The reply {"ok", "service", "message", "latency_ms"}
// or the error text.
std::expected<nlohmann::ordered_json, std::string> cloud_test_stt_connection(const host::AppHandle& app,
                                                                             const settings::SettingsState& settings,
                                                                             const CloudSttEndpoint& endpoint);

}  // namespace quelby::stt_cloud
