#include "account/sign_in_callback.h"

#include "account/account_state.h"
#include "account/loopback_signin.h"
#include "account/pending_sign_in.h"
#include "core/log.h"

namespace quelby::account {
namespace {

constexpr std::string_view kSignInCallbackLog = "quelby_lib::deep_link";

bool is_callback_path(std::string_view path, std::string_view base) {
  return path == base || (path.size() == base.size() + 1 && path.starts_with(base) && path.back() == '/');
}

}  // namespace

bool is_sign_in_callback(const core::ParsedUrl& url) {
  const std::string host = url.host.value_or("");
  return (url.host && host == "auth" && is_callback_path(url.path, "/callback")) ||
         (host.empty() && is_callback_path(url.path, "/auth/callback"));
}

bool sign_in_callback_accept(const host::AppHandle& app, const core::ParsedUrl& url) {
  std::optional<std::string> token, email, given_name, state;
  for (auto& [name, value] : core::form_decode(url.query.value_or(""))) {
    if (name == "token") token = std::move(value);
    else if (name == "email") email = std::move(value);
    else if (name == "given_name") given_name = std::move(value);
    else if (name == "state") state = std::move(value);
  }
  if (!token || token->empty() || !email || email->empty()) {
    core::log::write(core::log::Level::Warn, kSignInCallbackLog, "[deep-link] /auth/callback missing required token+email query params");
    return false;
  }
  // Only the browser sign-in this program started may complete: without this
  // any page or program could sign it into an account of its choosing.
  auto pending = app.state<account::PendingSignIn>();
  if (!pending || !pending->consume(state.value_or(""))) {
    core::log::write(core::log::Level::Warn, kSignInCallbackLog,
                     "[deep-link] /auth/callback does not match a pending sign-in; ignoring",
                     {{"pending", pending && pending->pending() ? "true" : "false"}});
    return false;
  }
  core::log::write(core::log::Level::Info, kSignInCallbackLog, "[deep-link] received OAuth callback");
  // The sign-in is complete: its loopback listener has nothing left to wait for.
  if (auto account = app.state<AccountState>()) {
    if (auto flag = account->loopback_signin.take()) flag->cancel();
  }
  emit_desktop_oauth_token(app, DesktopOauthToken{std::move(*token), std::move(*email), std::move(given_name)},
                           "[deep-link]");
  return true;
}

}  // namespace quelby::account
