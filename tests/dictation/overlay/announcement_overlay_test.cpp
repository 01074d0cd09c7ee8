#include "dictation/overlay/announcement_overlay.h"

#include <gtest/gtest.h>

#include "commands/dispatch.h"
#include "dictation/overlay/overlay_fixture.h"

namespace quelby::dictation {
namespace {

using overlay_fixture::OverlayFixture;
using std::chrono::milliseconds;
using namespace std::chrono_literals;

class AnnouncementOverlayTest : public OverlayFixture {
protected:
  // The command as the front end calls it, with the overlay start-up connects.
  void start_with_command(bool show_overlay_on) {
    commands::ArmRegistry arms;
    account::register_announcement_commands(arms);
    dispatcher_ = commands::Dispatcher::create(std::move(arms));
    settings->value.show_overlay = show_overlay_on;
    input->desktop = desktop;
    dictation->overlay_timers->sleep = [clock = clock](milliseconds d, std::stop_token stop) {
      clock->sleep_for(d);
      return !clock->is_shut_down() && !stop.stop_requested();
    };
    start([&](host::ShellBuilder& b) {
      b.manage(settings).manage(input).manage(dictation).manage(audio);
      b.manage(std::make_shared<account::AnnouncementOverlay>(announcement_overlay()));
      b.invoke_handler(dispatcher_->handler());
      b.window(overlay_config());
    });
  }
  std::shared_ptr<commands::Dispatcher> dispatcher_;
};

TEST_F(AnnouncementOverlayTest, ShowsTheAnnouncementForEightSecondsThenIdle) {
  start_with_command(true);
  auto r = h().invoke("show_announcement_advisory",
                      R"({"title":"New: boards","body":"Plan your week","actionLabel":" Open ","actionKind":"open-url"})",
                      "main");
  ASSERT_TRUE(r) << r.error().message;
  auto states = overlay_states();
  ASSERT_EQ(states.size(), 1u);
  EXPECT_EQ(states[0]["kind"], "error");
  EXPECT_EQ(states[0]["mode"], "idle");
  EXPECT_EQ(states[0]["mode_label"], "");
  EXPECT_EQ(states[0]["label"], "New: boards");
  EXPECT_EQ(states[0]["detail"], "Plan your week");
  EXPECT_EQ(states[0]["action"], (Json{{"kind", "open-url"}, {"label", "Open"}}));
  EXPECT_TRUE(overlay_visible());
  advance(7999ms);
  EXPECT_EQ(overlay_states().size(), 1u);
  advance(1ms);
  ASSERT_EQ(overlay_states().size(), 2u);
  EXPECT_EQ(overlay_states()[1]["kind"], "idle");
}

TEST_F(AnnouncementOverlayTest, WithTheOverlaySwitchedOffTheStateIsSetButTheWindowStaysDown) {
  start_with_command(false);
  auto r = h().invoke("show_announcement_advisory", R"({"title":"T","body":"B","actionKind":"open-url"})", "main");
  ASSERT_TRUE(r) << r.error().message;
  auto states = overlay_states();
  ASSERT_EQ(states.size(), 1u);
  EXPECT_FALSE(states[0].contains("action") && !states[0]["action"].is_null());
  EXPECT_FALSE(overlay_visible());
  advance(8000ms);
  EXPECT_FALSE(overlay_visible());
}

}  // namespace
}  // namespace quelby::dictation
