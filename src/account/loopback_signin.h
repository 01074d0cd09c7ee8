#pragma once
// Browser sign-in through a one-shot listener on 127.0.0.1: the sign-in page
// posts the session token to "/callback" on the port the begin command
// handed out, together with the one-time state; the token then reaches the
// front end as "desktop-oauth-token-received".
#include <optional>
#include <string>
#include <string_view>

#include "core/http_server.h"
#include "core/result.h"
#include "host/shell.h"

namespace quelby::commands {
class ArmRegistry;
}

namespace quelby::account {

inline constexpr std::string_view kDesktopOauthTokenEvent = "desktop-oauth-token-received";
inline constexpr std::string_view kLoopbackThreadName = "auth-loopback";
// The largest callback body read; a token and an e-mail need far less.
inline constexpr std::size_t kMaxCallbackBodyBytes = 16 * 1024;

struct DesktopOauthToken {
  std::string token;
  std::string email;
  std::optional<std::string> given_name;
};

// Brings the main window forward (each request's failure ignored), then
// emits the token event; a failed emit is logged at error level under `tag`
// ("[auth-loopback]" or "[deep-link]").
void emit_desktop_oauth_token(const host::AppHandle& app, const DesktopOauthToken& token, std::string_view tag);

// The origin the sign-in page posts from: scheme, "://" and host of the
// desktop sign-in page's address, else the web site's own origin.
std::string auth_loopback_allowed_origin(std::string_view desktop_oauth_url);

// Access-Control-Allow-Origin/-Methods/-Headers/-Private-Network.
core::HeaderFields auth_loopback_cors_headers(std::string_view origin);
core::ServerResponse auth_loopback_json_response(int status, std::string_view origin, std::string body);

// 32 bytes as unpadded base64url (43 characters), for the calendar sign-in's
// state and code verifier.
std::string auth_loopback_random_state(std::string_view bytes32);

// One request as the listener answers it: the answer, whether the listener
// stops, and the token of a state-checked callback (emitted before the
// answer goes out).
struct LoopbackAnswer {
  core::ServerResponse response;
  bool stop = false;
  std::optional<DesktopOauthToken> token;
};
LoopbackAnswer auth_loopback_answer(const core::ServerRequest& request, std::string_view expected_state,
                                    std::string_view origin);

// Ends every listener this process started and forgets the pending sign-in.
void cancel_loopback_signin(const host::AppHandle& app, bool log_it);

// cloud_begin_loopback_signin, cloud_cancel_loopback_signin, get_desktop_oauth_url.
void register_loopback_signin_commands(commands::ArmRegistry& registry);

}  // namespace quelby::account
