/*
 * Trades a Google authorization code for tokens, keeps them as one JSON text in the credential
 * store and takes them away again on disconnect. An exchange posts the code, words a refusal
 * through the classifier, parses the answer, asks for the account's e-mail and writes the entry
 * last. A disconnect raises the forget count, reads the entry, revokes the grant and then deletes.
 * That count, guarded by the store's mutex, ties loads to later writes: a refresh hands back the
 * count it loaded with, and its write is dropped if the count has moved.
 */
#include "calendar/google_calendar_tokens.h"

#include <chrono>
#include <utility>
#include <vector>

#include "core/http_status.h"
#include "core/known_secrets.h"
#include "core/log.h"
#include "core/log_safety.h"
#include "core/url.h"
#include "host/keyring.h"

namespace quelby::calendar {
namespace {

// Set on each request separately; an exchange sends two in turn, so its waits can add up to about
// twice this.
constexpr auto kTokenRequestLimit = std::chrono::seconds(10);

std::string client_id_hint() {
  return "Client ID does not end with " + std::string(kClientIdSuffix) +
         " \u2014 double-check you pasted the OAuth Client ID (not an API key or project ID).";
}
std::string client_secret_hint() {
  return "Client Secret does not start with " + std::string(kClientSecretPrefix) +
         " \u2014 double-check you pasted the Client Secret (not the Client ID, an API key, or a service account "
         "JSON).";
}
constexpr std::string_view kDesktopAppHint =
    "If the secret shape is right but Google still says 'client_secret is missing', the OAuth client in Google "
    "Cloud Console may not be configured as 'Desktop app' type. Recreate it as Desktop app and copy the new Client "
    "ID + Secret.";

// Takes the field values raw: form_serialize does the encoding, so a value encoded beforehand
// would be encoded twice.
core::HttpRequest form_post(const std::string& url, const std::vector<std::pair<std::string, std::string>>& fields) {
  core::HttpRequest r;
  r.method = "POST";
  r.url = url;
  r.headers.add("Content-Type", "application/x-www-form-urlencoded");
  r.body = core::form_serialize(fields);
  r.timeout = kTokenRequestLimit;
  return r;
}

// A clock in the context wins and its value is used unchanged. Otherwise the system clock is read,
// and a time before 1970 counts as 0.
std::int64_t now_of(const GoogleOAuthContext& ctx) {
  if (ctx.now) return ctx.now();
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  return s.count() < 0 ? 0 : s.count();
}

}  // namespace

// The replace handler matters: with the default one, dump throws on a string that is not valid
// UTF-8, while here the bad bytes become U+FFFD.
std::string oauth_tokens_json(const OAuthTokens& tokens) {
  return core::write_record(tokens).dump(-1, ' ', false, core::Json::error_handler_t::replace);
}

core::Result<OAuthTokens> oauth_tokens_from_json(std::string_view text) { return read_google_body<OAuthTokens>(text); }

std::string_view GoogleOAuthError::name() const {
  switch (kind) {
    case GoogleOAuthErrorKind::InvalidClient: return "InvalidClient";
    case GoogleOAuthErrorKind::InvalidGrant: return "InvalidGrant";
    case GoogleOAuthErrorKind::Unauthorized: return "Unauthorized";
    case GoogleOAuthErrorKind::Network: return "Network";
    case GoogleOAuthErrorKind::Other: return "Other";
  }
  // Reached only by a value outside the enumerators; the switch has no default, so compilers can
  // warn when a new kind is not handled.
  return "Other";
}

// The exchange puts this text in its own failure message. Only Network and Other use detail; the
// three credential kinds have fixed texts.
std::string GoogleOAuthError::message() const {
  switch (kind) {
    case GoogleOAuthErrorKind::InvalidClient: return "Google OAuth client secret is invalid (invalid_client)";
    case GoogleOAuthErrorKind::InvalidGrant: return "Google OAuth grant rejected (invalid_grant)";
    case GoogleOAuthErrorKind::Unauthorized: return "Google OAuth returned unauthorized (401)";
    case GoogleOAuthErrorKind::Network: return "Network error: " + detail;
    case GoogleOAuthErrorKind::Other: return detail;
  }
  return detail;
}

// The standard phrase wins over the server's reason, which serves only for codes without one. With
// neither, the result is the bare "HTTP 599", without a trailing space. google_oauth_rejection
// relies on the five characters "HTTP " at the front.
std::string http_status_line(int status, std::string_view reason) {
  std::string out = "HTTP " + std::to_string(status);
  const auto standard = core::http_standard_reason(status);
  const std::string_view phrase = standard ? *standard : reason;
  if (!phrase.empty()) out += " " + std::string(phrase);
  return out;
}

// A body that does not parse leaves the code empty, which equals neither name, so the status
// decides. A 401 carrying invalid_client is InvalidClient, not Unauthorized; a 400 with another
// error becomes Other with "HTTP 400 Bad Request".
GoogleOAuthError google_oauth_classify(int status, std::string_view reason, std::string_view body) {
  std::optional<std::string> code;
  if (auto parsed = read_google_body<GoogleErrorBody>(body)) code = parsed->error;
  if (code == "invalid_client") return {GoogleOAuthErrorKind::InvalidClient, {}};
  if (code == "invalid_grant") return {GoogleOAuthErrorKind::InvalidGrant, {}};
  if (status == 401) return {GoogleOAuthErrorKind::Unauthorized, {}};
  return {GoogleOAuthErrorKind::Other, http_status_line(status, reason)};
}

// The body reaches the log only through redact_for_log, so secrets in play must be registered
// before the request is sent, as the exchange does with its code. The breadcrumb carries just the
// step and the kind, such as "token-exchange InvalidGrant", and no part of the body.
GoogleOAuthError google_oauth_rejection(const core::HttpResponse& answer, std::string_view what,
                                        const core::BreadcrumbSink& breadcrumb) {
  const auto err = google_oauth_classify(answer.status, answer.reason, answer.body);
  const std::string detail = core::redact_for_log(answer.body);
  if (err.kind == GoogleOAuthErrorKind::Other) {
    // substr(5) cuts "HTTP ", which the format already holds: "HTTP 400 Bad Request" is logged as
    // "HTTP 400 Bad Request", not with the word twice.
    core::log::warn(kCalendarLog, "[google-calendar] token {} HTTP {}; detail: {}", what,
                    http_status_line(answer.status, answer.reason).substr(5), detail);
  } else {
    core::log::error(kCalendarLog, "[google-calendar] token {} failed: {}; detail: {}", what, err.name(), detail);
    if (breadcrumb) {
      core::Breadcrumb crumb;
      crumb.category = "google-calendar";
      crumb.level = "error";
      crumb.message = "token-" + std::string(what) + " " + std::string(err.name());
      breadcrumb(std::move(crumb));
    }
  }
  return err;
}

bool client_id_shape_ok(std::string_view client_id) { return client_id.ends_with(kClientIdSuffix); }
bool client_secret_shape_ok(std::string_view client_secret) { return client_secret.starts_with(kClientSecretPrefix); }

GoogleTokenStore::GoogleTokenStore(std::shared_ptr<host::Keyring> keyring) : keyring_(std::move(keyring)) {}

std::optional<OAuthTokens> GoogleTokenStore::load() const {
  std::uint64_t ignored = 0;
  return load(ignored);
}

std::optional<OAuthTokens> GoogleTokenStore::load(std::uint64_t& forgets) const {
  {
    // The count is taken before the entry is read. If a forget falls between the two, the caller
    // holds an outdated count and its later store is dropped. In the other order, old tokens could
    // be paired with the new count and be written back after a disconnect. The lock ends here, so
    // the credential store is read without it.
    std::lock_guard lock(mutex_);
    forgets = forgets_;
  }
  if (!keyring_) {
    core::log::warn(kCalendarLog, "[google-calendar] could not open the credential-store entry: no credential store");
    return std::nullopt;
  }
  auto secret = keyring_->get(kCalendarKeyringService, kCalendarTokensEntry);
  if (!secret) {
    core::log::warn(kCalendarLog, "[google-calendar] reading the credential-store secret failed: {}",
                    secret.error().message);
    return std::nullopt;
  }
  // The outer result tells whether the store could be read, the inner one whether an entry exists.
  // No entry is the normal state before sign-in.
  if (!*secret) return std::nullopt;
  auto tokens = oauth_tokens_from_json(**secret);
  if (!tokens) {
    core::log::warn(kCalendarLog, "[google-calendar] token JSON parse failed: {}", tokens.error().message);
    return std::nullopt;
  }
  return std::move(*tokens);
}

// Writes whatever the forget count is. Tokens derived from an earlier load belong in
// store_unless_forgotten instead.
core::Status GoogleTokenStore::store(const OAuthTokens& tokens) {
  std::lock_guard lock(mutex_);
  if (!keyring_) return core::fail(core::ErrorKind::Unavailable, "no credential store");
  return keyring_->set(kCalendarKeyringService, kCalendarTokensEntry, oauth_tokens_json(tokens));
}

// Comparison and write share one lock, so no forget can slip in between. Example: a refresh loads
// with count 3, a disconnect raises it to 5 (begin_forget, then forget), and 3 against 5 drops the
// write.
core::Status GoogleTokenStore::store_unless_forgotten(const OAuthTokens& tokens, std::uint64_t forgets) {
  std::lock_guard lock(mutex_);
  if (forgets != forgets_) {
    core::log::info(kCalendarLog, "[google-calendar] refreshed tokens dropped: the account was disconnected");
    return core::ok();
  }
  if (!keyring_) return core::fail(core::ErrorKind::Unavailable, "no credential store");
  return keyring_->set(kCalendarKeyringService, kCalendarTokensEntry, oauth_tokens_json(tokens));
}

void GoogleTokenStore::begin_forget() {
  std::lock_guard lock(mutex_);
  ++forgets_;
}

// The count rises before anything can fail, so earlier loads are outdated even when the deletion
// does not succeed. NotFound sets a missing entry apart from a failing store.
core::Status GoogleTokenStore::forget() {
  std::lock_guard lock(mutex_);
  ++forgets_;
  if (!keyring_) return core::fail(core::ErrorKind::Unavailable, "no credential store");
  auto erased = keyring_->erase(kCalendarKeyringService, kCalendarTokensEntry);
  if (!erased) return core::fail(std::move(erased.error()));
  if (!*erased) return core::fail(core::ErrorKind::NotFound, std::string(kNoEntryText));
  return core::ok();
}

std::optional<OAuthTokens> google_calendar_load_tokens(const GoogleTokenStore& store) { return store.load(); }

core::Status google_calendar_store_tokens(GoogleTokenStore& store, const OAuthTokens& tokens) {
  return store.store(tokens);
}

// True when an entry can be read and parsed. Neither the expiry nor Google is consulted, so
// expired tokens still count as connected, and each call reads the credential store.
bool google_calendar_is_connected(const GoogleTokenStore& store) { return store.load().has_value(); }

core::Status google_calendar_revoke_and_forget(GoogleTokenStore& store, const GoogleOAuthContext& ctx) {
  // Refreshes in flight from here on store nothing.
  store.begin_forget();
  // The tokens must be read before forget deletes them. Without tokens or a client the request is
  // skipped, but the deletion still runs. The request is sent without the store's lock, so a slow
  // answer does not block other users of the store.
  if (auto tokens = store.load(); tokens && ctx.http) {
    // Revoking the refresh token ends the whole grant, also once the access
    // token has expired.
    const std::string& token = tokens->refresh_token.empty() ? tokens->access_token : tokens->refresh_token;
    (void)ctx.http->send(form_post(ctx.endpoints.revoke, {{"token", token}}));
  }
  // Raises the count a second time, which also catches a refresh that loaded the entry after
  // begin_forget while the revocation was under way.
  return store.forget();
}

// The redirect URI and the verifier must belong to the authorization request that produced the
// code, or the token endpoint refuses it. The store is written only at the end, so an earlier
// failure leaves an existing entry as it was.
core::Result<OAuthTokens> google_calendar_exchange_code(GoogleTokenStore& store, const GoogleOAuthContext& ctx,
                                                        std::string_view client_id, std::string_view client_secret,
                                                        std::string_view code, std::string_view redirect_uri,
                                                        std::string_view code_verifier) {
  // An unexpected shape does not stop the request; it only changes the log line and, after a
  // refusal, the hints. The log gets "ok" or "unexpected", not the values.
  const bool id_ok = client_id_shape_ok(client_id);
  const bool secret_ok = client_secret_shape_ok(client_secret);
  core::log::info(kCalendarLog,
                  "[google-calendar] token exchange credential shape checked (client_id_shape={}, secret_shape={})",
                  id_ok ? "ok" : "unexpected", secret_ok ? "ok" : "unexpected");
  if (!ctx.http) return core::fail(core::ErrorKind::Network, "Failed to exchange authorization code");
  // The code is a credential until Google takes it: an answer that echoes
  // it, raw or as the form sent it, never reaches the log.
  core::known_secrets().add(code);
  core::known_secrets().add(core::form_encode(code));
  auto answer = ctx.http->send(form_post(ctx.endpoints.token, {{"client_id", std::string(client_id)},
                                                               {"client_secret", std::string(client_secret)},
                                                               {"code", std::string(code)},
                                                               {"redirect_uri", std::string(redirect_uri)},
                                                               {"grant_type", "authorization_code"},
                                                               {"code_verifier", std::string(code_verifier)}}));
  if (!answer) return core::fail(core::ErrorKind::Network, "Failed to exchange authorization code");
  if (!answer->success()) {
    const auto err = google_oauth_rejection(*answer, "exchange", ctx.breadcrumb);
    std::vector<std::string> hints;
    if (!id_ok) hints.push_back(client_id_hint());
    if (!secret_ok) hints.push_back(client_secret_hint());
    // This hint's wording presupposes a well-shaped secret, so a wrong prefix gets the secret hint
    // instead and the two never appear together.
    if (secret_ok && answer->body.find("client_secret is missing") != std::string::npos) {
      hints.emplace_back(kDesktopAppHint);
    }
    std::string text = "Token exchange failed (" + err.message() + ")";
    if (!hints.empty()) {
      text += "\n\nHints: ";
      for (std::size_t i = 0; i < hints.size(); ++i) text += (i ? " " : "") + hints[i];
    }
    return core::fail(core::ErrorKind::Http, std::move(text));
  }
  auto parsed = read_google_body<TokenResponse>(answer->body);
  if (!parsed) return core::fail(core::ErrorKind::Parse, "Failed to parse token response");
  OAuthTokens tokens;
  tokens.access_token = parsed->access_token;
  // The answer may lack a refresh token; the empty string then stands for none, which is what the
  // revocation tests for.
  tokens.refresh_token = parsed->refresh_token.value_or("");
  // The minute taken off makes the tokens count as expired before Google ends them: with the clock
  // at 1000 and a lifetime of 3600, this is 4540.
  tokens.expires_at = now_of(ctx) + parsed->expires_in - 60;

  core::HttpRequest info;
  info.url = ctx.endpoints.userinfo;
  info.headers.add("Authorization", "Bearer " + tokens.access_token);
  info.timeout = kTokenRequestLimit;
  // The e-mail is optional: a failed request, a refusal or an unreadable answer leaves it empty
  // and the sign-in goes on.
  if (auto got = ctx.http->send(info); got && got->success()) {
    if (auto user = read_google_body<UserInfo>(got->body)) tokens.email = user->email;
  }
  // Tokens that cannot be stored are not returned either, so success means the entry was written.
  if (auto stored = store.store(tokens); !stored) return core::fail(std::move(stored.error()));
  return tokens;
}

}  // namespace quelby::calendar
