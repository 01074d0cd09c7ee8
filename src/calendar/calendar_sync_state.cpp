#include "calendar/calendar_sync_state.h"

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
  sync_interval_ = interval;
}

void CalendarSyncState::set_token_invalid_callback(std::optional<TokenInvalidCallback> callback) {
  std::lock_guard lock(callback_mutex_);
  token_invalid_ = std::move(callback);
}

std::optional<CalendarSyncState::TokenInvalidCallback> CalendarSyncState::token_invalid_callback() const {
  std::lock_guard lock(callback_mutex_);
  return token_invalid_;
}

void google_calendar_set_client_credentials(CalendarSyncState& state, std::string_view client_id,
                                            std::string_view client_secret) {
  state.set_client_id(std::string(client_id));
  state.set_client_secret(std::string(client_secret));
}

}  // namespace quelby::calendar
