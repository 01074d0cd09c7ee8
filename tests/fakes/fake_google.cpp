#include "fakes/fake_google.h"

#include <nlohmann/json.hpp>

#include <set>

#include "core/base64.h"
#include "core/hash.h"
#include "core/url.h"

namespace quelby::test {
namespace {

using nlohmann::json;

std::map<std::string, std::string> form(const std::string& body) {
  std::map<std::string, std::string> out;
  for (auto& [k, v] : core::form_decode(body)) out[k] = v;
  return out;
}

std::string s256(const std::string& verifier) {
  const std::string hex = core::sha256_hex(verifier);
  std::string bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return core::base64url(bytes);
}

FakeResponse oauth_error(const std::string& code, int status) {
  return FakeResponse::json(json{{"error", code}, {"error_description", "Fake Google says " + code}}.dump(), status);
}

}  // namespace

struct FakeGoogle::Data {
  mutable std::mutex mu;
  std::string client_id = "1234-abc.apps.googleusercontent.com";
  std::string client_secret = "GOCSPX-fake-secret";
  std::int64_t expires_in = 3599;
  bool with_refresh = true;
  std::optional<std::string> email = "ann@example.com";
  struct Code {
    std::string challenge;
    std::string redirect_uri;
    std::string client_id;
  };
  std::map<std::string, Code> codes;
  std::set<std::string> access_tokens;
  std::set<std::string> refresh_tokens;
  int issued = 0;
  std::vector<std::string> calendars;
  std::map<std::string, std::string> events;
  std::vector<std::string> revoked;
};

FakeGoogle::FakeGoogle() : data_(std::make_shared<Data>()) {
  server_.handle("POST", "/token", [this](const CapturedRequest& r) { return token(r); });
  server_.handle("POST", "/revoke", [d = data_](const CapturedRequest& r) {
    if (r.header("Content-Type") != "application/x-www-form-urlencoded") return oauth_error("invalid_request", 400);
    auto f = form(r.body);
    std::lock_guard lock(d->mu);
    d->revoked.push_back(f["token"]);
    if (d->refresh_tokens.erase(f["token"]) || d->access_tokens.erase(f["token"])) return FakeResponse::json("{}");
    return oauth_error("invalid_token", 400);
  });
  server_.handle("GET", "/oauth2/v2/userinfo", [this](const CapturedRequest& r) {
    if (!bearer_ok(r)) return FakeResponse::json(R"({"error":{"code":401}})", 401);
    std::lock_guard lock(data_->mu);
    json j = {{"id", "1"}, {"verified_email", true}};
    if (data_->email) j["email"] = *data_->email;
    return FakeResponse::json(j.dump());
  });
  server_.handle("GET", "/calendar/v3/users/me/calendarList", [this](const CapturedRequest& r) {
    if (!bearer_ok(r)) return FakeResponse::json(R"({"error":{"code":401,"message":"Invalid Credentials"}})", 401);
    std::lock_guard lock(data_->mu);
    json items = json::array();
    for (const auto& id : data_->calendars) items.push_back({{"kind", "calendar#calendarListEntry"}, {"id", id}, {"summary", id}});
    return FakeResponse::json(json{{"kind", "calendar#calendarList"}, {"items", items}}.dump());
  });
  server_.on_prefix("GET", "/calendar/v3/calendars/", Route::computed([this](const CapturedRequest& r) {
    if (!bearer_ok(r)) return FakeResponse::json(R"({"error":{"code":401}})", 401);
    const std::string prefix = "/calendar/v3/calendars/";
    const std::string suffix = "/events";
    if (r.path.size() < prefix.size() + suffix.size() || !r.path.ends_with(suffix)) return FakeResponse::json("{}", 404);
    const std::string id = r.path.substr(prefix.size(), r.path.size() - prefix.size() - suffix.size());
    std::lock_guard lock(data_->mu);
    auto it = data_->events.find(id);
    if (it == data_->events.end()) return FakeResponse::json(R"({"error":{"code":404,"message":"Not Found"}})", 404);
    return FakeResponse::json(R"({"kind":"calendar#events","items":)" + it->second + "}");
  }));
}

void FakeGoogle::set_client(std::string id, std::string secret) {
  std::lock_guard lock(data_->mu);
  data_->client_id = std::move(id);
  data_->client_secret = std::move(secret);
}

void FakeGoogle::set_grant(std::int64_t expires_in, bool with_refresh_token) {
  std::lock_guard lock(data_->mu);
  data_->expires_in = expires_in;
  data_->with_refresh = with_refresh_token;
}

void FakeGoogle::set_email(std::optional<std::string> email) {
  std::lock_guard lock(data_->mu);
  data_->email = std::move(email);
}

std::string FakeGoogle::authorize(const std::string& authorization_url) {
  auto parsed = core::parse_url(authorization_url);
  if (!parsed || !parsed->query) return {};
  std::map<std::string, std::string> q;
  for (auto& [k, v] : core::form_decode(*parsed->query)) q[k] = v;
  for (const char* key : {"client_id", "redirect_uri", "code_challenge", "state"}) {
    if (q[key].empty()) return {};
  }
  if (q["response_type"] != "code" || q["code_challenge_method"] != "S256") return {};
  std::lock_guard lock(data_->mu);
  // Codes hold "/" as Google's do, so the form encoding is exercised.
  const std::string code = "4/0Afake-code-" + std::to_string(++data_->issued);
  data_->codes[code] = Data::Code{q["code_challenge"], q["redirect_uri"], q["client_id"]};
  return q["redirect_uri"] + "?state=" + core::form_encode(q["state"]) + "&code=" + core::form_encode(code) +
         "&scope=" + core::form_encode(q["scope"]);
}

void FakeGoogle::add_access_token(const std::string& token) {
  std::lock_guard lock(data_->mu);
  data_->access_tokens.insert(token);
}

void FakeGoogle::add_refresh_token(const std::string& token) {
  std::lock_guard lock(data_->mu);
  data_->refresh_tokens.insert(token);
}

void FakeGoogle::revoke_all() {
  std::lock_guard lock(data_->mu);
  data_->access_tokens.clear();
  data_->refresh_tokens.clear();
}

void FakeGoogle::set_calendars(std::vector<std::string> ids) {
  std::lock_guard lock(data_->mu);
  data_->calendars = std::move(ids);
}

void FakeGoogle::set_events(const std::string& calendar_id, std::string items_json) {
  std::lock_guard lock(data_->mu);
  data_->events[calendar_id] = std::move(items_json);
}

std::vector<std::string> FakeGoogle::revoked() const {
  std::lock_guard lock(data_->mu);
  return data_->revoked;
}

std::vector<CapturedRequest> FakeGoogle::requests_to(const std::string& prefix) const {
  std::vector<CapturedRequest> out;
  for (auto& r : server_.requests()) {
    if (r.path.starts_with(prefix)) out.push_back(r);
  }
  return out;
}

bool FakeGoogle::bearer_ok(const CapturedRequest& r) const {
  const std::string h = r.header("Authorization");
  if (!h.starts_with("Bearer ")) return false;
  std::lock_guard lock(data_->mu);
  return data_->access_tokens.contains(h.substr(7));
}

FakeResponse FakeGoogle::token(const CapturedRequest& r) {
  if (r.header("Content-Type") != "application/x-www-form-urlencoded") return oauth_error("invalid_request", 400);
  auto f = form(r.body);
  std::lock_guard lock(data_->mu);
  if (f["client_id"] != data_->client_id) return oauth_error("invalid_client", 401);
  if (f["client_secret"].empty()) return FakeResponse::json(R"({"error":"invalid_request","error_description":"client_secret is missing."})", 400);
  if (f["client_secret"] != data_->client_secret) return oauth_error("invalid_client", 401);
  json answer;
  const std::string access = "ya29.fake-" + std::to_string(++data_->issued);
  if (f["grant_type"] == "authorization_code") {
    auto it = data_->codes.find(f["code"]);
    if (it == data_->codes.end() || it->second.redirect_uri != f["redirect_uri"] ||
        it->second.client_id != f["client_id"] || s256(f["code_verifier"]) != it->second.challenge) {
      return oauth_error("invalid_grant", 400);
    }
    data_->codes.erase(it);  // one use
    answer = {{"access_token", access}, {"expires_in", data_->expires_in}, {"token_type", "Bearer"}};
    if (data_->with_refresh) {
      const std::string refresh = "1//fake-refresh-" + std::to_string(data_->issued);
      data_->refresh_tokens.insert(refresh);
      answer["refresh_token"] = refresh;
    }
  } else if (f["grant_type"] == "refresh_token") {
    if (f["refresh_token"].empty()) return oauth_error("invalid_request", 400);
    if (!data_->refresh_tokens.contains(f["refresh_token"])) return oauth_error("invalid_grant", 400);
    answer = {{"access_token", access}, {"expires_in", data_->expires_in}, {"token_type", "Bearer"}};
  } else {
    return oauth_error("unsupported_grant_type", 400);
  }
  data_->access_tokens.insert(access);
  return FakeResponse::json(answer.dump());
}

}  // namespace quelby::test
