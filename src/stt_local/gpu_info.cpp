/*
 * Gathers what the machine offers in accelerators and answers front-end commands with it as JSON.
 * detect_gpu_info parses the output of nvidia-smi into devices and derives the recommended device
 * and Whisper model from them, while the Whisper and Parakeet backends come from separate probes.
 * Both detection replies go through fill_detection, so they share its fields and differ in key
 * order and in the active settings. Settings are copied under their mutex and encoded after it is
 * released.
 */
#include "stt_local/gpu_info.h"

#include <charconv>
#include <map>

#include <nlohmann/json.hpp>

#include "commands/command_call.h"
#include "commands/dispatch.h"
#include "commands/reply.h"
#include "core/text.h"
#include "settings/app_settings.h"
#include "settings/settings_state.h"
#include "stt_local/cuda_runtime.h"
#include "stt_local/parakeet_models.h"

namespace quelby::stt_local {

namespace {

// Decimal digits after an optional sign; nothing else, no overflow.
template <class Int>
Int strict_number(std::string_view text, bool allow_minus) {
  // from_chars takes no leading plus, so one is stripped here, but only when a digit follows: "+7"
  // gives 7 and "+-7" gives 0. A minus stays in place for from_chars to read. For unsigned types
  // it is not accepted at all, so "-7" gives 0 there.
  if (!text.empty() && (text.front() == '+' || (allow_minus && text.front() == '-'))) {
    if (text.size() < 2 || text[1] < '0' || text[1] > '9') return 0;
    if (text.front() == '+') text.remove_prefix(1);
  }
  if (text.empty()) return 0;
  Int value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Trailing text or overflow voids the whole number, so "12 MiB" gives 0 and not 12. Callers
  // cannot tell an unreadable field from a real 0.
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  return value;
}

// ordered_json keeps the order written; json (a std::map) sorts the keys.
template <class Json>
Json device_json(const GpuDevice& d) {
  Json j;
  j["index"] = d.index;
  j["name"] = d.name;
  j["vram_mb"] = d.memory_total;
  j["vram_used_mb"] = d.memory_used;
  j["vram_free_mb"] = d.memory_free;
  return j;
}

template <class Json>
void fill_detection(Json& j, const GpuDetection& g) {
  j["has_nvidia"] = g.has_nvidia;
  j["has_metal"] = g.has_metal;
  Json list = Json::array();
  for (const auto& d : g.devices) list.push_back(device_json<Json>(d));
  j["devices"] = std::move(list);
  j["recommended_device"] = g.recommended_device;
  j["whisper_backend"] = g.whisper_backend;
  j["parakeet_backend"] = g.parakeet_backend;
  j["embeddings_backend"] = g.embeddings_backend;
  // The key is written even without a model, as null, so the reply has the same keys in both
  // cases.
  j["recommended_whisper_model"] = g.recommended_whisper_model ? Json(*g.recommended_whisper_model) : Json(nullptr);
}

}  // namespace

std::vector<GpuDevice> parse_gpu_devices(std::string_view output) {
  // Device names end up in JSON, which needs valid UTF-8. The line and field views below point
  // into this copy, so it must outlive the loop.
  const std::string text = core::text::to_valid_utf8(output);
  std::vector<GpuDevice> out;
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
      const std::size_t comma = line.find(',', start);
      // The last field has no comma after it and runs to the end of the line. "0, GPU A, 8192,
      // 1024, 7168" splits into five trimmed fields: index 0, name "GPU A", then total, used and
      // free memory.
      parts.push_back(core::text::trim(line.substr(start, comma == std::string_view::npos ? comma : comma - start)));
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
    // Blank lines yield a single empty field and are dropped here too. Fields beyond the fifth are
    // ignored.
    if (parts.size() < 5) continue;
    GpuDevice d;
    d.index = strict_number<std::int32_t>(parts[0], true);
    d.name = std::string(parts[1]);
    d.memory_total = strict_number<std::uint64_t>(parts[2], false);
    d.memory_used = strict_number<std::uint64_t>(parts[3], false);
    d.memory_free = strict_number<std::uint64_t>(parts[4], false);
    out.push_back(std::move(d));
  }
  return out;
}

std::int32_t recommended_gpu_device(const std::vector<GpuDevice>& devices) {
  const GpuDevice* best = nullptr;
  for (const auto& d : devices)
    if (!best || d.memory_total >= best->memory_total) best = &d;
  // The answer is the index nvidia-smi reported, not the position in the vector; the two differ
  // when a line was skipped or the devices are listed in another order.
  return best ? best->index : -1;
}

std::optional<std::string> recommended_whisper_model_for(const std::vector<GpuDevice>& devices) {
  std::uint64_t free = 0;
  // The largest single device counts, not the sum: 1500 and 6000 MiB free give 6000 and so
  // "large-v3-turbo". As recommended_gpu_device goes by total memory, the model may be chosen from
  // another device than the one recommended.
  for (const auto& d : devices) free = std::max(free, d.memory_free);
  if (free == 0) return std::nullopt;
  // Each bound belongs to the larger model: 2047 gives "tiny" and 2048 gives "small".
  if (free < 2048) return "tiny";
  if (free < 4096) return "small";
  if (free < 8192) return "large-v3-turbo";
  return "large-v3";
}

GpuDetection detect_gpu_info(SttLocalState& state) {
  GpuDetection g;
  auto run = host::run_nvidia_smi({"--query-gpu=index,name,memory.total,memory.used,memory.free",
                                   "--format=csv,noheader,nounits"},
                                  state.gpu_probe, 1 << 20);
  // A command that could not run or ended with an error leaves the list empty. That in turn gives
  // device -1, no model and has_nvidia false, with no error passed on.
  if (run && run->status.success()) g.devices = parse_gpu_devices(run->out);
  g.recommended_device = recommended_gpu_device(g.devices);
  const CudaWhisperStatus server = cuda_whisper_runtime_probe(state);
  // A server that is present but whose runtime was not verified, or not yet checked, is shown as
  // "CPU".
  g.whisper_backend = server.available && server.runtime_verified.value_or(false) ? "CUDA" : "CPU";
  const std::string provider = parakeet_detect_accelerator(state.gpu_probe).backend;
  g.parakeet_backend = provider == "cuda" ? "CUDA" : provider == "coreml" ? "CoreML" : "CPU";
  g.recommended_whisper_model = recommended_whisper_model_for(g.devices);
  // Derived from the list, so it must follow the parsing. The backends above do not depend on it.
  g.has_nvidia = !g.devices.empty();
  return g;
}

std::string gpu_detection_json(const GpuDetection& g) {
  nlohmann::ordered_json j;
  fill_detection(j, g);
  return commands::encode_json(j).value_or("null");
}

std::string inference_devices_json(const GpuDetection& g, const settings::AppSettings& settings) {
  // The plain json type is what sorts the keys here; ordered_json would change the layout of the
  // reply.
  nlohmann::json j;
  fill_detection(j, g);
  j["active_stt_backend"] = settings.stt_backend;
  j["active_meeting_provider"] = settings.meeting_transcription_provider;
  j["active_whisper_model"] = settings.whisper_model;
  j["active_parakeet_model"] = settings.parakeet_model;
  return commands::encode_json(j).value_or("null");
}

std::string perf_baseline_json(const PerfBaselineSources& sources, const std::string& cloud_user_email) {
  // Calling an empty std::function throws, so an unset reader is replaced by a default value
  // first.
  const auto use = [](const std::function<HttpClientUse()>& f) { return f ? f() : HttpClientUse{}; };
  const HttpClientUse cloud = use(sources.cloud_api), llm = use(sources.llm), token = use(sources.streaming_token);
  nlohmann::ordered_json clients;
  clients["cloud_api_initialized"] = cloud.initialized;
  clients["cloud_api_hits"] = cloud.hits;
  clients["llm_initialized"] = llm.initialized;
  clients["llm_hits"] = llm.hits;
  clients["streaming_token_initialized"] = token.initialized;
  clients["streaming_token_hits"] = token.hits;
  nlohmann::ordered_json j;
  j["http_clients"] = std::move(clients);
  j["settings_disk_reads"] = sources.settings_disk_reads ? sources.settings_disk_reads() : 0;
  // The order of the tests matters: without an account the secret store is not asked, and an unset
  // reader is not called.
  j["cloud_token_cached"] =
      !cloud_user_email.empty() && sources.cloud_secret_present && sources.cloud_secret_present(cloud_user_email);
  return commands::encode_json(j).value_or("null");
}

void register_gpu_info_commands(commands::ArmRegistry& registry) {
  (void)registry.add("detect_gpu_info", [](commands::CommandCall call) {
    auto state = call.state<SttLocalState>();
    if (!state) return call.reject(state.error());
    call.resolve_json(gpu_detection_json(detect_gpu_info(**state)));
  });
  (void)registry.add("list_inference_devices", [](commands::CommandCall call) {
    auto state = call.state<SttLocalState>();
    if (!state) return call.reject(state.error());
    auto settings = call.state<settings::SettingsState>();
    if (!settings) return call.reject(settings.error());
    // Detection starts a process and may take a while, so it runs before the settings mutex is
    // taken.
    const GpuDetection g = detect_gpu_info(**state);
    // Only these four fields are filled; the others keep their defaults. If inference_devices_json
    // comes to read another setting, it has to be copied here as well.
    settings::AppSettings copy;
    {
      std::lock_guard lock((*settings)->mutex);
      copy.stt_backend = (*settings)->value.stt_backend;
      copy.meeting_transcription_provider = (*settings)->value.meeting_transcription_provider;
      copy.whisper_model = (*settings)->value.whisper_model;
      copy.parakeet_model = (*settings)->value.parakeet_model;
    }
    call.resolve_json(inference_devices_json(g, copy));
  });
  (void)registry.add("perf_get_baseline", [](commands::CommandCall call) {
    auto settings = call.state<settings::SettingsState>();
    if (!settings) return call.reject(settings.error());
    std::string email;
    {
      std::lock_guard lock((*settings)->mutex);
      email = (*settings)->value.cloud_user_email;
    }
    // Without registered sources an empty set is passed, so the command still answers, with zeros
    // and false.
    auto sources = call.app().state<PerfBaselineSources>();
    call.resolve_json(perf_baseline_json(sources ? *sources : PerfBaselineSources{}, email));
  });
  (void)registry.add("get_gpu_fallback_count", [](commands::CommandCall call) {
    auto state = call.state<SttLocalState>();
    if (!state) return call.reject(state.error());
    // A decimal number is already valid JSON, so no encoder is needed.
    call.resolve_json(std::to_string((*state)->gpu_fallback_count.load()));
  });
}

}  // namespace quelby::stt_local
