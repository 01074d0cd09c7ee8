#include "stt_local/llm_model_files.h"

#include <cstdio>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "commands/command_call.h"
#include "commands/dispatch.h"
#include "core/environment.h"
#include "core/fs.h"
#include "core/log.h"
#include "core/text.h"
#include "llm/local_models.h"
#include "stt_local/stt_local_state.h"
#include "stt_local/whisper_models.h"

namespace quelby::stt_local {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kLlmModelFilesLog = "quelby::stt";

llm::LocalModelPlaces places_of(const LocalLlmDownloadConfig& config) {
  llm::LocalModelPlaces places;
  places.models_dir = llm::local_llm_models_dir();
  places.huggingface = config.hub;
  return places;
}

}  // namespace

LocalLlmDownloadConfig local_llm_download_config_from_environment() {
  LocalLlmDownloadConfig config;
  config.hub = download_base_url_from_environment(kModelHubEnv, kModelHub);
  return config;
}

std::optional<fs::path> llama_server_find() {
  if (const char* named = core::env_value(kLlamaServerEnv);
      named && core::text::is_valid_utf8(named) && core::regular_file_exists(named)) {
    return fs::path(named);
  }
  if (const fs::path bundled = app_data_dir() / "bin" / kLlamaServerProgram; core::regular_file_exists(bundled)) return bundled;
  const char* path = core::env_value("PATH");
  std::string_view rest = path ? path : "";
  while (!rest.empty()) {
    const auto colon = rest.find(':');
    const std::string_view folder = rest.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    if (folder.empty()) continue;
    if (const fs::path candidate = fs::path(folder) / kLlamaServerProgram; core::regular_file_exists(candidate)) return candidate;
  }
  return std::nullopt;
}

core::Result<std::string> local_llm_status_json(const LocalLlmDownloadConfig& config) {
  const auto places = places_of(config);
  auto models = llm::local_llm_registry_load(places);
  if (!models) return core::fail(models.error());
  const auto server = llama_server_find();
  std::size_t downloaded = 0;
  for (const auto& m : *models) downloaded += m.downloaded ? 1 : 0;
  nlohmann::ordered_json j;
  j["models_dir"] = core::path_text(places.models_dir);
  j["llama_server_path"] = server ? nlohmann::ordered_json(core::path_text(*server)) : nlohmann::ordered_json(nullptr);
  j["llama_server_available"] = server.has_value();
  j["gpu_backend"] = "cpu";
  j["gpu_available"] = false;
  j["downloaded_count"] = downloaded;
  return commands::encode_json(j);
}

core::Result<std::string> local_llm_models_json(const LocalLlmDownloadConfig& config) {
  auto models = llm::local_llm_registry_load(places_of(config));
  if (!models) return core::fail(models.error());
  std::string out = "[";
  for (std::size_t i = 0; i < models->size(); ++i) {
    if (i > 0) out += ',';
    out += llm::local_model_definitions_to_json((*models)[i]);
  }
  out += ']';
  return out;
}

core::Result<std::string> local_llm_model_download(std::string_view model_id, const LocalLlmDownloadConfig& config,
                                                   std::stop_token stop) {
  auto found = llm::local_llm_model_find(model_id);
  if (!found) return core::fail(found.error());
  const auto& [provider, model] = *found;
  auto places = places_of(config);
  auto info = llm::local_llm_model_info(places, provider, model);
  if (info.downloaded) return llm::local_model_definitions_to_json(info);

  std::error_code ec;
  core::create_private_dirs(places.models_dir, ec);
  if (ec || !fs::is_directory(places.models_dir)) {
    return core::fail(core::ErrorKind::Io, "Failed to create local LLM models directory");
  }
  const fs::path partial = llm::local_llm_model_partial_path(places, model);
  FileDownload download;
  download.url = info.download_url;
  download.file = partial;
  download.response_timeout = config.response_timeout;
  download.read_timeout = config.read_timeout;
  download.stop = std::move(stop);
  DownloadFailureTexts texts;
  texts.connect = fmt::format("Failed to download {}", info.download_url);
  texts.http_status = [id = model.id](const std::string& status) {
    return fmt::format("Download failed: HTTP {} for {}", status, id);
  };
  texts.create_file = fmt::format("Failed to create {}", core::path_text(partial));
  // read and write left empty: their own error texts are shown.
  core::log::info(kLlmModelFilesLog, "[Quelby] Downloading local LLM model '{}'", model.id);
  auto got = download_to_file(download, texts, {});
  if (!got) {
    core::log::warn(kLlmModelFilesLog, "[Quelby] Local LLM model '{}' download failed: {}", model.id, got.error().message);
    return core::fail(got.error());
  }
  if (std::rename(partial.c_str(), info.path.c_str()) != 0) {
    return core::fail(core::ErrorKind::Io, fmt::format("Failed to finalize {}", core::path_text(info.path)));
  }
  core::log::info(kLlmModelFilesLog, "[Quelby] Local LLM model '{}' downloaded ({} bytes)", model.id, got->downloaded);
  return llm::local_model_definitions_to_json(llm::local_llm_model_info(places, provider, model));
}

namespace {

LocalLlmDownloadConfig config_of(const commands::CommandCall& call) {
  auto local = call.state<SttLocalState>();
  return local ? (*local)->llm_download : LocalLlmDownloadConfig{};
}

void get_local_llm_status(commands::CommandCall call) {
  auto json = local_llm_status_json(config_of(call));
  if (!json) return call.reject(json.error());
  call.resolve_json(std::move(*json));
}

void list_local_llm_models(commands::CommandCall call) {
  auto json = local_llm_models_json(config_of(call));
  if (!json) return call.reject(json.error());
  call.resolve_json(std::move(*json));
}

// A model file is hundreds of megabytes: the download runs on its own
// thread so the dispatching thread goes on serving other commands.
void download_local_llm_model(commands::CommandCall call) {
  auto id = call.arg<std::string>("modelId");
  if (!id) return call.reject(id.error());
  auto responder = call.share_responder();
  (void)call.start_thread([responder, id = std::move(*id), config = config_of(call)](std::stop_token stop) {
    auto json = local_llm_model_download(id, config, stop);
    if (json) {
      responder->resolve(std::move(*json));
    } else {
      responder->reject(json.error().message);
    }
  });
}

void delete_local_llm_model_arm(commands::CommandCall call) {
  auto id = call.arg<std::string>("modelId");
  if (!id) return call.reject(id.error());
  call.answer(local_llm_model_delete(*id, llm::local_llm_models_dir()));
}

}  // namespace

core::Result<bool> local_llm_model_delete(std::string_view model_id, const std::filesystem::path& models_dir) {
  auto found = llm::local_llm_model_find(model_id);
  if (!found) return core::fail(core::ErrorKind::NotFound, fmt::format("Unknown local LLM model: {}", model_id));
  llm::LocalModelPlaces places;
  places.models_dir = models_dir;
  const std::filesystem::path paths[] = {models_dir / found->second.file_name,
                                         llm::local_llm_model_partial_path(places, found->second)};
  bool deleted = false;
  for (const auto& path : paths) {
    std::error_code ec;
    if (!std::filesystem::exists(std::filesystem::symlink_status(path, ec))) continue;
    if (!std::filesystem::remove(path, ec) || ec) {
      return core::fail(core::ErrorKind::Io, "Failed to delete " + core::path_text(path));
    }
    deleted = true;
  }
  return deleted;
}

void register_llm_model_file_commands(commands::ArmRegistry& registry) {
  (void)registry.add("delete_local_llm_model", delete_local_llm_model_arm);
  (void)registry.add("get_local_llm_status", get_local_llm_status);
  (void)registry.add("list_local_llm_models", list_local_llm_models);
  (void)registry.add("download_local_llm_model", download_local_llm_model);
}

}  // namespace quelby::stt_local
