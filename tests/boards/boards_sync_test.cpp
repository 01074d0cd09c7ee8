#include "boards/boards_sync.h"

#include <gtest/gtest.h>

#include "host/shell.h"
#include "support/log_capture.h"

namespace quelby::boards {
namespace {

// Without a boards store a pass has nothing to send: it must count as done
// (a failure would put the sync thread into its retry back-off) and must not
// log above debug on every wake.
TEST(BoardsSync, APassWithoutAStoreSucceedsQuietly) {
  host::ShellBuilder builder;
  auto app = builder.build();
  ASSERT_TRUE(app.has_value()) << app.error().message;
  test::LogCapture logs(core::log::LevelFilter::Info);
  logs.clear();  // lines other tests of this binary logged before the capture
  auto pass = boards_sync_pass(app->handle());
  EXPECT_TRUE(pass.has_value()) << pass.error().message;
  EXPECT_EQ(logs.count("boards"), 0u) << logs.text();
}

}  // namespace
}  // namespace quelby::boards
