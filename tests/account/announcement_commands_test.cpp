#include "account/announcement_commands.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "commands/dispatch.h"
#include "support/recording_shell.h"

namespace quelby::account {
namespace {

using nlohmann::json;

struct ShownAdvisory {
  AnnouncementAdvisory advisory;
  std::chrono::milliseconds reset_after;
};

class AnnouncementCommandTest : public test::RecordingShell {
protected:
  void SetUp() override {
    commands::ArmRegistry arms;
    register_announcement_commands(arms);
    dispatcher_ = commands::Dispatcher::create(std::move(arms));
    auto overlay = std::make_shared<AnnouncementOverlay>();
    overlay->show = [this](const host::AppHandle&, const AnnouncementAdvisory& a, std::chrono::milliseconds r) {
      std::lock_guard lock(mu_);
      shown_.push_back({a, r});
    };
    start([&](host::ShellBuilder& b) { b.manage(overlay).invoke_handler(dispatcher_->handler()); });
  }
  std::mutex mu_;
  std::vector<ShownAdvisory> shown_;
  std::shared_ptr<commands::Dispatcher> dispatcher_;
};

TEST(AnnouncementAction, NeedsBothTextsNonBlankAndTrimsThem) {
  using A = std::optional<std::string>;
  EXPECT_EQ(announcement_action(A(" open-url "), A("  Read more ")), (AnnouncementAction{"open-url", "Read more"}));
  EXPECT_EQ(announcement_action(A("open-url"), std::nullopt), std::nullopt);
  EXPECT_EQ(announcement_action(A("open-url"), A(" \t")), std::nullopt);
  EXPECT_EQ(announcement_action(std::nullopt, A("Read more")), std::nullopt);
  EXPECT_EQ(announcement_action(A(""), A("Read more")), std::nullopt);
}

TEST_F(AnnouncementCommandTest, HandsTheTextsAsReceivedToTheOverlayForEightSeconds) {
  auto r = h().invoke("show_announcement_advisory",
                      json{{"title", " New "}, {"body", "Body\n"}, {"actionKind", "open-url"}}.dump(), "main");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, "null");
  r = h().invoke("show_announcement_advisory",
                 json{{"title", "T"}, {"body", "B"}, {"actionKind", "open-url"}, {"actionLabel", " Go "}}.dump(), "main");
  ASSERT_TRUE(r);
  std::lock_guard lock(mu_);
  ASSERT_EQ(shown_.size(), 2u);
  EXPECT_EQ(shown_[0].advisory.title, " New ");
  EXPECT_EQ(shown_[0].advisory.body, "Body\n");
  EXPECT_EQ(shown_[0].advisory.action, std::nullopt);
  EXPECT_EQ(shown_[0].reset_after, std::chrono::milliseconds(8000));
  EXPECT_EQ(shown_[1].advisory.action, (AnnouncementAction{"open-url", "Go"}));
}

TEST_F(AnnouncementCommandTest, MissingTitleFailsBeforeTheOverlayHearsOfIt) {
  auto r = h().invoke("show_announcement_advisory", json{{"body", "B"}}.dump(), "main");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("invalid args `title` for command `show_announcement_advisory`: "));
  std::lock_guard lock(mu_);
  EXPECT_TRUE(shown_.empty());
}

}  // namespace
}  // namespace quelby::account
