#include "calendar/calendar_sync_state.h"

#include <algorithm>

namespace quelby::calendar {

void CalendarSyncState::set_client_id(std::string id) {
  std::lock_guard lock(client_id_mutex_);
  client_id_ = std::move(id);
}

void CalendarSyncState::set_client_secret(std::string secret) {
  std::lock_guard lock(client_secret_mutex_);
  client_secret_ = std::move(secret);
}

std::string CalendarSyncState::client_id() const {
  std::lock_guard lock(client_id_mutex_);
  return client_id_;
}

std::string CalendarSyncState::client_secret() const {
  std::lock_guard lock(client_secret_mutex_);
  return client_secret_;
}

std::chrono::seconds CalendarSyncState::sync_interval() const {
  std::lock_guard lock(interval_mutex_);
  return sync_interval_;
}

void CalendarSyncState::set_sync_interval(std::chrono::seconds interval) {
  std::lock_guard lock(interval_mutex_);
  sync_interval_ = std::max(interval, kMinSyncInterval);
}

std::chrono::seconds CalendarSyncState::retry_interval() const {
  std::lock_guard lock(retry_mutex_);
  return retry_interval_;
}

void CalendarSyncState::set_retry_interval(std::chrono::seconds interval) {
  std::lock_guard lock(retry_mutex_);
  retry_interval_ = interval;
}

std::chrono::seconds CalendarSyncState::take_retry_interval_and_double() {
  std::lock_guard lock(retry_mutex_);
  const auto w = retry_interval_;
  retry_interval_ = w > kMaxRetryInterval / 2 ? kMaxRetryInterval : w * 2;
  return w;
}

void CalendarSyncState::set_token_invalid_callback(std::optional<TokenInvalidCallback> callback) {
  std::lock_guard lock(callback_mutex_);
  token_invalid_ = std::move(callback);
}

std::optional<CalendarSyncState::TokenInvalidCallback> CalendarSyncState::token_invalid_callback() const {
  std::lock_guard lock(callback_mutex_);
  return token_invalid_;
}

bool CalendarSyncState::notify_token_invalid() const {
  std::lock_guard lock(callback_mutex_);
  if (!token_invalid_ || !*token_invalid_) return false;
  (*token_invalid_)();
  return true;
}

std::uint64_t CalendarSyncState::claim_loop() {
  if (running_.exchange(true)) return 0;
  return loop_.fetch_add(1) + 1;
}

bool CalendarSyncState::loop_alive(std::uint64_t loop) const { return running_.load() && loop_.load() == loop; }

void CalendarSyncState::release_loop(std::uint64_t loop) {
  if (loop_.load() == loop) running_.store(false);
}

void calendar_sync_set_credentials(CalendarSyncState& state, std::string_view client_id,
                                   std::string_view client_secret) {
  state.set_client_id(std::string(client_id));
  state.set_client_secret(std::string(client_secret));
}

void google_calendar_set_client_credentials(CalendarSyncState& state, std::string_view client_id,
                                            std::string_view client_secret) {
  calendar_sync_set_credentials(state, client_id, client_secret);
}

}  // namespace quelby::calendar
