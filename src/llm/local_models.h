#pragma once
// The built-in model registry and the native view of the local language
// models: where their files live, whether each is downloaded, lookup by id.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/record.h"
#include "core/result.h"

namespace quelby::llm {

// The compiled-in registry document (JSON text).
std::string_view model_registry_document();

struct LocalModelDefinition {
  std::string id;
  std::string name;
  std::string size;
  std::uint64_t size_bytes = 0;
  std::string description;
  std::string file_name;
  std::string hf_repo;
  bool recommended = false;
};

struct LocalProvider {
  std::string id;  // the model family, also a provider text
  std::string name;
  std::vector<LocalModelDefinition> models;
};

struct LocalModelRegistry {
  std::vector<LocalProvider> local_providers;
};

struct LocalModelInfo {
  std::string provider_id;
  std::string provider_name;
  std::string id;
  std::string name;
  std::string size;
  std::uint64_t size_bytes = 0;
  std::string description;
  std::string file_name;
  std::string hf_repo;
  std::string download_url;
  std::filesystem::path path;
  bool downloaded = false;
  bool partial_download = false;
  bool recommended = false;
};

// The snake_case reply form of one model.
inline auto record_fields(core::RecordTag<LocalModelInfo>) {
  using I = LocalModelInfo;
  return core::record_table<I>(
      "LocalModelInfo", core::field("provider_id", &I::provider_id), core::field("provider_name", &I::provider_name),
      core::field("id", &I::id), core::field("name", &I::name), core::field("size", &I::size),
      core::field("size_bytes", &I::size_bytes), core::field("description", &I::description),
      core::field("file_name", &I::file_name), core::field("hf_repo", &I::hf_repo),
      core::field("download_url", &I::download_url), core::field("path", &I::path),
      core::field("downloaded", &I::downloaded), core::field("partial_download", &I::partial_download),
      core::field("recommended", &I::recommended));
}

// Where the models live and where they download from.
struct LocalModelPlaces {
  std::filesystem::path models_dir;
  std::string huggingface = "https://huggingface.co";
};

// The roaming application-data folder + quelby/llm-models (./llm-models when
// that folder is unknown), created when missing (a failure is ignored).
std::filesystem::path local_llm_models_dir();

core::Result<LocalModelRegistry> local_llm_registry_parse();
// The same for any document text (tests).
core::Result<LocalModelRegistry> local_llm_registry_parse_text(std::string_view text);

core::Result<std::vector<LocalModelInfo>> local_llm_registry_load(const LocalModelPlaces& places);
LocalModelInfo local_llm_model_info(const LocalModelPlaces& places, const LocalProvider& provider,
                                    const LocalModelDefinition& model);
// models_dir/.<fileName>.part, where a running download writes.
std::filesystem::path local_llm_model_partial_path(const LocalModelPlaces& places, const LocalModelDefinition& model);
core::Result<std::pair<LocalProvider, LocalModelDefinition>> local_llm_model_find(std::string_view id);

// The snake_case JSON object of one model.
std::string local_model_definitions_to_json(const LocalModelInfo& info);

}  // namespace quelby::llm
