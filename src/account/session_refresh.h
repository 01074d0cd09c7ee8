#pragma once
// The one cloud-session refresh every cloud caller shares: after a call was
// refused with "session_expired", ask the front end for a new session
// (`cloud-session-expired`), poll the credential store past its cache for a
// token that differs from the refused one, retry once with it, and delete
// the stored secret when the retry is refused too.
#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/result.h"

namespace quelby::account {

class CloudSecretStore;

inline constexpr std::string_view kSessionExpiredCode = "session_expired";

struct SessionRefreshOptions {
  // The log lines' tag: "[<tag>] session expired — requesting ...".
  std::string log_tag = "notes-sync";
  std::chrono::milliseconds wait{2000};
  std::chrono::milliseconds poll{50};
  // Unset: the steady clock.
  std::function<std::chrono::steady_clock::time_point()> now;
  // One pause between reads; false ends the wait. Unset: a sleep that a stop
  // request on `cancel` cuts short.
  std::function<bool(std::chrono::milliseconds)> sleep;
  // Unset: the calling thread's stop token (core::this_thread_stop_token).
  std::stop_token cancel;
};

// Where the refresh reads the account's token afresh and deletes it.
struct SessionTokenSource {
  std::function<std::optional<std::string>()> read_fresh;
  std::function<core::Status()> remove;
};
SessionTokenSource session_token_source(CloudSecretStore& secrets, std::string account);

// Logs the warning, calls `announce` (which emits cloud-session-expired),
// then reads at once and every `poll` until `wait` has passed: the first
// token that is not blank and differs from `refused`, or nothing.
std::optional<std::string> session_wait_for_new_token(const SessionRefreshOptions& options,
                                                      const SessionTokenSource& source,
                                                      const std::function<void()>& announce,
                                                      std::string_view refused);
// Deletes the stored secret; a failure is logged at error level.
void session_forget(const SessionRefreshOptions& options, const SessionTokenSource& source);

// Whether an error is the cloud refusing the session: its text is exactly
// "session_expired".
bool is_session_expired(const core::Error& error);

// `first` is the result of the call made with `token`. When it is a refused
// session, the refresh above runs and `retry` is called once with the new
// token; a refused retry deletes the stored secret. Otherwise `first`.
template <class T, class Retry>
core::Result<T> session_refresh(core::Result<T> first, const SessionRefreshOptions& options,
                                const SessionTokenSource& source, const std::function<void()>& announce,
                                std::string_view token, Retry&& retry,
                                const std::function<bool(const core::Error&)>& expired = is_session_expired) {
  if (first || !expired(first.error())) return first;
  auto fresh = session_wait_for_new_token(options, source, announce, token);
  if (!fresh) return first;
  core::Result<T> second = retry(*fresh);
  if (!second && expired(second.error())) session_forget(options, source);
  return second;
}

}  // namespace quelby::account
