/*
 * Polls the cloud service for active announcements and passes them to the application as an event.
 * The fetch loop sleeps, polls and sleeps again until a sleep reports the stop; each poll sends
 * one GET, checks the body's shape and writes the list out afresh for the event. A failure inside
 * a poll is dropped without a log, and the next attempt comes after the usual interval.
 */
#include "account/announcements.h"

#include <nlohmann/json.hpp>

#include "account/account_services.h"
#include "account/cloud_api.h"
#include "core/http.h"
#include "core/json_strict.h"
#include "host/shell.h"

namespace quelby::account {

namespace {

using Json = nlohmann::ordered_json;

core::Error unusable(std::string why) { return core::Error(core::ErrorKind::Parse, std::move(why)); }

// An absent key and an explicit null give the same error; an empty string passes.
core::Result<std::string> required_text(const Json& entry, const char* key) {
  auto it = entry.find(key);
  if (it == entry.end() || it->is_null()) return core::fail(unusable(std::string("missing ") + key));
  if (!it->is_string()) return core::fail(unusable(std::string("not a string: ") + key));
  return it->get<std::string>();
}

// Absent and null both mean no value, but a wrong type is still an error and so fails the whole
// list.
core::Result<std::optional<std::string>> optional_text(const Json& entry, const char* key) {
  auto it = entry.find(key);
  if (it == entry.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) return core::fail(unusable(std::string("not a string: ") + key));
  return std::optional<std::string>(it->get<std::string>());
}

Json text_or_null(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

}  // namespace

core::Result<std::vector<RemoteAnnouncement>> parse_active_announcements(std::string_view body) {
  auto parsed = core::parse_strict(body);
  if (!parsed) return core::fail(std::move(parsed.error()));
  if (!parsed->is_object()) return core::fail(unusable("the answer is not an object"));
  std::vector<RemoteAnnouncement> out;
  auto list = parsed->find("announcements");
  // An object without the key counts as an empty list, whereas "announcements": null goes on to
  // the array check and fails there.
  if (list == parsed->end()) return out;
  if (!list->is_array()) return core::fail(unusable("announcements is not an array"));
  for (const auto& entry : *list) {
    if (!entry.is_object()) return core::fail(unusable("an announcement is not an object"));
    RemoteAnnouncement a;
    // Fields and keys are paired by index, so both arrays must keep the same order and the loop
    // bound must match their length.
    std::string* required[] = {&a.id, &a.kind, &a.severity, &a.title, &a.body};
    const char* required_keys[] = {"id", "kind", "severity", "title", "body"};
    for (std::size_t i = 0; i < 5; ++i) {
      auto v = required_text(entry, required_keys[i]);
      if (!v) return core::fail(std::move(v.error()));
      *required[i] = std::move(*v);
    }
    std::optional<std::string>* optional[] = {&a.action_label, &a.action_kind, &a.action_url};
    const char* optional_keys[] = {"action_label", "action_kind", "action_url"};
    for (std::size_t i = 0; i < 3; ++i) {
      auto v = optional_text(entry, optional_keys[i]);
      if (!v) return core::fail(std::move(v.error()));
      *optional[i] = std::move(*v);
    }
    out.push_back(std::move(a));
  }
  return out;
}

std::string remote_announcements_payload(const std::vector<RemoteAnnouncement>& list) {
  Json out = Json::array();
  for (const auto& a : list) {
    // The ordered JSON type keeps the keys in the order written here, and unset actions are sent
    // as null, so every entry carries all eight keys.
    Json e;
    e["id"] = a.id;
    e["kind"] = a.kind;
    e["severity"] = a.severity;
    e["title"] = a.title;
    e["body"] = a.body;
    e["action_label"] = text_or_null(a.action_label);
    e["action_kind"] = text_or_null(a.action_kind);
    e["action_url"] = text_or_null(a.action_url);
    out.push_back(std::move(e));
  }
  // With the replace handler, invalid UTF-8 becomes U+FFFD; the default handler would throw.
  return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string announcements_path(std::string_view version) {
  // Encoded, so a "+build" suffix does not arrive as a space.
  return "/api/announcements/active?platform=windows&version=" + core::url_encode_component(version);
}

void remote_announcements_poll(const host::AppHandle& app) {
  auto api = app.state<CloudApi>();
  if (!api) return;
  core::HttpRequest request;
  request.method = "GET";
  request.url = api->url(announcements_path(account_services(app)->app_version));
  auto sent = api->client.send(request);
  if (!sent || !sent->success()) return;
  auto list = parse_active_announcements(sent->body);
  // An empty list sends no event, just like an unusable one.
  if (!list || list->empty()) return;
  (void)app.emit(kRemoteAnnouncementsEvent, remote_announcements_payload(*list));
}

void remote_announcements_fetch(const host::AppHandle& app, std::stop_token stop) {
  const auto services = account_services(app);
  // Sleep and intervals come from the services read once here; each poll looks them up again for
  // the version.
  const core::SleepOrStop sleep = services->sleep ? services->sleep : core::SleepOrStop(core::sleep_or_stop);
  if (!sleep(services->announcements_first_delay, stop)) return;
  for (;;) {
    remote_announcements_poll(app);
    // The interval runs from the end of a poll: by default the first comes after 20 s, the next 30
    // minutes after that one finished.
    if (!sleep(services->announcements_interval, stop)) return;
  }
}

}  // namespace quelby::account
