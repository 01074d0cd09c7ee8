#pragma once
// The Google OAuth tokens of the connected calendar account, kept as one
// compact JSON text in the OS credential store (service
// "quelby-google-calendar", entry "oauth-tokens"), and the token, revocation
// and user-info conversations of the sign-in.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "calendar/google_api.h"
#include "core/breadcrumb.h"
#include "core/http.h"
#include "core/record.h"
#include "core/result.h"

namespace quelby::host {
class Keyring;
}

namespace quelby::calendar {

inline constexpr std::string_view kCalendarKeyringService = "quelby-google-calendar";
inline constexpr std::string_view kCalendarTokensEntry = "oauth-tokens";
inline constexpr std::string_view kNoEntryText = "No matching entry found in secure storage";
inline constexpr std::string_view kCalendarLog = "quelby_lib::google_calendar";

struct OAuthTokens {
  std::string access_token;
  std::string refresh_token;
  std::int64_t expires_at = 0;  // Unix seconds: the answer's lifetime minus 60
  std::optional<std::string> email;
  bool operator==(const OAuthTokens&) const = default;
};
inline auto record_fields(core::RecordTag<OAuthTokens>) {
  return core::record_table<OAuthTokens>("OAuthTokens",
                                         core::field("access_token", &OAuthTokens::access_token).required(),
                                         core::field("refresh_token", &OAuthTokens::refresh_token).required(),
                                         core::field("expires_at", &OAuthTokens::expires_at).required(),
                                         core::field("email", &OAuthTokens::email));
}

// The stored form: the four keys in order, no white space, email null when absent.
std::string oauth_tokens_json(const OAuthTokens& tokens);
core::Result<OAuthTokens> oauth_tokens_from_json(std::string_view text);

// How a rejected token request is classified and worded.
enum class GoogleOAuthErrorKind { InvalidClient, InvalidGrant, Unauthorized, Network, Other };
struct GoogleOAuthError {
  GoogleOAuthErrorKind kind = GoogleOAuthErrorKind::Other;
  std::string detail;  // Network: the failure's text; Other: "HTTP <code> <reason>"
  std::string_view name() const;
  std::string message() const;
};
// The `error` of the body wins over the status; 401 otherwise is Unauthorized.
GoogleOAuthError google_oauth_classify(int status, std::string_view reason, std::string_view body);

// "HTTP 400 Bad Request": the code and its standard reason phrase.
std::string http_status_line(int status, std::string_view reason);

// A refused token request (`what`: "exchange" or "refresh") classified,
// logged with the redacted body, and a breadcrumb for the credential
// errors.
GoogleOAuthError google_oauth_rejection(const core::HttpResponse& answer, std::string_view what,
                                        const core::BreadcrumbSink& breadcrumb);

// The one entry in the credential store. Store and delete run under one
// lock, and a forget makes every refresh that read the tokens before it
// drop its store, so a disconnect is never undone by a refresh in flight.
class GoogleTokenStore {
public:
  explicit GoogleTokenStore(std::shared_ptr<host::Keyring> keyring);

  // Every problem reads as no tokens (logged, except a missing entry).
  std::optional<OAuthTokens> load() const;
  // With the forget count at the time of reading, for store_unless_forgotten.
  std::optional<OAuthTokens> load(std::uint64_t& forgets) const;
  core::Status store(const OAuthTokens& tokens);
  // Stores only when no forget happened since `forgets` was read; a dropped
  // store succeeds and writes nothing.
  core::Status store_unless_forgotten(const OAuthTokens& tokens, std::uint64_t forgets);
  // Deletes the entry; a missing one is an error (kNoEntryText).
  core::Status forget();
  // Counts as a forget for refreshes in flight, without deleting.
  void begin_forget();

private:
  std::shared_ptr<host::Keyring> keyring_;
  mutable std::mutex mutex_;
  std::uint64_t forgets_ = 0;
};

// What the token conversations need besides the store.
struct GoogleOAuthContext {
  const core::HttpClient* http = nullptr;
  GoogleEndpoints endpoints;
  std::function<std::int64_t()> now;  // Unix seconds
  core::BreadcrumbSink breadcrumb;
};

std::optional<OAuthTokens> google_calendar_load_tokens(const GoogleTokenStore& store);
core::Status google_calendar_store_tokens(GoogleTokenStore& store, const OAuthTokens& tokens);
bool google_calendar_is_connected(const GoogleTokenStore& store);

// Revokes the refresh token (the access token when there is none) at Google,
// outcome ignored, then deletes the entry; its failure is the answer.
core::Status google_calendar_revoke_and_forget(GoogleTokenStore& store, const GoogleOAuthContext& ctx);

// Code for tokens (PKCE), the account's e-mail, then stored. Failure texts:
// "Failed to exchange authorization code", "Token exchange failed (...)"
// with hints, "Failed to parse token response", or the store's error.
core::Result<OAuthTokens> google_calendar_exchange_code(GoogleTokenStore& store, const GoogleOAuthContext& ctx,
                                                        std::string_view client_id, std::string_view client_secret,
                                                        std::string_view code, std::string_view redirect_uri,
                                                        std::string_view code_verifier);

// The shapes Google gives client ids and secrets, for hints only.
inline constexpr std::string_view kClientIdSuffix = ".apps.googleusercontent.com";
inline constexpr std::string_view kClientSecretPrefix = "GOCSPX-";
bool client_id_shape_ok(std::string_view client_id);
bool client_secret_shape_ok(std::string_view client_secret);

}  // namespace quelby::calendar
