/*
 * Serves the front end's Parakeet requests: reports the model's state, downloads it on a thread of
 * its own, and removes it along with the engine setting that depends on it. Status and removal are
 * answered through the call itself, while a download's outcome travels as events after the call
 * has resolved. The download entry in SttLocalState is what keeps two jobs apart, so it must be
 * handed back on each path that took it.
 */
#include "stt_local/parakeet_commands.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>

#include "commands/command_call.h"
#include "commands/dispatch.h"
#include "commands/events.h"
#include "commands/reply.h"
#include "core/fs.h"
#include "core/log.h"
#include "core/text.h"
#include "settings/settings_state.h"
#include "settings/settings_store.h"
#include "settings/settings_update.h"
#include "stt_local/parakeet_download.h"
#include "stt_local/parakeet_models.h"
#include "stt_local/stt_local_state.h"

namespace quelby::stt_local {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kParakeetCommandsLog = "quelby::stt";

void get_parakeet_status(commands::CommandCall call) {
  auto model = call.arg<std::string>("model");
  if (!model) return call.reject(model.error());
  auto dir = parakeet_model_dir(*model);
  if (!dir) return call.reject(dir.error());
  auto local = call.state<SttLocalState>();
  // Without the shared state the probe runs with default options instead of rejecting, so the
  // status is still answered.
  const ParakeetAccelerator accel = parakeet_detect_accelerator(local ? (*local)->gpu_probe : host::GpuProbeOptions{});
  call.resolve_json(parakeet_status_json(*model, core::text::to_valid_utf8(dir->string()),
                                         parakeet_model_files_present(*dir), accel));
}

void download_parakeet_model(commands::CommandCall call) {
  auto model = call.arg<std::string>("model");
  if (!model) return call.reject(model.error());
  auto state = call.state<SttLocalState>();
  if (!state) return call.reject(state.error());
  std::shared_ptr<SttLocalState> local = *state;
  const host::AppHandle app = call.app();
  // Two jobs would share the partial archive and the extraction folder.
  if (!local->parakeet_downloads.try_begin(kParakeetModelId)) {
    // The refusal reaches the front end as an error event, the way a failed job does; the call
    // itself still resolves with null.
    commands::emit_string(app, kParakeetDownloadErrorEvent,
                          fmt::format("{}: A download of the Parakeet model is already in progress",
                                      core::text::to_valid_utf8(*model)));
    return call.resolve_null();
  }
  // The thread outlives this call, so the lambda holds its own app handle, shared pointer and
  // model string; the download only borrows views and references to them.
  auto started = call.start_thread([app, local, model = *model](std::stop_token stop) {
    // Handed back through the `settled` callback, before the outcome event goes out, so a listener
    // that answers the event by asking for a new download is not refused because of this one.
    RunningDownloads::Release release(local->parakeet_downloads, std::string(kParakeetModelId));
    (void)parakeet_model_download(app, model, local->parakeet_download, stop, [&] { release(); });
  });
  if (!started) {
    // The lambda never ran, so its Release cannot clear the entry; left in place, it would block
    // later downloads.
    local->parakeet_downloads.finish(kParakeetModelId);
    return;
  }
  call.resolve_null();
}

// Both states are fetched before the disk is touched, so a missing one rejects with the model
// intact. The files go before the setting: if removal fails, the engine choice is left alone.
void delete_parakeet_model(commands::CommandCall call) {
  auto settings_r = call.state<settings::SettingsState>();
  if (!settings_r) return call.reject(settings_r.error());
  auto store_r = call.state<settings::SettingsStore>();
  if (!store_r) return call.reject(store_r.error());
  settings::SettingsState& settings = **settings_r;

  const fs::path root = parakeet_models_root();
  if (!core::entry_exists(root)) return call.resolve(std::string("Parakeet model is not installed."));
  std::error_code ec;
  // Takes the whole Parakeet folder, including a partial archive or extraction folder left in it.
  fs::remove_all(root, ec);
  if (ec) return call.reject(fmt::format("Failed to remove Parakeet model: {}", ec.message()));
  core::log::info(kParakeetCommandsLog, "[Quelby] Parakeet model removed");

  auto moved = parakeet_engine_to_whisper(settings, **store_r);
  // A rejection here means the setting could not be saved; the model files are already gone.
  if (!moved) return call.reject(moved.error());
  if (*moved != settings::SaveOutcome::Unchanged) (void)call.app().emit(settings::kSettingsChangedEvent, "null");
  call.resolve(std::string("Parakeet model removed."));
}

}  // namespace

core::Result<settings::SaveOutcome> parakeet_engine_to_whisper(settings::SettingsState& settings,
                                                               settings::SettingsStore& store) {
  return settings::update(settings, store, [](settings::AppSettings& s) {
    // Returning false tells the update that nothing changed; the match is exact, so other engine
    // values stay as they are.
    if (s.stt_backend != "parakeet") return false;
    s.stt_backend = "whisper";
    return true;
  });
}

std::string parakeet_status_json(const std::string& model, const std::string& model_dir, bool downloaded,
                                 const ParakeetAccelerator& accelerator) {
  // The ordered type writes the keys in the order they are added.
  nlohmann::ordered_json j;
  j["model"] = model;
  j["model_dir"] = model_dir;
  j["downloaded"] = downloaded;
  j["backend"] = accelerator.backend;
  j["badge"] = accelerator.badge;
  j["reason"] = accelerator.reason;
  auto text = commands::encode_json(j);
  // A failed encoding still yields valid JSON text.
  return text ? *text : "null";
}

void register_parakeet_commands(commands::ArmRegistry& registry) {
  (void)registry.add("get_parakeet_status", get_parakeet_status);
  (void)registry.add("download_parakeet_model", download_parakeet_model);
  (void)registry.add("delete_parakeet_model", delete_parakeet_model);
}

}  // namespace quelby::stt_local
