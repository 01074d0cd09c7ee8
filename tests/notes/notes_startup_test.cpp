#include "notes/notes_startup.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <stop_token>
#include <thread>

#include "host/shell.h"

namespace quelby::notes {
namespace {

TEST(NotesAutoSync, AsksForTheHandleUntilStopped) {
  std::atomic<int> asked{0};
  std::stop_source source;
  std::jthread loop([&](std::stop_token) {
    notes_auto_sync_loop([&]() -> std::optional<host::AppHandle> {
      if (++asked == 2) source.request_stop();
      return std::nullopt;
    }, source.get_token());
  });
  loop.join();
  EXPECT_EQ(asked.load(), 2);
}

}  // namespace
}  // namespace quelby::notes
