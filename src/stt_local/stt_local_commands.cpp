/*
 * Gathers the command arms of the local recognition parts by handing one registry to each part's
 * own register function in turn. It keeps no state and adds no arm itself; a new part joins the
 * subsystem's commands by getting its call in the list below.
 */
#include "stt_local/stt_local_commands.h"

#include "stt_local/cuda_install.h"
#include "stt_local/cuda_runtime.h"
#include "stt_local/diarization_models.h"
#include "stt_local/engine_benchmark.h"
#include "stt_local/gpu_info.h"
#include "stt_local/hardware_profile.h"
#include "stt_local/llm_model_files.h"
#include "stt_local/model_commands.h"
#include "stt_local/parakeet_commands.h"
#include "stt_local/setup_status.h"
#include "stt_local/whisper_release.h"

namespace quelby::stt_local {

void register_stt_local_commands(commands::ArmRegistry& registry) {
  register_hardware_profile_commands(registry);
  register_cuda_runtime_commands(registry);
  register_cuda_install_commands(registry);
  register_gpu_info_commands(registry);
  register_model_commands(registry);
  register_parakeet_commands(registry);
  register_engine_benchmark_commands(registry);
  register_diarization_commands(registry);
  register_llm_model_file_commands(registry);
  register_setup_status_commands(registry);
  register_whisper_release_commands(registry);
}

}  // namespace quelby::stt_local
