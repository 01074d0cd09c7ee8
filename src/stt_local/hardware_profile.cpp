#include "stt_local/hardware_profile.h"

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "commands/dispatch.h"
#include "commands/reply.h"
#include "core/log.h"

namespace quelby::stt_local {

namespace {
constexpr std::string_view kHardwareProfileLog = "quelby::hardware";
}

std::string_view gpu_backend_json(GpuBackend gpu) {
  switch (gpu) {
    case GpuBackend::Metal: return "metal";
    case GpuBackend::Cuda: return "cuda";
    case GpuBackend::Vulkan: return "vulkan";
    case GpuBackend::None: break;
  }
  return "none";
}

std::string_view performance_tier_json(PerformanceTier tier) {
  switch (tier) {
    case PerformanceTier::Low: break;
    case PerformanceTier::Medium: return "medium";
    case PerformanceTier::High: return "high";
    case PerformanceTier::Ultra: return "ultra";
  }
  return "low";
}

std::string_view gpu_backend_name(GpuBackend gpu) {
  switch (gpu) {
    case GpuBackend::Metal: return "Metal";
    case GpuBackend::Cuda: return "Cuda";
    case GpuBackend::Vulkan: return "Vulkan";
    case GpuBackend::None: break;
  }
  return "None";
}

std::string_view performance_tier_name(PerformanceTier tier) {
  switch (tier) {
    case PerformanceTier::Low: break;
    case PerformanceTier::Medium: return "Medium";
    case PerformanceTier::High: return "High";
    case PerformanceTier::Ultra: return "Ultra";
  }
  return "Low";
}

std::string hardware_profile_to_json(const HardwareProfile& profile) {
  nlohmann::ordered_json j;
  j["cpu_cores"] = profile.cpu_cores;
  j["gpu"] = gpu_backend_json(profile.gpu);
  j["tier"] = performance_tier_json(profile.tier);
  j["flash_attn"] = profile.flash_attn;
  j["nvidia_detected"] = profile.nvidia_detected;
  // Only ASCII and numbers: the encoder cannot fail here.
  return commands::encode_json(j).value_or("null");
}

HardwareProfile profile_for_cores(std::uint32_t reported_cores, bool nvidia_detected) {
  HardwareProfile p;
  p.nvidia_detected = nvidia_detected;
  if (reported_cores == 0) {
    p.cpu_cores = 2;
    p.tier = PerformanceTier::Low;
  } else {
    p.cpu_cores = reported_cores;
    p.tier = reported_cores >= 12 ? PerformanceTier::High
             : reported_cores >= 4 ? PerformanceTier::Medium
                                   : PerformanceTier::Low;
  }
  return p;
}

std::uint32_t system_logical_processors() {
  const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  if (n <= 0) return 0;
  return n > static_cast<long>(UINT32_MAX) ? UINT32_MAX : static_cast<std::uint32_t>(n);
}

HardwareProfileCell::HardwareProfileCell(HardwareProbes probes) : probes_(std::move(probes)) {}

const HardwareProfile& HardwareProfileCell::get() {
  // The detection's only wait, the NVIDIA tool, has its own time-out, so the
  // callers waiting here are bounded too.
  std::call_once(once_, [this] {
    const std::uint32_t cores = probes_.logical_processors ? probes_.logical_processors() : system_logical_processors();
    const bool nvidia = probes_.nvidia_detected ? probes_.nvidia_detected() : host::nvidia_gpu_detected(probes_.gpu);
    profile_ = profile_for_cores(cores, nvidia);
    core::log::write(core::log::Level::Info, kHardwareProfileLog, "hardware profile detected",
                     {{"cpu_cores", std::to_string(profile_.cpu_cores)},
                      {"gpu", std::string(gpu_backend_name(profile_.gpu))},
                      {"tier", std::string(performance_tier_name(profile_.tier))},
                      {"flash_attn", profile_.flash_attn ? "true" : "false"},
                      {"nvidia_detected", profile_.nvidia_detected ? "true" : "false"}});
  });
  return profile_;
}

const HardwareProfile& hardware_profile() {
  static HardwareProfileCell cell;
  return cell.get();
}

void register_hardware_profile_commands(commands::ArmRegistry& registry) {
  (void)registry.add("get_hardware_profile",
                     [](commands::CommandCall call) { call.resolve_json(hardware_profile_to_json(hardware_profile())); });
}

}  // namespace quelby::stt_local
