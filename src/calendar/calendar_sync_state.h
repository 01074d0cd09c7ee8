#pragma once
// The calendar integration's shared state, as far as the shell touches it.
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "calendar/calendar_events.h"

namespace quelby::calendar {

class CalendarSyncState {
public:
  using TokenInvalidCallback = std::function<void()>;

  void set_client_id(std::string id);
  void set_client_secret(std::string secret);
  std::string client_id() const;
  std::string client_secret() const;

  std::chrono::seconds sync_interval() const;
  void set_sync_interval(std::chrono::seconds interval);

  void set_token_invalid_callback(std::optional<TokenInvalidCallback> callback);
  std::optional<TokenInvalidCallback> token_invalid_callback() const;

  // The events of the last sync.
  CalendarEventCache& event_cache() { return events_; }
  const CalendarEventCache& event_cache() const { return events_; }

private:
  mutable std::mutex client_id_mutex_;
  std::string client_id_;
  mutable std::mutex client_secret_mutex_;
  std::string client_secret_;
  mutable std::mutex interval_mutex_;
  std::chrono::seconds sync_interval_{120};
  mutable std::mutex callback_mutex_;
  std::optional<TokenInvalidCallback> token_invalid_;
  CalendarEventCache events_;
};

// Client id first, then secret, each under its own lock.
void google_calendar_set_client_credentials(CalendarSyncState& state, std::string_view client_id,
                                            std::string_view client_secret);

}  // namespace quelby::calendar
