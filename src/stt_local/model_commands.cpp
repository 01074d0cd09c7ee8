#include "stt_local/model_commands.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <memory>
#include <mutex>
#include <system_error>

#include "commands/command_call.h"
#include "commands/dispatch.h"
#include "commands/reply.h"
#include "commands/events.h"
#include "core/fs.h"
#include "core/log.h"
#include "core/text.h"
#include "host/file_manager.h"
#include "settings/settings_state.h"
#include "settings/settings_store.h"
#include "settings/settings_update.h"
#include "stt_local/parakeet_commands.h"
#include "stt_local/parakeet_models.h"
#include "stt_local/stt_local_state.h"
#include "stt_local/whisper_download.h"
#include "stt_local/whisper_models.h"

namespace quelby::stt_local {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kModelCommandsLog = "quelby::stt";

void emit_null(const host::AppHandle& app, std::string_view event) { (void)app.emit(event, "null"); }

// The name's form first, then the catalogue: only catalogue ids reach a
// path or a URL.
core::Result<std::string> model_id_arg(const commands::CommandCall& call) {
  auto name = call.arg<std::string>("modelName");
  if (!name) return core::fail(name.error());
  if (auto form = check_model_name(*name); !form) return core::fail(form.error());
  if (auto known = whisper_model_check_id(*name); !known) return core::fail(known.error());
  return std::move(*name);
}

void list_models(commands::CommandCall call) {
  auto pairs = nlohmann::ordered_json::array();
  for (const auto& m : whisper_model_catalogue()) pairs.push_back({m.id, m.caption});
  auto text = commands::encode_json(pairs);
  if (!text) return call.reject(text.error());
  call.resolve_json(std::move(*text));
}

void check_model(commands::CommandCall call) {
  auto name = call.arg<std::string>("modelName");
  if (!name) return call.reject(name.error());
  // Outside the catalogue nothing is looked up: false.
  call.resolve(whisper_model_downloaded(*name));
}

void get_model_path(commands::CommandCall call) {
  auto name = call.arg<std::string>("modelName");
  if (!name) return call.reject(name.error());
  auto path = whisper_model_path(*name);
  if (!path) return call.reject(path.error());
  call.resolve(core::path_text(*path));
}

core::Result<commands::ThreadJob> download_whisper_model(const commands::CommandCall& call) {
  auto id = model_id_arg(call);
  if (!id) return core::fail(id.error());
  auto state = call.state<SttLocalState>();
  if (!state) return core::fail(state.error());
  const host::AppHandle app = call.app();
  std::shared_ptr<SttLocalState> local = *state;
  commands::ThreadJob out;
  // Two jobs for one model would write the same partial file.
  if (!local->whisper_downloads.try_begin(*id)) {
    commands::emit_string(app, kModelDownloadErrorEvent,
                          fmt::format("{}: A download of model '{}' is already in progress", *id, *id));
    return out;
  }
  out.body = [app, local, id = *id](std::stop_token stop) {
    RunningDownloads::Release release(local->whisper_downloads, id);
    (void)whisper_model_download(app, id, local->whisper_download, stop, [&] { release(); });
  };
  out.not_started = [local, id = *id] { local->whisper_downloads.finish(id); };
  return out;
}

// Deletes the model's files, forgets a loaded context of it and moves the
// active model elsewhere when it was this one. Answers the message.
core::Result<std::string> delete_model(const host::AppHandle& app, SttLocalState& local,
                                       settings::SettingsState& settings, settings::SettingsStore& store,
                                       const std::string& id) {
  const fs::path model = *whisper_model_path(id);
  const fs::path partial = *whisper_model_partial_path(id);
  const bool had_model = core::entry_exists(model);
  std::error_code ec;
  if (had_model && (!fs::remove(model, ec) || ec)) {
    return core::fail(core::ErrorKind::Io, fmt::format("Failed to delete model file '{}'", core::path_text(model)));
  }
  const bool had_partial = core::entry_exists(partial);
  if (had_partial && (!fs::remove(partial, ec) || ec)) {
    return core::fail(core::ErrorKind::Io,
                      fmt::format("Failed to delete partial model file '{}'", core::path_text(partial)));
  }
  if (!had_model && !had_partial) return fmt::format("No model files found for '{}'.", id);

  {
    // The context is freed after the lock is let go.
    WhisperContextRef dropped;
    std::lock_guard lock(local.whisper_context_cache->mutex);
    auto& cache = local.whisper_context_cache->value;
    if (cache.model_id == id) {
      dropped = std::move(cache.context);
      cache.clear();
    }
  }

  // Read from disk before the settings lock, which is held only for values.
  const std::string replacement = whisper_replacement_model();
  bool switched = false;
  auto saved = settings::update(settings, store, [&](settings::AppSettings& s) {
    if (s.whisper_model != id) return false;
    if (s.whisper_model != replacement) {
      s.whisper_model = replacement;
      switched = true;
    }
    return true;
  });
  if (!saved) return core::fail(std::move(saved.error()));
  if (*saved != settings::SaveOutcome::Unchanged) emit_null(app, settings::kSettingsChangedEvent);
  commands::emit_string(app, kModelRemovedEvent, id);
  core::log::info(kModelCommandsLog, "[Quelby] Model '{}' removed", id);
  if (switched) return fmt::format("Removed '{}'. Active model switched to '{}'.", id, replacement);
  return fmt::format("Removed '{}'.", id);
}

void delete_whisper_model(commands::CommandCall call) {
  auto id = model_id_arg(call);
  if (!id) return call.reject(id.error());
  auto local = call.state<SttLocalState>();
  if (!local) return call.reject(local.error());
  auto settings = call.state<settings::SettingsState>();
  if (!settings) return call.reject(settings.error());
  auto store = call.state<settings::SettingsStore>();
  if (!store) return call.reject(store.error());
  auto message = delete_model(call.app(), **local, **settings, **store, *id);
  if (!message) return call.reject(message.error());
  call.resolve(*message);
}

void cleanup_whisper_model_artifacts(commands::CommandCall call) {
  auto removed = whisper_remove_partial_downloads();
  if (!removed) return call.reject(removed.error());
  call.resolve(partial_cleanup_message(*removed));
}

void cleanup_model(commands::CommandCall call) {
  auto settings_r = call.state<settings::SettingsState>();
  if (!settings_r) return call.reject(settings_r.error());
  auto store_r = call.state<settings::SettingsStore>();
  if (!store_r) return call.reject(store_r.error());
  settings::SettingsState& settings = **settings_r;

  auto partials = whisper_remove_partial_downloads();
  if (!partials) return call.reject(partials.error());

  bool parakeet_removed = false;
  const fs::path root = parakeet_models_root_path();
  if (core::entry_exists(root)) {
    std::string model;
    {
      std::lock_guard lock(settings.mutex);
      model = settings.value.parakeet_model;
    }
    std::error_code ec;
    if (parakeet_model_installed(model)) {
      fs::remove_all(root, ec);
      parakeet_removed = !ec;
    }
  }
  if (parakeet_removed) {
    // A failed save still changed the working copy.
    auto moved = parakeet_engine_to_whisper(settings, **store_r);
    if (!moved) {
      core::log::warn(kModelCommandsLog, "[Quelby] Saving settings after the Parakeet clean-up failed: {}",
                      moved.error().message);
    }
    if (!moved || *moved != settings::SaveOutcome::Unchanged) emit_null(call.app(), settings::kSettingsChangedEvent);
  }

  std::string message;
  if (*partials > 0) message = fmt::format("Removed {} partial Whisper download(s).", *partials);
  if (parakeet_removed) message += message.empty() ? "Removed Parakeet model." : " Removed Parakeet model.";
  if (message.empty()) message = "Nothing to clean up.";
  nlohmann::ordered_json j;
  j["whisper_partials_removed"] = *partials;
  j["parakeet_removed"] = parakeet_removed;
  j["message"] = message;
  auto text = commands::encode_json(j);
  if (!text) return call.reject(text.error());
  call.resolve_json(std::move(*text));
}

void open_model_cache_folder(commands::CommandCall call) {
  auto files = call.state<host::FileManager>();
  if (!files) return call.reject(files.error());
  const fs::path folder = app_data_dir();
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) {
    ec.clear();
    core::create_private_dirs(folder, ec);
    if (ec || !fs::is_directory(folder)) {
      const std::string why = ec ? ec.message() : std::generic_category().message(ENOTDIR);
      return call.reject(fmt::format("Cache folder does not exist and could not be created: {}", why));
    }
  }
  if (auto shown = (*files)->open_folder(folder); !shown) {
    return call.reject(fmt::format("explorer failed: {}", shown.error().message));
  }
  call.resolve_null();
}

}  // namespace

core::Status check_model_name(std::string_view name) {
  const bool plain = !name.empty() && name != "." && name != ".." && name.find_first_of("/\\:") == std::string_view::npos;
  if (plain) return {};
  return core::fail(core::ErrorKind::Invalid,
                    fmt::format("Invalid model name '{}': it must be a plain file name", core::text::to_valid_utf8(name)));
}

std::string whisper_replacement_model() {
  const auto inventory = whisper_model_inventory();
  for (const auto& e : inventory)
    if (e.name == "base" && e.downloaded) return e.name;
  for (const auto& e : inventory)
    if (e.downloaded) return e.name;
  return "base";
}

std::string partial_cleanup_message(std::size_t removed) {
  if (removed == 0) return "No partial model downloads needed cleanup.";
  if (removed == 1) return "Removed 1 partial model download.";
  return fmt::format("Removed {} partial model downloads.", removed);
}

void register_model_commands(commands::ArmRegistry& registry) {
  (void)registry.add("list_models", list_models);
  (void)registry.add("check_model", check_model);
  (void)registry.add("get_model_path", get_model_path);
  (void)registry.add_thread("download_whisper_model", download_whisper_model);
  (void)registry.add("delete_whisper_model", delete_whisper_model);
  (void)registry.add("cleanup_whisper_model_artifacts", cleanup_whisper_model_artifacts);
  (void)registry.add("cleanup_model", cleanup_model);
  (void)registry.add("open_model_cache_folder", open_model_cache_folder);
}

}  // namespace quelby::stt_local
