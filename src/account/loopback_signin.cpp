#include "account/loopback_signin.h"

#include <nlohmann/json.hpp>

#include <memory>

#include "account/account_services.h"
#include "account/account_state.h"
#include "account/pending_sign_in.h"
#include "account/service_urls.h"
#include "commands/command_call.h"
#include "core/base64.h"
#include "commands/dispatch.h"
#include "core/hash.h"
#include "core/json_strict.h"
#include "core/loopback_listener.h"
#include "core/log.h"
#include "core/random.h"
#include "core/text.h"

namespace quelby::account {

namespace {

constexpr std::string_view kLoopbackSigninLog = "quelby_lib::auth_loopback";
using Clock = std::chrono::steady_clock;

std::string dump_signin_json(const nlohmann::ordered_json& j) { return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

bool is_loopback_peer(std::string_view address) {
  return address.starts_with("127.") || address == "::1" || address.starts_with("::ffff:127.");
}

core::ServerResponse error_answer(int status, std::string_view origin, std::string_view code) {
  return auth_loopback_json_response(status, origin, R"({"error":")" + std::string(code) + "\"}");
}

// An answer after which the listener keeps waiting.
LoopbackAnswer keep(core::ServerResponse response) { return LoopbackAnswer{std::move(response), false, std::nullopt}; }

// A required member that must be a string.
const nlohmann::ordered_json* string_member(const nlohmann::ordered_json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end() || !it->is_string()) return nullptr;
  return &*it;
}

LoopbackAnswer answer_callback(const core::ServerRequest& request, std::string_view expected_state,
                               std::string_view origin) {
  if (request.body.size() > kMaxCallbackBodyBytes || !core::text::is_valid_utf8(request.body)) {
    return keep(error_answer(400, origin, "bad_body"));
  }
  auto parsed = core::parse_strict(request.body);
  if (!parsed || !parsed->is_object()) return keep(error_answer(400, origin, "bad_json"));
  const auto* state = string_member(*parsed, "state");
  const auto* token = string_member(*parsed, "token");
  const auto* email = string_member(*parsed, "email");
  if (!state || !token || !email) return keep(error_answer(400, origin, "bad_json"));
  std::optional<std::string> given_name;
  if (auto it = parsed->find("given_name"); it != parsed->end() && !it->is_null()) {
    if (!it->is_string()) return keep(error_answer(400, origin, "bad_json"));
    given_name = it->get<std::string>();
  }
  const auto& state_text = state->get_ref<const std::string&>();
  if (state_text.size() != expected_state.size() || !core::constant_time_equal(state_text, expected_state)) {
    core::log::warn(kLoopbackSigninLog, "[auth-loopback] state mismatch on /callback (possible CSRF) — rejecting, still listening");
    return keep(error_answer(403, origin, "state_mismatch"));
  }
  const auto& token_text = token->get_ref<const std::string&>();
  const auto& email_text = email->get_ref<const std::string&>();
  if (core::text::trim(token_text).empty() || core::text::trim(email_text).empty()) {
    return keep(error_answer(400, origin, "missing_token_or_email"));
  }
  LoopbackAnswer out{auth_loopback_json_response(200, origin, R"({"ok":true})"), true,
                     DesktopOauthToken{token_text, email_text, std::move(given_name)}};
  return out;
}

struct ListenerContext {
  host::AppHandle app;
  std::unique_ptr<core::LoopbackListener> listener;
  std::string state;
  std::string origin;
  std::shared_ptr<LoopbackSignin> flag;
  std::chrono::milliseconds lifetime;
  std::chrono::milliseconds poll;
};

void auth_loopback_server_thread(ListenerContext& ctx, const std::stop_token& stop) {
  const auto end = ctx.listener->serve(
      [&](const core::ServerRequest& request) {
        auto answer = auth_loopback_answer(request, ctx.state, ctx.origin);
        if (answer.token) {
          core::log::info(kLoopbackSigninLog, "[auth-loopback] received state-validated sign-in callback");
          // This state is used up: the deep-link road may not complete it again.
          if (auto pending = ctx.app.state<PendingSignIn>()) (void)pending->consume(ctx.state);
          emit_desktop_oauth_token(ctx.app, *answer.token, "[auth-loopback]");
        }
        return core::LoopbackReply{std::move(answer.response), answer.stop};
      },
      {.until = Clock::now() + ctx.lifetime,
       .stop = stop,
       .cancelled = [&] { return ctx.flag->cancelled(); },
       .poll = ctx.poll});
  switch (end) {
    case core::LoopbackEnd::Answered: break;
    case core::LoopbackEnd::Cancelled:
      core::log::info(kLoopbackSigninLog, "[auth-loopback] sign-in listener cancelled");
      break;
    case core::LoopbackEnd::TimedOut:
      core::log::info(kLoopbackSigninLog, "[auth-loopback] sign-in listener timed out");
      break;
    case core::LoopbackEnd::Closed:
      core::log::warn(kLoopbackSigninLog, "[auth-loopback] loopback server error: the listener's queue closed");
      break;
  }
}

std::string make_state(const host::AppHandle& app, core::Status& failure) {
  if (auto pending = app.state<PendingSignIn>()) {
    auto made = pending->begin();
    if (made) return std::move(*made);
    failure = core::fail(std::move(made.error()));
    return {};
  }
  auto made = core::random_base64url(16);
  if (made) return std::move(*made);
  failure = core::fail(std::move(made.error()));
  return {};
}

void cloud_begin_loopback_signin(commands::CommandCall call) {
  auto account = call.state<AccountState>();
  if (!account) return call.reject(account.error());
  const auto services = account_services(call.app());
  if (auto earlier = (*account)->loopback_signin.take()) earlier->cancel();

  const std::string origin = auth_loopback_allowed_origin(kDesktopOauthUrl);
  // Bodies a little over the callback's limit still reach the check, which
  // answers them in the callback's own terms.
  auto listener = core::LoopbackListener::start({"auth-http", kMaxCallbackBodyBytes * 4});
  if (!listener) return call.reject("Failed to start loopback sign-in server: " + listener.error().message);
  const std::uint16_t port = (*listener)->port();

  core::Status state_failure = core::ok();
  std::string state = make_state(call.app(), state_failure);
  if (!state_failure) return call.reject("Failed to start loopback sign-in server: " + state_failure.error().message);

  auto flag = std::make_shared<LoopbackSignin>();
  auto ctx = std::make_shared<ListenerContext>(ListenerContext{call.app(), std::move(*listener), state, origin, flag,
                                                               services->loopback_lifetime, services->loopback_poll});
  auto started = (*account)->threads.try_start(std::string(kLoopbackThreadName), [ctx](std::stop_token stop) {
    auth_loopback_server_thread(*ctx, stop);
    ctx->flag->mark_finished();
  });
  if (!started) {
    if (auto pending = call.app().state<PendingSignIn>()) (void)pending->consume(state);
    return call.reject("Failed to spawn loopback sign-in thread: " + started.error().message);
  }
  (*account)->loopback_signin.put(flag);
  core::log::write(core::log::Level::Info, kLoopbackSigninLog, "[auth-loopback] sign-in listener started",
                   {{"port", std::to_string(port)}});
  nlohmann::ordered_json reply;
  reply["port"] = port;
  reply["state"] = state;
  call.resolve_json(dump_signin_json(reply));
}

void cloud_cancel_loopback_signin(commands::CommandCall call) {
  cancel_loopback_signin(call.app(), true);
  call.resolve_null();
}

void get_desktop_oauth_url(commands::CommandCall call) { call.resolve_json(dump_signin_json(std::string(kDesktopOauthUrl))); }

}  // namespace

void emit_desktop_oauth_token(const host::AppHandle& app, const DesktopOauthToken& token, std::string_view tag) {
  host::show_and_focus_window(app, "main");
  nlohmann::ordered_json payload;
  payload["token"] = token.token;
  payload["email"] = token.email;
  payload["given_name"] = token.given_name ? nlohmann::ordered_json(*token.given_name) : nlohmann::ordered_json(nullptr);
  // The token is this event's purpose: the front end completes the sign-in with it.
  if (auto s = app.emit_with_secret(kDesktopOauthTokenEvent, dump_signin_json(payload)); !s) {
    const std::string_view target = tag == "[deep-link]" ? std::string_view("quelby_lib::deep_link") : kLoopbackSigninLog;
    core::log::error(target, "{} failed to emit desktop-oauth-token-received: {}", tag, s.error().message);
  }
}

std::string auth_loopback_allowed_origin(std::string_view desktop_oauth_url) {
  const std::string_view url = core::text::trim(desktop_oauth_url);
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(kWebOrigin);
  const auto host_start = scheme_end + 3;
  const auto host_end = url.find_first_of("/?#", host_start);
  const auto host = url.substr(host_start, host_end == std::string_view::npos ? std::string_view::npos
                                                                               : host_end - host_start);
  if (host.empty()) return std::string(kWebOrigin);
  return std::string(url.substr(0, host_start)) + std::string(host);
}

core::HeaderFields auth_loopback_cors_headers(std::string_view origin) {
  return {{"Access-Control-Allow-Origin", std::string(origin)},
          {"Access-Control-Allow-Methods", "POST, OPTIONS"},
          {"Access-Control-Allow-Headers", "content-type"},
          {"Access-Control-Allow-Private-Network", "true"}};
}

core::ServerResponse auth_loopback_json_response(int status, std::string_view origin, std::string body) {
  core::ServerResponse r;
  r.status = status;
  r.body = std::move(body);
  r.headers = auth_loopback_cors_headers(origin);
  r.headers["Content-Type"] = "application/json; charset=utf-8";
  return r;
}

std::string auth_loopback_random_state(std::string_view bytes32) { return core::base64url(bytes32); }

LoopbackAnswer auth_loopback_answer(const core::ServerRequest& request, std::string_view expected_state,
                                    std::string_view origin) {
  // Bound to 127.0.0.1, so only this machine can reach it; refuse anything else all the same.
  if (!is_loopback_peer(request.peer_address)) return keep(error_answer(403, origin, "forbidden"));
  const std::string_view target = request.target;
  const std::string_view path = target.substr(0, target.find('?'));
  if (path == "/callback" && request.method == "OPTIONS") {
    core::ServerResponse r;
    r.status = 200;
    r.headers = auth_loopback_cors_headers(origin);
    r.headers["Access-Control-Max-Age"] = "600";
    return keep(std::move(r));
  }
  if (path == "/callback" && request.method == "POST") return answer_callback(request, expected_state, origin);
  core::ServerResponse not_found;
  not_found.status = 404;
  return keep(std::move(not_found));
}

void cancel_loopback_signin(const host::AppHandle& app, bool log_it) {
  if (auto pending = app.state<PendingSignIn>()) pending->cancel();
  auto account = app.state<AccountState>();
  if (!account) return;
  if (auto flag = account->loopback_signin.take()) {
    flag->cancel();
    if (log_it) core::log::info(kLoopbackSigninLog, "[auth-loopback] sign-in listener cancelled by request");
  }
}

void register_loopback_signin_commands(commands::ArmRegistry& registry) {
  (void)registry.add("cloud_begin_loopback_signin", cloud_begin_loopback_signin);
  (void)registry.add("cloud_cancel_loopback_signin", cloud_cancel_loopback_signin, commands::ArmCost::Quick);
  (void)registry.add("get_desktop_oauth_url", get_desktop_oauth_url, commands::ArmCost::Quick);
}

}  // namespace quelby::account
