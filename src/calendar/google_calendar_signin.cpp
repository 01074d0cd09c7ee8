#include "calendar/google_calendar_signin.h"

#include <array>
#include <chrono>

#include <nlohmann/json.hpp>

#include "account/loopback_signin.h"
#include "calendar/calendar_fetch.h"
#include "calendar/calendar_sync_loop.h"
#include "calendar/calendar_sync_state.h"
#include "core/base64.h"
#include "core/channel.h"
#include "core/hash.h"
#include "core/log.h"
#include "core/loopback_listener.h"
#include "core/random.h"
#include "core/text.h"
#include "core/url.h"

namespace quelby::calendar {
namespace {

using Clock = std::chrono::steady_clock;

// What the listener hands the flow: the code, or a failure text.
struct ListenerResult {
  bool ok = false;
  std::string value;
};
using ResultChannel = core::Channel<ListenerResult>;

core::Result<std::string> random_state() {
  std::array<unsigned char, 32> bytes{};
  if (auto s = core::random_bytes(bytes); !s) return core::fail(std::move(s.error()));
  return account::auth_loopback_random_state(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::string html_text(std::string_view text) { return core::text::markup_escaped(text, core::text::Markup::Html); }

core::ServerResponse not_found() {
  core::ServerResponse r;
  r.status = 404;
  return r;
}

core::ServerResponse page(bool ok, std::string_view message) {
  core::ServerResponse r;
  r.status = 200;
  r.headers["Content-Type"] = "text/html; charset=utf-8";
  r.body = google_calendar_result_page(ok, message);
  return r;
}

std::string dump(const nlohmann::ordered_json& j) { return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

// The listener is closed before the flow learns the outcome.
void listener_thread(core::LoopbackListener& listener, const std::string& expected_state, ResultChannel& results,
                     std::chrono::milliseconds lifetime, const std::stop_token& stop) {
  ListenerResult result;
  const auto end = listener.serve(
      [&](const core::ServerRequest& request) {
        auto outcome = google_calendar_callback_outcome(request, expected_state);
        if (outcome.ends) result = {outcome.ok, std::move(outcome.value)};
        return core::LoopbackReply{std::move(outcome.response), outcome.ends};
      },
      {.until = Clock::now() + lifetime, .stop = stop});
  switch (end) {
    case core::LoopbackEnd::Answered: break;
    case core::LoopbackEnd::TimedOut: result = {false, "Authentication timed out"}; break;
    case core::LoopbackEnd::Cancelled: result = {false, "Loopback server error: stopped"}; break;
    case core::LoopbackEnd::Closed:
      result = {false, "Loopback server error: " + std::string(core::channel_error_name(core::ChannelError::Closed))};
      break;
  }
  (void)results.try_send(std::move(result));
}

void flow_thread(const host::AppHandle& app, CalendarSyncState& state,
                 const std::shared_ptr<const CalendarServices>& services, ResultChannel& results,
                 const std::string& client_id, const std::string& client_secret, const std::string& redirect_uri,
                 const std::string& verifier, const std::stop_token& stop) {
  std::string failure;
  auto got = results.recv(stop);
  if (!got) {
    failure = "OAuth flow channel closed unexpectedly";
  } else if (!got->ok) {
    failure = got->value;
  } else if (!services->tokens) {
    failure = "no credential store";
  } else {
    auto tokens = google_calendar_exchange_code(*services->tokens, oauth_context(*services), client_id, client_secret,
                                                got->value, redirect_uri, verifier);
    if (!tokens) {
      failure = tokens.error().message;
    } else {
      calendar_sync_set_credentials(state, client_id, client_secret);
      state.set_token_invalid_callback([app] { google_calendar_emit_token_invalid(app); });
      if (auto s = calendar_sync_spawn(state, services); !s) {
        core::log::warn(kCalendarLog, "[google-calendar] sync loop could not start: {}", s.error().message);
      }
      nlohmann::ordered_json payload;
      payload["ok"] = true;
      payload["email"] = tokens->email.value_or("Connected");
      (void)app.emit(kAuthCompleteEvent, dump(payload));
      return;
    }
  }
  if (calendar_error_is_token_invalid(failure)) google_calendar_emit_token_invalid(app);
  nlohmann::ordered_json payload;
  payload["ok"] = false;
  payload["error"] = "OAuth token exchange failed: " + failure;
  (void)app.emit(kAuthCompleteEvent, dump(payload));
}

}  // namespace

std::string pkce_challenge(std::string_view verifier) {
  const std::string hex = core::sha256_hex(verifier);
  std::string digest;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    digest += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  return core::base64url(digest);
}

core::Result<PkcePair> google_calendar_pkce_pair() {
  auto verifier = random_state();
  if (!verifier) return core::fail(std::move(verifier.error()));
  PkcePair pair;
  pair.challenge = pkce_challenge(*verifier);
  pair.verifier = std::move(*verifier);
  return pair;
}

std::string google_calendar_authorization_url(const GoogleEndpoints& endpoints, std::string_view client_id,
                                              std::string_view redirect_uri, std::string_view challenge,
                                              std::string_view state) {
  return endpoints.authorize + "?client_id=" + percent_encode_component(client_id) +
         "&redirect_uri=" + percent_encode_component(redirect_uri) +
         "&response_type=code&scope=" + percent_encode_component(kCalendarScopes) +
         "&code_challenge=" + percent_encode_component(challenge) +
         "&code_challenge_method=S256&access_type=offline&prompt=consent&state=" + percent_encode_component(state);
}

std::map<std::string, std::string> callback_query(std::string_view target) {
  std::map<std::string, std::string> out;
  const auto q = target.find('?');
  if (q == std::string_view::npos) return out;
  for (auto& [k, v] : core::form_decode(target.substr(q + 1))) out[k] = v;
  return out;
}

std::string google_calendar_result_page(bool ok, std::string_view message) {
  const std::string title = ok ? "Quelby connected" : "Quelby \u2014 connection failed";
  const std::string colour = ok ? "#22c55e" : "#ef4444";
  return "<!doctype html><html><head><meta charset=\"utf-8\"><title>" + html_text(title) +
         "</title><style>"
         "body{font-family:-apple-system,BlinkMacSystemFont,'Segoe UI',Roboto,sans-serif;background:#0b0d12;"
         "color:#e6e9f0;display:flex;align-items:center;justify-content:center;min-height:100vh;margin:0}"
         ".card{max-width:440px;padding:32px;background:#13171f;border-radius:12px;text-align:center;"
         "box-shadow:0 10px 40px rgba(0,0,0,.4)}"
         ".dot{display:inline-block;width:12px;height:12px;border-radius:50%;margin-right:10px;"
         "vertical-align:middle;background:" +
         colour +
         "}"
         "h1{font-size:18px;font-weight:600;margin:0 0 12px}"
         "p{color:#9aa3b2;line-height:1.5;font-size:14px}"
         "</style></head><body><div class=\"card\"><h1><span class=\"dot\"></span>" +
         html_text(title) + "</h1><p>" + html_text(message) + "</p></div></body></html>";
}

CallbackOutcome google_calendar_callback_outcome(const core::ServerRequest& request, std::string_view expected_state) {
  const std::string_view target = request.target;
  const std::string_view path = target.substr(0, target.find('?'));
  if (request.method != "GET" || path != "/callback") return {not_found(), false, false, {}};
  const auto query = callback_query(target);
  if (auto e = query.find("error"); e != query.end()) {
    return {page(false, "Google reported: " + e->second), true, false, "OAuth denied: " + e->second};
  }
  const auto s = query.find("state");
  const std::string_view got_state = s == query.end() ? std::string_view() : std::string_view(s->second);
  if (got_state.size() != expected_state.size() || !core::constant_time_equal(got_state, expected_state)) {
    return {page(false, "State mismatch. Please retry from Quelby."), true, false,
            "OAuth state mismatch (possible CSRF) \u2014 aborted"};
  }
  if (auto c = query.find("code"); c != query.end() && !c->second.empty()) {
    return {page(true, "Quelby is now connected to your Google Calendar. You can close this tab and return to the app."),
            true, true, c->second};
  }
  return {page(false, "No authorization code returned. Please retry from Quelby."), true, false,
          "OAuth response missing code"};
}

void google_calendar_emit_token_invalid(const host::AppHandle& app) { (void)app.emit(kTokenInvalidEvent, "null"); }

core::Result<std::string> google_calendar_start_auth(const host::AppHandle& app, CalendarSyncState& state,
                                                     std::shared_ptr<const CalendarServices> services,
                                                     std::string client_id, std::string client_secret) {
  core::log::info(kCalendarLog,
                  "[google-calendar] start_auth requested (client_id_present={}, client_secret_present={})",
                  !client_id.empty(), !client_secret.empty());
  if (client_id.empty()) {
    return core::fail(core::ErrorKind::Invalid,
                      "Google Calendar Client ID not configured. Set it in Settings \u2192 Integrations.");
  }
  if (client_secret.empty()) {
    return core::fail(core::ErrorKind::Invalid,
                      "Google Calendar Client Secret not configured. Paste the Client Secret from your Google Cloud "
                      "Console OAuth client into Settings \u2192 Integrations, wait a moment for it to save, then "
                      "click Connect again.");
  }
  auto started = core::LoopbackListener::start({"gcal-auth", 16 * 1024});
  if (!started) {
    return core::fail(core::ErrorKind::Unavailable, "Failed to start OAuth flow: Failed to start loopback OAuth server: " +
                                                        started.error().message);
  }
  const std::string redirect_uri = "http://127.0.0.1:" + std::to_string((*started)->port()) + "/callback";
  auto oauth_state = random_state();
  auto pkce = oauth_state ? google_calendar_pkce_pair() : core::Result<PkcePair>(core::fail(oauth_state.error()));
  if (!pkce) return core::fail(core::ErrorKind::Unavailable, "Failed to start OAuth flow: " + pkce.error().message);
  std::string url = google_calendar_authorization_url(services->endpoints, client_id, redirect_uri, pkce->challenge,
                                                      *oauth_state);

  auto results = std::make_shared<ResultChannel>();
  std::shared_ptr<core::LoopbackListener> listener(std::move(*started));
  auto listening = state.threads().try_start(
      "gcal-auth-listen",
      [listener, expected = *oauth_state, results, lifetime = services->auth_lifetime](std::stop_token stop) {
        listener_thread(*listener, expected, *results, lifetime, stop);
      });
  if (!listening) {
    listener->close();
    return core::fail(core::ErrorKind::Unavailable, "Failed to start OAuth flow: " + listening.error().message);
  }
  auto flowing = state.threads().try_start(
      "gcal-auth-flow", [app, &state, services, results, client_id = std::move(client_id),
                         client_secret = std::move(client_secret), redirect_uri,
                         verifier = pkce->verifier](std::stop_token stop) {
        flow_thread(app, state, services, *results, client_id, client_secret, redirect_uri, verifier, stop);
      });
  if (!flowing) {
    results->close();
    listener->close();
    return core::fail(core::ErrorKind::Unavailable, "Failed to start OAuth flow: " + flowing.error().message);
  }
  return url;
}

core::Status google_calendar_disconnect(CalendarSyncState& state, const CalendarServices& services) {
  state.stop_loops();
  // The old account's events must not outlive it for meetings and the MCP tool.
  state.event_cache().replace({});
  if (!services.tokens) return core::fail(core::ErrorKind::Unavailable, "Disconnect failed: no credential store");
  auto done = google_calendar_revoke_and_forget(*services.tokens, oauth_context(services));
  if (!done) return core::fail(done.error().kind, "Disconnect failed: " + done.error().message);
  return core::ok();
}

}  // namespace quelby::calendar
