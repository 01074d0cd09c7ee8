/*
 * Checks that a fresh state polls every 120 seconds and that setting credentials overwrites both
 * halves.
 */
#include "calendar/calendar_sync_state.h"

#include <gtest/gtest.h>

#include <chrono>

namespace quelby::calendar {
namespace {

TEST(CalendarSyncState, CredentialsReplaceBoth) {
  CalendarSyncState state;
  EXPECT_EQ(state.sync_interval(), std::chrono::seconds(120));
  google_calendar_set_client_credentials(state, "id-1", "secret-1");
  // The empty secret must replace secret-1, or it would stay paired with id-2.
  google_calendar_set_client_credentials(state, "id-2", "");
  EXPECT_EQ(state.client_id(), "id-2");
  EXPECT_EQ(state.client_secret(), "");
}

}  // namespace
}  // namespace quelby::calendar
