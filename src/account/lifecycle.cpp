#include "account/lifecycle.h"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "account/account_services.h"
#include "account/cloud_request.h"
#include "account/cloud_secret.h"
#include "commands/command_call.h"
#include "commands/dispatch.h"
#include "core/fs.h"
#include "core/ids.h"
#include "core/json_file.h"
#include "core/json_io.h"
#include "core/text.h"
#include "core/time.h"
#include "settings/config_dir.h"

namespace quelby::account {

namespace {

std::optional<LifecycleInstallState> identity_from(const core::Json& v) {
  const core::Json* id = nullptr;
  const core::Json* at = nullptr;
  if (v.is_object()) {
    if (auto it = v.find("install_id"); it != v.end()) id = &*it;
    if (auto it = v.find("installed_at"); it != v.end()) at = &*it;
  } else if (v.is_array() && v.size() == 2) {
    id = &v[0];
    at = &v[1];
  }
  if (!id || !at || !id->is_string() || !at->is_string()) return std::nullopt;
  LifecycleInstallState s{id->get<std::string>(), at->get<std::string>()};
  if (is_blank(s.install_id) || is_blank(s.installed_at)) return std::nullopt;
  return s;
}

void cloud_track_lifecycle_event(commands::CommandCall call) {
  auto payload = call.arg<nlohmann::json>("payload");
  if (!payload) return call.reject(payload.error());
  if (!payload->is_object()) return call.reject("invalid_payload");
  auto type = payload->find("type");
  if (type == payload->end() || !type->is_string() || is_blank(type->get_ref<const std::string&>())) {
    return call.reject("missing_type");
  }
  const auto services = account_services(call.app());
  std::filesystem::path dir;
  if (services->config_dir) {
    dir = *services->config_dir;
  } else if (auto found = settings::app_config_dir()) {
    dir = *found;
  } else {
    // Never the current folder: an identity there would be found by no later run.
    return call.reject("lifecycle_dir: no configuration folder is available");
  }
  auto identity = lifecycle_install_state(dir);
  if (!identity) return call.reject(identity.error());

  nlohmann::json body = std::move(*payload);  // sorted keys
  auto add = [&](const char* key, std::string value) {
    if (!body.contains(key)) body[key] = std::move(value);
  };
  add("install_id", identity->install_id);
  add("installed_at", identity->installed_at);
  add("occurred_at", lifecycle_time_text(std::chrono::system_clock::now()));
  add("app_version", services->app_version);
  add("platform", "windows");

  auto cloud = signed_in_cloud(call.app());
  if (!cloud) return call.reject(cloud.error());
  core::HttpRequest request = cloud->request("POST", "/api/lifecycle/event");
  request.headers.add("Content-Type", "application/json");
  request.body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  auto sent = cloud->api->client.send(request);
  if (!sent) return call.reject("network: " + sent.error().message);
  nlohmann::json answer = core::parse_plain_or_discarded(sent->body);
  if (answer.is_discarded()) answer = nullptr;
  if (sent->success()) return call.resolve_json(answer.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  std::string code = "upstream_error";
  if (answer.is_object()) {
    if (auto e = answer.find("error"); e != answer.end() && e->is_string()) code = e->get<std::string>();
  }
  call.reject(std::to_string(sent->status) + ":" + code);
}

}  // namespace

std::string lifecycle_time_text(std::chrono::system_clock::time_point time) {
  const auto secs = std::chrono::floor<std::chrono::seconds>(time);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(time - secs).count();
  std::string text = core::format_rfc3339_seconds(secs);
  if (!text.empty() && text.back() == 'Z') text.pop_back();
  if (nanos != 0) {
    std::string digits = fmt::format("{:09d}", nanos);
    while (digits.size() > 3 && digits.ends_with("000")) digits.resize(digits.size() - 3);
    text += "." + digits;
  }
  return text + "+00:00";
}

core::Result<LifecycleInstallState> lifecycle_install_state(const std::filesystem::path& dir) {
  std::error_code ec;
  core::create_private_dirs(dir, ec);
  if (ec) return core::fail(core::ErrorKind::Io, "lifecycle_dir: " + ec.message());
  core::JsonFileOptions options;
  options.kind = core::JsonKind::Any;
  // One that holds no identity is damage like invalid JSON: kept aside and
  // told when the new identity takes its place.
  options.validate = [](const core::Json& value) -> core::Status {
    if (identity_from(value)) return {};
    return core::fail(core::ErrorKind::Parse, "no install_id and installed_at texts");
  };
  const core::JsonFile file(dir / kLifecycleFileName, options);
  if (auto loaded = file.load(); loaded.loaded()) {
    if (auto found = identity_from(loaded.value)) return *found;
  }
  // Under the file's lock, so two first events make one identity; a file
  // made meanwhile is taken as it is and not rewritten.
  std::optional<LifecycleInstallState> result;
  bool kept = false;
  auto status = file.update([&](core::Json& value, core::JsonLoad::State before) -> core::Status {
    if (before == core::JsonLoad::State::Loaded) {
      if (auto found = identity_from(value)) {
        result = std::move(*found);
        kept = true;
        return core::fail(core::ErrorKind::Cancelled, "kept");
      }
    }
    LifecycleInstallState made{core::new_uuid_v4(), lifecycle_time_text(std::chrono::system_clock::now())};
    value = core::Json::object();
    value["install_id"] = made.install_id;
    value["installed_at"] = made.installed_at;
    result = std::move(made);
    return core::ok();
  });
  if (kept) return *result;
  if (!status) return core::fail(core::ErrorKind::Io, "lifecycle_write: " + status.error().message);
  return *result;
}

void register_lifecycle_commands(commands::ArmRegistry& registry) {
  (void)registry.add("cloud_track_lifecycle_event", cloud_track_lifecycle_event);
}

}  // namespace quelby::account
