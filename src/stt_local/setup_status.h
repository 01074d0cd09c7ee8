#pragma once
// Whether dictation can work: the set-up summary with one hint on what to
// fix first, the Whisper model inventory and the health of one model file.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.h"

namespace quelby::commands {
class ArmRegistry;
}
namespace quelby::settings {
struct AppSettings;
}

namespace quelby::stt_local {

// A model file longer than this counts as a real model rather than a stub.
inline constexpr std::uint64_t kHealthyModelBytes = 10'000'000;

struct SetupStatus {
  bool mic_available = false;
  bool hotkey_registered = false;
  bool model_downloaded = false;
  bool whisper_downloaded = false;
  bool parakeet_downloaded = false;
  std::string active_model;
  std::string active_parakeet_model;
  std::string stt_backend;
  bool cloud_signed_in = false;
  bool onboarding_completed = false;
  std::string onboarding_completed_at;
  std::string recovery_hint;
};

// The status for a settings copy and what the machine reports; the model
// files are looked up on disk.
SetupStatus setup_status_for(const settings::AppSettings& settings, bool mic_available, bool hotkey_registered);
std::string setup_status_json(const SetupStatus& status);

struct ModelHealth {
  std::string model;
  bool exists = false;
  std::uint64_t size_bytes = 0;
  bool healthy = false;
  std::string path;
};

// Catalogue ids only: any other id is refused, never looked up.
core::Result<ModelHealth> model_health(std::string_view id);
std::string model_health_json(const ModelHealth& health);

// get_setup_status, get_model_inventory and get_model_health.
void register_setup_status_commands(commands::ArmRegistry& registry);

}  // namespace quelby::stt_local
