/*
 * Loads Whisper model files and keeps one loaded context for decodes to share. Each load goes
 * through whisper_cache_load_model, which builds a separate entry; a caller holding the cell's
 * mutex moves it into the cache only on success. The start-up path also runs a silent decode on
 * its own reference, outside that mutex. The model-change path only loads, on a thread owned by
 * the shared state.
 */
#include "stt_local/whisper_context_cache.h"

#include <whisper.h>

#include <chrono>
#include <vector>

#include <fmt/format.h>

#include "core/fs.h"
#include "core/log.h"
#include "settings/settings_state.h"
#include "stt_local/hardware_profile.h"
#include "stt_local/stt_local_state.h"
#include "stt_local/whisper_engine.h"
#include "stt_local/whisper_models.h"

namespace quelby::stt_local {
namespace {

constexpr std::string_view kContextCacheSttLog = "quelby::stt";
constexpr std::string_view kContextCacheQuelbyLog = "quelby";

// What stops a warm pass: the thread's stop or the closing of the engine.
struct WarmStop {
  // Both are borrowed; the struct lives in warm_pass's frame, which outlasts the decode that reads
  // it.
  const std::stop_token& stop;
  const WhisperJobs& jobs;
};

// One second of silence in "en", greedy, no timestamps, nothing printed;
// everything else as the library has it. Counted among the engine's jobs.
core::Status warm_pass(const WhisperContextRef& context, const std::stop_token& stop, WhisperJobs& jobs) {
  // Held until the function returns, so the pass counts as a running job throughout. No entry is
  // reported as Cancelled, not as a fault.
  auto entry = jobs.enter();
  if (!entry) return core::fail(core::ErrorKind::Cancelled, "Whisper warm-pass stopped");
  // A state of its own keeps this pass's working data apart from other decodes on the same
  // context.
  WhisperStatePtr state = whisper_state_new(context);
  if (!state) return core::fail(core::ErrorKind::Internal, "Failed to create Whisper warm-pass state");
  whisper_full_params p = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
  p.greedy.best_of = 1;
  p.n_threads = whisper_thread_count();
  p.no_timestamps = true;
  p.print_progress = p.print_realtime = p.print_timestamps = p.print_special = false;
  p.language = "en";
  // Stops with the program rather than keeping it waiting.
  WarmStop until{stop, jobs};
  // The library takes a plain function pointer, so the lambda captures nothing and gets both stop
  // sources through the user data. Returning true aborts the decode.
  p.abort_callback = [](void* data) {
    const auto* w = static_cast<const WarmStop*>(data);
    return w->stop.stop_requested() || w->jobs.closed();
  };
  p.abort_callback_user_data = &until;
  const WhisperStopScope inside(p.abort_callback, &until);
  // Whisper works at 16 kHz, so 16,000 samples make one second.
  const std::vector<float> silence(16000, 0.0f);
  if (whisper_full_with_state(context.get(), state.get(), p, silence.data(), static_cast<int>(silence.size())) != 0) {
    // A non-zero result covers both an abort and a real failure; asking the callback again tells
    // them apart.
    if (p.abort_callback(&until)) return core::fail(core::ErrorKind::Cancelled, "Whisper warm-pass stopped");
    return core::fail(core::ErrorKind::Internal, "Whisper warm-pass decode failed");
  }
  return core::ok();
}

}  // namespace

core::Result<WhisperContextCache> whisper_cache_load_model(std::string_view model_id) {
  auto path = whisper_model_path(model_id);
  if (!path) return core::fail(path.error());
  // Checked before loading, so a missing file gets its own NotFound message with the command that
  // fetches it.
  if (!core::entry_exists(*path)) {
    return core::fail(core::ErrorKind::NotFound,
                      fmt::format("Model '{}' not found at {}. Run the download script first "
                                  "(download_whisper_model with {{\"modelName\": \"{}\"}} fetches it).",
                                  model_id, path->string(), model_id));
  }
  const HardwareProfile& profile = hardware_profile();
  auto context = whisper_context_from_file(*path, profile);
  if (!context) return core::fail(context.error());
  core::log::write(core::log::Level::Info, kContextCacheSttLog, "Whisper model loaded into cache",
                   {{"model", std::string(model_id)},
                    {"gpu", std::string(gpu_backend_name(profile.gpu))},
                    {"tier", std::string(performance_tier_name(profile.tier))},
                    {"cpu_cores", std::to_string(profile.cpu_cores)},
                    {"flash_attn", profile.flash_attn ? "true" : "false"}});
  return WhisperContextCache{std::string(model_id), std::move(*context)};
}

core::Result<WhisperContextRef> whisper_context_get_or_load(WhisperContextCache& cache, std::string_view model_id) {
  // A hit needs both the matching id and a live context; anything else loads from disk.
  if (cache.model_id && *cache.model_id == model_id && cache.context) return cache.context;
  // The old entry stays in place during the load, so for a while two models can be in memory at
  // once.
  auto loaded = whisper_cache_load_model(model_id);
  if (!loaded) return core::fail(loaded.error());
  // The old context goes once no decode holds it any more.
  cache = std::move(*loaded);
  return cache.context;
}

core::Result<WhisperContextRef> whisper_context_for(WhisperContextCell& cell, std::string_view model_id) {
  // Held through a load: a second caller wanting the same model waits, then finds it cached
  // instead of loading it again.
  std::lock_guard lock(cell.mutex);
  return whisper_context_get_or_load(cell.value, model_id);
}

void whisper_prewarm(SttLocalState& stt, settings::SettingsState& settings, std::stop_token stop) {
  std::string id;
  {
    // Only the id is copied under the settings mutex, so a slow load does not block other users of
    // the settings.
    std::lock_guard lock(settings.mutex);
    id = settings.value.whisper_model;
  }
  if (!whisper_model_downloaded(id)) {
    core::log::info(kContextCacheQuelbyLog, "[Quelby] Whisper model '{}' not downloaded yet, skipping pre-warm", id);
    return;
  }
  auto context = whisper_context_for(*stt.whisper_context_cache, id);
  if (!context) {
    core::log::error(kContextCacheQuelbyLog, "[Quelby] Whisper pre-warm load failed: {}", context.error().message);
    return;
  }
  // The load takes no stop token, so a stop asked for during it is first noticed here.
  if (stop.stop_requested()) return;
  // Started after the load: the logged time is that of the warm pass alone.
  const auto start = std::chrono::steady_clock::now();
  if (auto warmed = warm_pass(*context, stop, *stt.whisper_jobs); !warmed) {
    if (warmed.error().kind == core::ErrorKind::Cancelled) {
      core::log::info(kContextCacheQuelbyLog, "[Quelby] Whisper warm-pass stopped: the program is quitting");
    } else {
      core::log::warn(kContextCacheQuelbyLog, "[Quelby] Whisper warm-pass failed: {}", warmed.error().message);
    }
    return;
  }
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  // Drops this function's reference; the model now lives on through the cache and any running
  // decodes.
  context->reset();
  core::log::info(kContextCacheQuelbyLog, "[Quelby] Whisper warm-pass complete for '{}' in {} ms", id, ms.count());
}

void whisper_prewarm_on_model_change(WhisperContextCell& cell, const std::string& model_id) {
  if (!whisper_model_downloaded(model_id)) return;
  std::lock_guard lock(cell.mutex);
  // Tested under the mutex, because a decode may have loaded this model while the thread waited
  // for it.
  if (cell.value.model_id && *cell.value.model_id == model_id && cell.value.context) return;
  auto loaded = whisper_cache_load_model(model_id);
  if (!loaded) {
    core::log::error(kContextCacheQuelbyLog, "[Quelby] Whisper pre-warm (model change) failed: {}", loaded.error().message);
    return;
  }
  cell.value = std::move(*loaded);
}

// The thread holds the cache cell by shared pointer and owns its id, so it refers to neither `stt`
// nor the caller's string. It ignores its stop token: a load once begun runs to its end, and
// joining the thread waits for that.
void whisper_start_model_change_prewarm(SttLocalState& stt, std::string model_id) {
  (void)stt.model_change_threads.try_start(
      "whisper-reload", [cell = stt.whisper_context_cache, id = std::move(model_id)](std::stop_token) {
        whisper_prewarm_on_model_change(*cell, id);
      });
}

}  // namespace quelby::stt_local
