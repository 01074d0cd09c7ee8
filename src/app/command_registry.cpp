#include "app/command_registry.h"

#include "account/announcement_commands.h"
#include "account/lifecycle.h"
#include "account/loopback_signin.h"
#include "account/session_commands.h"
#include "app/shell_commands.h"
#include "audio/audio_commands.h"
#include "dictation/dictation_commands.h"
#include "input/input_commands.h"
#include "llm/llm_commands.h"
#include "mcp/mcp_commands.h"
#include "notes/notes_commands.h"
#include "notifications/notification_commands.h"
#include "settings/settings_commands.h"
#include "stt_cloud/cloud_stt_commands.h"
#include "stt_local/cuda_install.h"
#include "stt_local/cuda_runtime.h"
#include "stt_local/diarization_models.h"
#include "stt_local/gpu_info.h"
#include "stt_local/hardware_profile.h"
#include "stt_local/engine_benchmark.h"
#include "stt_local/llm_model_files.h"
#include "stt_local/model_commands.h"
#include "stt_local/parakeet_commands.h"
#include "stt_local/setup_status.h"
#include "stt_local/whisper_release.h"
#include "telemetry/lifetime_stats_reply.h"
#include "text/text_commands.h"

namespace quelby::app {

void register_all_commands(commands::ArmRegistry& registry) {
  // Each subsystem registers its own arms; this only lists the subsystems.
  commands::register_shell_arms(registry);
  register_shell_commands(registry);
  mcp::register_mcp_commands(registry);
  stt_local::register_hardware_profile_commands(registry);
  stt_local::register_cuda_runtime_commands(registry);
  stt_local::register_cuda_install_commands(registry);
  stt_local::register_gpu_info_commands(registry);
  stt_local::register_model_commands(registry);
  stt_local::register_parakeet_commands(registry);
  stt_local::register_engine_benchmark_commands(registry);
  stt_local::register_diarization_commands(registry);
  stt_local::register_llm_model_file_commands(registry);
  stt_local::register_setup_status_commands(registry);
  stt_local::register_whisper_release_commands(registry);
  stt_cloud::register_cloud_stt_commands(registry);
  settings::register_settings_commands(registry);
  notifications::register_notification_commands(registry);
  account::register_announcement_commands(registry);
  account::register_loopback_signin_commands(registry);
  account::register_session_commands(registry);
  account::register_lifecycle_commands(registry);
  audio::register_audio_commands(registry);
  input::register_input_commands(registry);
  dictation::register_dictation_commands(registry);
  llm::register_llm_commands(registry);
  telemetry::register_telemetry_commands(registry);
  text::register_text_commands(registry);
  notes::register_notes_commands(registry);
}

}  // namespace quelby::app
