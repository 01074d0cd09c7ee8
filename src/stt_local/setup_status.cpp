/*
 * Answers three commands: the set-up summary, the Whisper model inventory and the health of one
 * model file. For the summary, the command handler gathers what needs shared state (a settings
 * copy, the input devices, the hotkey registration), and setup_status_for turns those plain values
 * into a status, looking up the model files itself. The hint is worked out last, from the filled
 * status. Replies are JSON text made from the record tables in the header.
 */
#include "stt_local/setup_status.h"

#include <sys/stat.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <mutex>

#include "audio/audio_state.h"
#include "audio/devices.h"
#include "commands/command_call.h"
#include "commands/dispatch.h"
#include "commands/reply.h"
#include "core/fs.h"
#include "core/text.h"
#include "input/hotkey_backend.h"
#include "input/input_state.h"
#include "settings/settings_state.h"
#include "stt_local/parakeet_models.h"
#include "stt_local/whisper_models.h"

namespace quelby::stt_local {
namespace {

// The first check that matches wins, so a missing microphone hides a missing model. The other
// checks look at the selected backend alone: with "cloud" chosen and signed in, an absent Whisper
// file gives no hint. Empty text means no hint.
std::string recovery_hint(const SetupStatus& s) {
  if (!s.mic_available) return "No microphone found. Connect a microphone and restart the app.";
  if (s.stt_backend == "cloud" && !s.cloud_signed_in) {
    return "Sign in to your cloud account to enable cloud transcription.";
  }
  if (s.stt_backend == "parakeet" && !s.parakeet_downloaded) {
    return "Parakeet model not downloaded. Go to Settings → Models to download it.";
  }
  if (s.stt_backend == "whisper" && !s.whisper_downloaded) {
    // A name from outside the catalogue can never be downloaded.
    if (!whisper_model_check_id(s.active_model)) {
      // The hint's record field is not a RepairedText one, so a name with bad bytes has to be
      // mended here.
      return fmt::format("Unknown Whisper model '{}'. Go to Settings → Models to choose one.",
                         core::text::to_valid_utf8(s.active_model));
    }
    return "Whisper model not downloaded. Go to Settings → Models to download it.";
  }
  return "";
}

void get_setup_status(commands::CommandCall call) {
  auto settings = call.state<settings::SettingsState>();
  if (!settings) return call.reject(settings.error());
  auto input = call.state<input::InputState>();
  if (!input) return call.reject(input.error());
  auto audio = call.state<audio::AudioState>();
  if (!audio) return call.reject(audio.error());
  settings::AppSettings copy;
  {
    // Held for the copy alone; the device listing and the disk lookups below run without the
    // settings mutex.
    std::lock_guard lock((*settings)->mutex);
    copy = settings::app_settings_clone((*settings)->value);
  }
  const auto& backend = (*input)->hotkey_backend;
  // Without a backend the hotkey counts as unregistered; that is no reason to refuse the command.
  const bool hotkeys = backend && backend->hotkey_backend_is_registered();
  const bool mic = !audio::list_input_device_names(*(*audio)->devices).empty();
  call.resolve_json(setup_status_json(setup_status_for(copy, mic, hotkeys)));
}

void get_model_inventory(commands::CommandCall call) {
  call.resolve_json(whisper_model_inventory_json(whisper_model_inventory()));
}

void get_model_health(commands::CommandCall call) {
  auto name = call.arg<std::string>("modelName");
  if (!name) return call.reject(name.error());
  auto health = model_health(*name);
  if (!health) return call.reject(health.error());
  call.resolve_json(model_health_json(*health));
}

}  // namespace

SetupStatus setup_status_for(const settings::AppSettings& settings, bool mic_available, bool hotkey_registered) {
  SetupStatus s;
  s.mic_available = mic_available;
  s.hotkey_registered = hotkey_registered;
  s.whisper_downloaded = whisper_model_downloaded(settings.whisper_model);
  s.parakeet_downloaded = parakeet_model_installed(settings.parakeet_model);
  s.active_model = settings.whisper_model;
  s.active_parakeet_model = settings.parakeet_model;
  s.stt_backend = settings.stt_backend;
  s.cloud_signed_in = !settings.cloud_user_email.empty();
  s.onboarding_completed = !settings.onboarding_completed_at.empty();
  s.onboarding_completed_at = settings.onboarding_completed_at;
  // model_downloaded tells whether the chosen backend has what it needs; for "cloud" being signed
  // in stands in for a file.
  if (s.stt_backend == "parakeet") {
    s.model_downloaded = s.parakeet_downloaded;
  } else if (s.stt_backend == "cloud") {
    s.model_downloaded = s.cloud_signed_in;
  } else {
    s.model_downloaded = s.whisper_downloaded;
  }
  // Has to come after the fields above are set, since the hint is read from them.
  s.recovery_hint = recovery_hint(s);
  return s;
}

std::string setup_status_json(const SetupStatus& s) {
  // A record that cannot be encoded is answered as JSON null.
  return commands::encode_json(core::write_record(s)).value_or("null");
}

core::Result<ModelHealth> model_health(std::string_view id) {
  // An id outside the catalogue fails here, before the disk is touched.
  auto path = whisper_model_path(id);
  if (!path) return core::fail(path.error());
  ModelHealth h;
  h.model = std::string(id);
  h.path = core::text::to_valid_utf8(path->string());
  h.exists = core::entry_exists(*path);
  // Read again for the length: the file may have gone in between.
  struct stat st {};
  if (h.exists && ::stat(path->c_str(), &st) == 0 && st.st_size > 0) h.size_bytes = static_cast<std::uint64_t>(st.st_size);
  // Strictly greater: a file of exactly 10,000,000 bytes is not healthy. A missing file keeps size
  // 0 and so is unhealthy too.
  h.healthy = h.size_bytes > kHealthyModelBytes;
  return h;
}

std::string model_health_json(const ModelHealth& h) {
  return commands::encode_json(core::write_record(h)).value_or("null");
}

void register_setup_status_commands(commands::ArmRegistry& registry) {
  (void)registry.add("get_setup_status", get_setup_status);
  (void)registry.add("get_model_inventory", get_model_inventory);
  (void)registry.add("get_model_health", get_model_health);
}

}  // namespace quelby::stt_local
