#pragma once
// Whether dictation can work: the set-up summary with one hint on what to
// fix first, the Whisper model inventory and the health of one model file.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/record.h"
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

// Settings text may come from a synced record: a bad byte is mended, never
// a failed answer.
inline auto record_fields(core::RecordTag<SetupStatus>) {
  using S = SetupStatus;
  using Text = core::RepairedText;
  return core::record_table<S>(
      "SetupStatus", core::field("mic_available", &S::mic_available),
      core::field("hotkey_registered", &S::hotkey_registered), core::field("model_downloaded", &S::model_downloaded),
      core::field("whisper_downloaded", &S::whisper_downloaded),
      core::field("parakeet_downloaded", &S::parakeet_downloaded),
      core::field<Text>("active_model", &S::active_model),
      core::field<Text>("active_parakeet_model", &S::active_parakeet_model),
      core::field<Text>("stt_backend", &S::stt_backend), core::field("cloud_signed_in", &S::cloud_signed_in),
      core::field("onboarding_completed", &S::onboarding_completed),
      core::field<Text>("onboarding_completed_at", &S::onboarding_completed_at),
      core::field("recovery_hint", &S::recovery_hint));
}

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

inline auto record_fields(core::RecordTag<ModelHealth>) {
  using H = ModelHealth;
  return core::record_table<H>("ModelHealth", core::field("model", &H::model), core::field("exists", &H::exists),
                               core::field("size_bytes", &H::size_bytes), core::field("healthy", &H::healthy),
                               core::field("path", &H::path));
}

// Catalogue ids only: any other id is refused, never looked up.
core::Result<ModelHealth> model_health(std::string_view id);
std::string model_health_json(const ModelHealth& health);

// get_setup_status, get_model_inventory and get_model_health.
void register_setup_status_commands(commands::ArmRegistry& registry);

}  // namespace quelby::stt_local
