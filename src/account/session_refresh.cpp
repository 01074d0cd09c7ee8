#include "account/session_refresh.h"

#include <thread>

#include "account/cloud_secret.h"
#include "core/log.h"
#include "core/log_safety.h"
#include "core/thread.h"

namespace quelby::account {
namespace {
constexpr std::string_view kSessionRefreshLog = "quelby";
}

SessionTokenSource session_token_source(CloudSecretStore& secrets, std::string account) {
  SessionTokenSource source;
  source.read_fresh = [&secrets, account] { return secrets.read_fresh(account); };
  source.remove = [&secrets, account] { return secrets.remove(account); };
  return source;
}

std::optional<std::string> session_wait_for_new_token(const SessionRefreshOptions& options,
                                                      const SessionTokenSource& source,
                                                      const std::function<void()>& announce,
                                                      std::string_view refused) {
  core::log::warn(kSessionRefreshLog, "[{}] session expired \xE2\x80\x94 requesting fresh JWT from frontend and retrying",
                  options.log_tag);
  if (announce) announce();
  const auto now = options.now ? options.now : [] { return std::chrono::steady_clock::now(); };
  // Without a token of its own the wait ends with the thread it runs on.
  const std::stop_token cancel = options.cancel.stop_possible() ? options.cancel : core::this_thread_stop_token();
  const auto sleep = options.sleep ? options.sleep : [cancel](std::chrono::milliseconds d) {
    return core::sleep_or_stop(d, cancel);
  };
  const auto deadline = now() + options.wait;
  for (;;) {
    if (source.read_fresh) {
      if (auto fresh = source.read_fresh(); fresh && !is_blank(*fresh) && *fresh != refused) return fresh;
    }
    if (now() >= deadline || cancel.stop_requested()) return std::nullopt;
    if (!sleep(options.poll)) return std::nullopt;
  }
}

void session_forget(const SessionRefreshOptions& options, const SessionTokenSource& source) {
  if (!source.remove) return;
  if (auto removed = source.remove(); !removed) {
    core::log::error(kSessionRefreshLog, "[{}] keyring clear failed: {}", options.log_tag,
                     core::redact_error_display(removed.error()));
  }
}

bool is_session_expired(const core::Error& error) { return error.message == kSessionExpiredCode; }

}  // namespace quelby::account
