#pragma once
// What the computer can do for speech recognition: processor count and tier,
// GPU back end and whether an NVIDIA GPU answers. Detected once per process,
// on first use, then read-only.
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "host/gpu.h"

namespace quelby::commands {
class ArmRegistry;
}

namespace quelby::stt_local {

enum class GpuBackend : std::uint8_t { Metal, Cuda, Vulkan, None };
enum class PerformanceTier : std::uint8_t { Low, Medium, High, Ultra };

struct HardwareProfile {
  std::uint32_t cpu_cores = 2;
  GpuBackend gpu = GpuBackend::None;
  PerformanceTier tier = PerformanceTier::Low;
  bool flash_attn = false;
  bool nvidia_detected = false;
  bool operator==(const HardwareProfile&) const = default;
};

// "none", "low", ...: the JSON form.
std::string_view gpu_backend_json(GpuBackend gpu);
std::string_view performance_tier_json(PerformanceTier tier);
// "None", "Low", ...: the names in log lines.
std::string_view gpu_backend_name(GpuBackend gpu);
std::string_view performance_tier_name(PerformanceTier tier);

// {"cpu_cores", "gpu", "tier", "flash_attn", "nvidia_detected"} in that order.
std::string hardware_profile_to_json(const HardwareProfile& profile);

// The profile for a reported processor count: 0 gives 2 cores and Low; 1-3
// Low, 4-11 Medium, 12 or more High. gpu None, flash_attn false.
HardwareProfile profile_for_cores(std::uint32_t reported_cores, bool nvidia_detected);

// The logical processors online (0 when the system does not say).
std::uint32_t system_logical_processors();

struct HardwareProbes {
  // Unset: system_logical_processors().
  std::function<std::uint32_t()> logical_processors;
  // Unset: host::nvidia_gpu_detected(gpu).
  std::function<bool()> nvidia_detected;
  host::GpuProbeOptions gpu;
};

// A once-only cell: the first caller detects (bounded by the probe's own
// time-out) while later callers wait for it; afterwards every call answers
// the same record. Logs "hardware profile detected" once.
class HardwareProfileCell {
public:
  explicit HardwareProfileCell(HardwareProbes probes = {});
  HardwareProfileCell(const HardwareProfileCell&) = delete;
  HardwareProfileCell& operator=(const HardwareProfileCell&) = delete;

  const HardwareProfile& get();

private:
  HardwareProbes probes_;
  std::once_flag once_;
  HardwareProfile profile_;
};

// The process-wide profile (one cell behind this accessor).
const HardwareProfile& hardware_profile();

// `get_hardware_profile`.
void register_hardware_profile_commands(commands::ArmRegistry& registry);

}  // namespace quelby::stt_local
