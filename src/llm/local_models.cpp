/*
 * Turns the built-in registry text into typed records and joins each model with its file path,
 * download address and state on disk. Listing and lookup both parse the document again on each
 * call, so there is no cache to keep in step. The record_fields overloads tell the record reader
 * which JSON names belong to which members.
 */
#include "llm/local_models.h"

#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/fs.h"
#include "core/json_io.h"
#include "host/folders.h"

namespace quelby::llm {
namespace {

// One fixed error covers both malformed JSON and a missing field, so callers cannot tell which it
// was.
core::Error registry_error() { return core::Error(core::ErrorKind::Parse, "Failed to parse AI model registry"); }

}  // namespace

// The registry document's camelCase form; every key but `recommended` is
// required.
inline auto record_fields(core::RecordTag<LocalModelDefinition>) {
  using D = LocalModelDefinition;
  // These names apply to reading only: `sizeBytes` is read here, while LocalModelInfo is written
  // with `size_bytes`.
  return core::record_table<D>(
      "LocalModelDefinition", core::field("id", &D::id).required(), core::field("name", &D::name).required(),
      core::field("size", &D::size).required(), core::field("sizeBytes", &D::size_bytes).required(),
      core::field("description", &D::description).required(), core::field("fileName", &D::file_name).required(),
      core::field("hfRepo", &D::hf_repo).required(), core::field("recommended", &D::recommended));
}
inline auto record_fields(core::RecordTag<LocalProvider>) {
  using P = LocalProvider;
  return core::record_table<P>("LocalProvider", core::field("id", &P::id).required(),
                               core::field("name", &P::name).required(), core::field("models", &P::models).required());
}
inline auto record_fields(core::RecordTag<LocalModelRegistry>) {
  return core::record_table<LocalModelRegistry>(
      "LocalModelRegistry", core::field("localProviders", &LocalModelRegistry::local_providers).required());
}

std::filesystem::path local_llm_models_dir() {
  auto roaming = host::roaming_app_data_dir();
  std::filesystem::path dir = roaming ? *roaming / "quelby" / "llm-models" : std::filesystem::path("./llm-models");
  // With an error code the call reports failure without throwing. The path is returned either way,
  // so a folder that could not be created shows up only when a file in it is used.
  std::error_code ec;
  core::create_private_dirs(dir, ec);
  return dir;
}

core::Result<LocalModelRegistry> local_llm_registry_parse_text(std::string_view text) {
  // A discarded document is not tested here but left to read_record, whose failure gives the same
  // error.
  const auto doc = core::parse_plain_or_discarded(text);
  auto registry = core::read_record<LocalModelRegistry>(doc);
  if (!registry) return core::fail(registry_error());
  return registry;
}

core::Result<LocalModelRegistry> local_llm_registry_parse() {
  return local_llm_registry_parse_text(model_registry_document());
}

std::filesystem::path local_llm_model_partial_path(const LocalModelPlaces& places, const LocalModelDefinition& model) {
  // The name differs from the finished file's, so a running download does not make `downloaded`
  // true: "m.gguf" is written as ".m.gguf.part".
  return places.models_dir / ("." + model.file_name + ".part");
}

LocalModelInfo local_llm_model_info(const LocalModelPlaces& places, const LocalProvider& provider,
                                    const LocalModelDefinition& model) {
  LocalModelInfo info;
  info.provider_id = provider.id;
  info.provider_name = provider.name;
  info.id = model.id;
  info.name = model.name;
  info.size = model.size;
  info.size_bytes = model.size_bytes;
  info.description = model.description;
  info.file_name = model.file_name;
  info.hf_repo = model.hf_repo;
  // For the repository "a/b" and the file "m.gguf" this gives the base address followed by
  // "/a/b/resolve/main/m.gguf".
  info.download_url = fmt::format("{}/{}/resolve/main/{}", places.huggingface, model.hf_repo, model.file_name);
  info.path = places.models_dir / model.file_name;
  // Both flags are a snapshot from the moment of the call and test only that an entry exists. They
  // are independent, so both can be true.
  info.downloaded = core::entry_exists(info.path);
  info.partial_download = core::entry_exists(local_llm_model_partial_path(places, model));
  info.recommended = model.recommended;
  return info;
}

core::Result<std::vector<LocalModelInfo>> local_llm_registry_load(const LocalModelPlaces& places) {
  auto registry = local_llm_registry_parse();
  if (!registry) return core::fail(registry.error());
  std::vector<LocalModelInfo> out;
  for (const auto& p : registry->local_providers)
    for (const auto& m : p.models) out.push_back(local_llm_model_info(places, p, m));
  return out;
}

// Returns copies, since the parsed registry is gone when the function ends. Ids must match
// exactly, and the first match in document order wins.
core::Result<std::pair<LocalProvider, LocalModelDefinition>> local_llm_model_find(std::string_view id) {
  auto registry = local_llm_registry_parse();
  if (!registry) return core::fail(registry.error());
  for (const auto& p : registry->local_providers)
    for (const auto& m : p.models)
      if (m.id == id) return std::make_pair(p, m);
  return core::fail(core::ErrorKind::NotFound, fmt::format("Unknown local LLM model: {}", id));
}

std::string local_model_definitions_to_json(const LocalModelInfo& i) {
  return core::write_record(i).dump(-1, ' ', false, core::Json::error_handler_t::replace);
}

}  // namespace quelby::llm
