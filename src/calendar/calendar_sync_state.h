#pragma once
// The calendar integration's shared state: the client credentials the loop
// refreshes tokens with, the pauses, the token-invalid notifier, the run
// flag, the cache of upcoming events, and the threads of the sign-in
// attempts and sync loops. Every field but the flags has a lock of its own;
// no operation holds two of them.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "calendar/calendar_events.h"
#include "core/thread_group.h"

namespace quelby::calendar {

inline constexpr std::chrono::seconds kInitialRetryInterval{120};
inline constexpr std::chrono::seconds kMaxRetryInterval{1800};
inline constexpr std::chrono::seconds kDefaultSyncInterval{120};
// A shorter pause between successful fetches would poll Google without rest.
inline constexpr std::chrono::seconds kMinSyncInterval{60};

class CalendarSyncState {
public:
  using TokenInvalidCallback = std::function<void()>;

  void set_client_id(std::string id);
  void set_client_secret(std::string secret);
  std::string client_id() const;
  std::string client_secret() const;

  // Stored as given; floored at kMinSyncInterval when set.
  std::chrono::seconds sync_interval() const;
  void set_sync_interval(std::chrono::seconds interval);

  std::chrono::seconds retry_interval() const;
  void set_retry_interval(std::chrono::seconds interval);
  // Answers the current value and stores twice it, at most kMaxRetryInterval.
  std::chrono::seconds take_retry_interval_and_double();

  void set_token_invalid_callback(std::optional<TokenInvalidCallback> callback);
  std::optional<TokenInvalidCallback> token_invalid_callback() const;
  // Calls the installed notifier, under its lock. False when none is installed.
  bool notify_token_invalid() const;

  // The events of the last sync.
  CalendarEventCache& event_cache() { return events_; }
  const CalendarEventCache& event_cache() const { return events_; }

  // The run flag. A loop runs while the flag is up and it is the newest
  // loop: claim_loop answers a new loop number when the flag went up now,
  // 0 when a loop is already running.
  std::uint64_t claim_loop();
  bool loop_alive(std::uint64_t loop) const;
  // A loop that ends on its own lowers the flag, unless a newer loop owns it.
  void release_loop(std::uint64_t loop);
  void stop_loops() { running_.store(false); }
  bool running() const { return running_.load(); }

  // Sign-in attempts and sync loops. Declared last: stopped before the rest goes.
  core::ThreadGroup& threads() { return threads_; }

private:
  mutable std::mutex client_id_mutex_;
  std::string client_id_;
  mutable std::mutex client_secret_mutex_;
  std::string client_secret_;
  mutable std::mutex interval_mutex_;
  std::chrono::seconds sync_interval_{kDefaultSyncInterval};
  mutable std::mutex retry_mutex_;
  std::chrono::seconds retry_interval_{kInitialRetryInterval};
  mutable std::mutex callback_mutex_;
  std::optional<TokenInvalidCallback> token_invalid_;
  CalendarEventCache events_;
  std::atomic<bool> running_{false};
  std::atomic<std::uint64_t> loop_{0};
  core::ThreadGroup threads_;
};

// Client id first, then secret, each under its own lock.
void calendar_sync_set_credentials(CalendarSyncState& state, std::string_view client_id,
                                   std::string_view client_secret);
void google_calendar_set_client_credentials(CalendarSyncState& state, std::string_view client_id,
                                            std::string_view client_secret);

}  // namespace quelby::calendar
