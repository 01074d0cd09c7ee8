// The scratch pad's window on the shell stand-in: built once on its own
// thread, restored when it exists, closed for real, rebuilt after a failure.
#include "notes/jobs/scratchpad_window.h"

#include "notes/notes_state.h"
#include "support/log_capture.h"
#include "support/recording_shell.h"
#include "support/test_support.h"

namespace quelby::notes {
namespace {

// Drives the show and close calls against a recorded shell and looks the window up by its label.
// Building and closing finish some time after the call returns, so tests poll for them, whereas
// restoring an existing window is checked straight away.
class ScratchpadWindow : public test::RecordingShell {
protected:
  void SetUp() override {
    start([&](host::ShellBuilder& b) { b.manage(notes); });
  }
  std::optional<host::Window> pad() { return h().window(kScratchpadWindowLabel); }
  bool built() {
    return test::eventually([&] { return pad().has_value(); });
  }
  // Counts by label because a lookup returns at most one window and would hide a duplicate.
  std::size_t pads() {
    std::size_t n = 0;
    for (const auto& w : h().windows()) n += w.label() == kScratchpadWindowLabel;
    return n;
  }
  std::shared_ptr<NotesState> notes = std::make_shared<NotesState>();
};

TEST_F(ScratchpadWindow, TheFirstShowBuildsTheWindowAsConfigured) {
  scratchpad_show_window(h());
  ASSERT_TRUE(built());
  const auto w = *pad();
  EXPECT_EQ(*w.size(), (host::Size{360, 440}));
  EXPECT_EQ(w.config().title, "Scratchpad");
  EXPECT_EQ(w.config().url, "index.html");
  EXPECT_FALSE(w.config().decorations);
  EXPECT_TRUE(*w.is_always_on_top());
  EXPECT_TRUE(*w.is_visible());
}

TEST_F(ScratchpadWindow, AMinimisedWindowIsRestoredNotDoubled) {
  scratchpad_show_window(h());
  ASSERT_TRUE(built());
  ASSERT_TRUE(pad()->minimize());
  ASSERT_TRUE(pad()->hide());
  scratchpad_show_window(h());
  // No polling here: the existing window is restored within the show call itself.
  EXPECT_FALSE(*pad()->is_minimized());
  EXPECT_TRUE(*pad()->is_visible());
  EXPECT_TRUE(*pad()->is_focused());
  EXPECT_EQ(pads(), 1u);
}

TEST_F(ScratchpadWindow, CloseDestroysAndTheNextShowBuildsAFreshOne) {
  scratchpad_close_window(h());  // none yet: nothing happens
  scratchpad_show_window(h());
  ASSERT_TRUE(built());
  // The odd size marks the old window. Were it merely hidden and shown again, 500 by 600 would
  // remain; 360 by 440 at the end means a new one was built.
  ASSERT_TRUE(pad()->set_size({500, 600}));
  scratchpad_close_window(h());
  // The old window has to be gone first, or the next show could find it and restore it instead of
  // building.
  ASSERT_TRUE(test::eventually([&] { return !pad(); }));
  scratchpad_show_window(h());
  ASSERT_TRUE(built());
  EXPECT_EQ(*pad()->size(), (host::Size{360, 440}));
}

TEST_F(ScratchpadWindow, ABuildFailureIsOneErrorLineAndALaterShowTriesAgain) {
  test::LogCapture log;
  h().inject_failure(host::Facility::WindowRequests, core::Error(core::ErrorKind::Unavailable, "no web view"));
  scratchpad_show_window(h());
  ASSERT_TRUE(log.wait_count("[scratchpad] window build failed: no web view", 1));
  EXPECT_FALSE(pad());
  // Clearing the injected failure lets the second build through; the failed first one must not
  // block it.
  h().inject_failure(host::Facility::WindowRequests, std::nullopt);
  scratchpad_show_window(h());
  EXPECT_TRUE(built());
  EXPECT_EQ(log.count("window build failed"), 1u);
}

}  // namespace
}  // namespace quelby::notes
