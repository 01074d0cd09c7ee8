#include "llm/local_models.h"

#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/fs.h"
#include "host/folders.h"

namespace quelby::llm {
namespace {

core::Error registry_error() { return core::Error(core::ErrorKind::Parse, "Failed to parse AI model registry"); }

bool read_string(const nlohmann::json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

bool read_model(const nlohmann::json& v, LocalModelDefinition& m) {
  if (!v.is_object()) return false;
  if (!read_string(v, "id", m.id) || !read_string(v, "name", m.name) || !read_string(v, "size", m.size) ||
      !read_string(v, "description", m.description) || !read_string(v, "fileName", m.file_name) ||
      !read_string(v, "hfRepo", m.hf_repo))
    return false;
  auto bytes = v.find("sizeBytes");
  if (bytes == v.end() || !bytes->is_number_unsigned()) return false;
  m.size_bytes = bytes->get<std::uint64_t>();
  if (auto rec = v.find("recommended"); rec != v.end()) {
    if (!rec->is_boolean()) return false;
    m.recommended = rec->get<bool>();
  }
  return true;
}

}  // namespace

std::filesystem::path local_llm_models_dir() {
  auto roaming = host::roaming_app_data_dir();
  std::filesystem::path dir = roaming ? *roaming / "quelby" / "llm-models" : std::filesystem::path("./llm-models");
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  return dir;
}

core::Result<LocalModelRegistry> local_llm_registry_parse_text(std::string_view text) {
  const auto doc = nlohmann::json::parse(text, nullptr, false);
  if (!doc.is_object()) return core::fail(registry_error());
  auto providers = doc.find("localProviders");
  if (providers == doc.end() || !providers->is_array()) return core::fail(registry_error());
  LocalModelRegistry registry;
  for (const auto& p : *providers) {
    if (!p.is_object()) return core::fail(registry_error());
    LocalProvider provider;
    if (!read_string(p, "id", provider.id) || !read_string(p, "name", provider.name))
      return core::fail(registry_error());
    auto models = p.find("models");
    if (models == p.end() || !models->is_array()) return core::fail(registry_error());
    for (const auto& m : *models) {
      LocalModelDefinition def;
      if (!read_model(m, def)) return core::fail(registry_error());
      provider.models.push_back(std::move(def));
    }
    registry.local_providers.push_back(std::move(provider));
  }
  return registry;
}

core::Result<LocalModelRegistry> local_llm_registry_parse() {
  return local_llm_registry_parse_text(model_registry_document());
}

std::filesystem::path local_llm_model_partial_path(const LocalModelPlaces& places, const LocalModelDefinition& model) {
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
  info.download_url = fmt::format("{}/{}/resolve/main/{}", places.huggingface, model.hf_repo, model.file_name);
  info.path = places.models_dir / model.file_name;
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

core::Result<std::pair<LocalProvider, LocalModelDefinition>> local_llm_model_find(std::string_view id) {
  auto registry = local_llm_registry_parse();
  if (!registry) return core::fail(registry.error());
  for (const auto& p : registry->local_providers)
    for (const auto& m : p.models)
      if (m.id == id) return std::make_pair(p, m);
  return core::fail(core::ErrorKind::NotFound, fmt::format("Unknown local LLM model: {}", id));
}

std::string local_model_definitions_to_json(const LocalModelInfo& i) {
  nlohmann::ordered_json o;
  o["provider_id"] = i.provider_id;
  o["provider_name"] = i.provider_name;
  o["id"] = i.id;
  o["name"] = i.name;
  o["size"] = i.size;
  o["size_bytes"] = i.size_bytes;
  o["description"] = i.description;
  o["file_name"] = i.file_name;
  o["hf_repo"] = i.hf_repo;
  o["download_url"] = i.download_url;
  o["path"] = i.path.string();
  o["downloaded"] = i.downloaded;
  o["partial_download"] = i.partial_download;
  o["recommended"] = i.recommended;
  return o.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace quelby::llm
