#include "stt_local/whisper_release.h"

#include "commands/command_call.h"
#include "commands/dispatch.h"
#include "core/log.h"
#include "settings/settings_state.h"
#include "stt_local/cuda_server.h"

namespace quelby::stt_local {
namespace {
// Under the program's own prefix, which the log filter lets through.
constexpr std::string_view kWhisperReleaseLog = "quelby::whisper";
}

void whisper_mark_used(SttLocalState& stt, Instant now) { stt.whisper_last_used.set(now); }

void whisper_release_memory(SttLocalState& stt) {
  // Taken one after another, never two at once: a server start holds the
  // first two together and a model load holds the cache for seconds; each
  // is waited for here, neither can wait on us.
  std::shared_ptr<CudaServer> server = stt.cuda_server.take();
  server.reset();  // ends the process unless a transcription still holds it
  stt.cuda_server_last_failure.set(std::nullopt);
  {
    WhisperContextCache dropped;
    {
      std::lock_guard lock(stt.whisper_context_cache->mutex);
      std::swap(dropped, stt.whisper_context_cache->value);
    }
    // freed here, outside the lock, unless a decode still holds it
  }
  stt.whisper_last_used.set(std::nullopt);
}

void unload_cuda_server(SttLocalState& stt) {
  whisper_release_memory(stt);
  core::log::info(kWhisperReleaseLog, "Whisper memory released by user/idle-watchdog (whisper_server + whisper_ctx dropped)");
}

bool whisper_idle_unload_tick(SttLocalState& stt, std::uint32_t minutes, Instant now) {
  if (minutes == 0) return false;
  const bool server = stt.cuda_server.get() != nullptr;
  bool model = false;
  {
    std::lock_guard lock(stt.whisper_context_cache->mutex);
    model = stt.whisper_context_cache->value.model_id.has_value();
  }
  if (!server && !model) return false;
  const std::optional<Instant> last = stt.whisper_last_used.get();
  if (!last) return false;
  const auto elapsed = now > *last ? std::chrono::duration_cast<std::chrono::seconds>(now - *last).count() : 0;
  if (static_cast<std::uint64_t>(elapsed) < std::uint64_t{minutes} * 60) return false;
  whisper_release_memory(stt);
  core::log::write(core::log::Level::Info, kWhisperReleaseLog, "Auto-unload: freed Whisper VRAM after idle timeout",
                   {{"idle_minutes", std::to_string(minutes)}, {"elapsed_secs", std::to_string(elapsed)}});
  return true;
}

void whisper_idle_unload_timer(SttLocalState& stt, settings::SettingsState& settings, std::stop_token stop,
                               const IdleUnloadOptions& options) {
  while (options.sleep(options.period, stop)) {
    std::uint32_t minutes = 0;
    {
      std::lock_guard lock(settings.mutex);
      minutes = settings.value.cuda_auto_unload_minutes;
    }
    (void)whisper_idle_unload_tick(stt, minutes, options.now());
  }
}

void register_whisper_release_commands(commands::ArmRegistry& registry) {
  (void)registry.add("unload_cuda_server", [](commands::CommandCall call) {
    auto stt = call.state<SttLocalState>();
    if (!stt) return call.reject(stt.error());
    unload_cuda_server(**stt);
    call.resolve_null();
  });
}

}  // namespace quelby::stt_local
