#pragma once
// What the settings and onboarding pages show about accelerators: the
// NVIDIA GPUs `nvidia-smi` reports, where each engine runs, which Whisper
// model fits, and a few counters of the running program.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "stt_local/stt_local_state.h"

namespace quelby::commands {
class ArmRegistry;
}
namespace quelby::settings {
struct AppSettings;
}

namespace quelby::stt_local {

struct GpuDevice {
  std::int32_t index = 0;
  std::string name;
  std::uint64_t memory_total = 0;  // MiB
  std::uint64_t memory_used = 0;
  std::uint64_t memory_free = 0;
  bool operator==(const GpuDevice&) const = default;
};

struct GpuDetection {
  bool has_nvidia = false;
  bool has_metal = false;
  std::vector<GpuDevice> devices;
  std::int32_t recommended_device = -1;
  std::string whisper_backend = "CPU";
  std::string parakeet_backend = "CPU";
  std::string embeddings_backend = "CPU";
  std::optional<std::string> recommended_whisper_model;
};

// The device lines of `nvidia-smi --query-gpu=index,name,memory.total,
// memory.used,memory.free --format=csv,noheader,nounits`; unreadable numbers
// are 0, lines with fewer than five fields are skipped.
std::vector<GpuDevice> parse_gpu_devices(std::string_view output);

// By largest total memory (ties: the later line); -1 without devices.
std::int32_t recommended_gpu_device(const std::vector<GpuDevice>& devices);
// By the largest free memory over all devices; none below 1 MiB.
std::optional<std::string> recommended_whisper_model_for(const std::vector<GpuDevice>& devices);

// The two backend answers come from the server probe and the Parakeet
// provider; the devices from `nvidia-smi` (bounded; absent means none).
GpuDetection detect_gpu_info(SttLocalState& state);

std::string gpu_detection_json(const GpuDetection& detection);
// The detection plus the four active-engine settings, keys sorted.
std::string inference_devices_json(const GpuDetection& detection, const settings::AppSettings& settings);

// What `perf_get_baseline` reads of the rest of the program; start-up fills
// it. Unset readers answer false or 0.
struct HttpClientUse {
  bool initialized = false;
  std::uint64_t hits = 0;
};
struct PerfBaselineSources {
  std::function<HttpClientUse()> cloud_api;
  std::function<HttpClientUse()> llm;
  std::function<HttpClientUse()> streaming_token;
  std::function<std::uint64_t()> settings_disk_reads;
  // Whether a cloud secret is stored for the account (never returns it).
  std::function<bool(const std::string& email)> cloud_secret_present;
};

std::string perf_baseline_json(const PerfBaselineSources& sources, const std::string& cloud_user_email);

// `detect_gpu_info`, `list_inference_devices`, `perf_get_baseline`,
// `get_gpu_fallback_count`.
void register_gpu_info_commands(commands::ArmRegistry& registry);

}  // namespace quelby::stt_local
