#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "host/win32.h"
#include "input/app_classifier.h"
#include "settings/settings_lists.h"

namespace quelby::input {
namespace {

namespace w = host::win32;

TEST(AppCategory, TheFirstMatchingEntryDecides) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"Zoom.exe", "meeting-app"},       {"ms-teams", "meeting-app"},      {"Microsoft Teams", "meeting-app"},
      {"cmd", "terminal"},               {"mycmdtool", "terminal"},        {"Code", "code-editor"},
      {"Code - Insiders", "code-editor"}, {"notepad++", "code-editor"},    {"Notepad", "document-editor"},
      {"Thunderbird", "email-client"},   {"gmail", "email-client"},        {"firefox", "browser"},
      {"WhatsApp", "chat-app"},          {"WINWORD", "document-editor"},   {"Spotify", "other"},
      {"", "other"},                     {"teams in chrome", "meeting-app"}, {"İNTELLİJ IDEA", "code-editor"},
  };
  for (const auto& [name, category] : cases) EXPECT_EQ(app_category(name), category) << name;
  EXPECT_EQ(app_category(std::string("\xff\xfezoom", 6)), "meeting-app");
}

TEST(AppCategory, SelfIdentities) {
  for (const char* self : {"Quelby", "QUELBY overlay", "com.quelby.app"}) EXPECT_TRUE(is_self_app_identity(self)) << self;
  EXPECT_FALSE(is_self_app_identity("explorer"));
}

class FocusedAppTest : public ::testing::Test {
protected:
  std::shared_ptr<w::Desktop> desktop = std::make_shared<w::Desktop>();
  AppContext context{desktop};
};

TEST_F(FocusedAppTest, TheExecutableDecidesBeforeTheDescription) {
  struct Case {
    std::string image;
    std::string description;
    std::string name;
    std::string category;
  };
  const std::vector<Case> cases{
      {"C:\\Program Files (x86)\\Microsoft\\Edge\\Application\\msedge.exe", "Microsoft Edge", "Microsoft Edge", "browser"},
      {"C:\\Program Files\\Microsoft Office\\root\\Office16\\WINWORD.EXE", "Microsoft Word", "Microsoft Word",
       "document-editor"},
      {"C:\\Users\\u\\AppData\\Local\\Microsoft\\Teams\\current\\Teams.exe", "Microsoft Teams", "Microsoft Teams",
       "meeting-app"},
      {"C:\\Tools\\x.exe", "Windows Terminal Preview", "Windows Terminal Preview", "other"},
      {"C:\\Tools\\wt-helper.exe", "PowerShell 7", "PowerShell 7", "terminal"},
      {"C:\\Apps\\Obsidian.exe", "", "Obsidian", "document-editor"},
  };
  for (const auto& c : cases) {
    desktop->open_app(w::AppSpec{.image_path = c.image, .file_description = c.description});
    auto identity = context.focused_app_identity();
    ASSERT_TRUE(identity.has_value()) << c.image;
    EXPECT_EQ(identity->name, c.name);
    EXPECT_EQ(context.focused_app_name(), std::optional<std::string>(c.name));
    EXPECT_EQ(context.app_category_of_identity(*identity), c.category) << c.image;
    EXPECT_FALSE(context.is_self(*identity));
  }
  // The description alone would miss the browser.
  EXPECT_EQ(context.app_category("Microsoft Edge"), "other");
  EXPECT_EQ(desktop->open_handles(), 0u);
}

TEST_F(FocusedAppTest, NoWindowOrAnUnreadableProcessGivesNone) {
  EXPECT_EQ(context.focused_app_name(), std::nullopt);
  const w::HWND hwnd = desktop->open_app(w::AppSpec{.image_path = "C:\\Windows\\System32\\csrss.exe"});
  std::uint32_t pid = 0;
  desktop->GetWindowThreadProcessId(hwnd, &pid);
  desktop->update_process(pid, [](w::ProcessSpec& p) { p.open_refused = true; });
  EXPECT_EQ(context.focused_app_identity(), std::nullopt);
}

TEST_F(FocusedAppTest, TheProgramsOwnWindowIsNeverTheTarget) {
  const w::HWND overlay = desktop->create_window(w::WindowSpec{desktop->GetCurrentProcessId(), "QuelbyOverlay", "overlay"});
  desktop->focus(overlay);
  auto identity = context.focused_app_identity();
  ASSERT_TRUE(identity.has_value());
  EXPECT_TRUE(context.is_self(*identity));
  // Even when its description says nothing of the name.
  const std::uint32_t own = desktop->GetCurrentProcessId();
  EXPECT_TRUE(context.is_self(AppIdentity{"Speech helper", "helper", own}));
  EXPECT_TRUE(context.is_self(AppIdentity{"Helper", "quelby", 1}));
}

TEST_F(FocusedAppTest, ProfilesAndMeetingApps) {
  const std::vector<settings::AppProfile> profiles{{"slack", "casual", ""}, {"CODE", "technical", ""}, {"", "smart", ""}};
  EXPECT_EQ(context.app_profile_mode_for("Visual Studio Code", profiles), std::optional<std::string>("technical"));
  EXPECT_EQ(context.app_profile_mode_for("Slack", profiles), std::optional<std::string>("casual"));
  EXPECT_EQ(context.app_profile_mode_for("Spotify", profiles), std::optional<std::string>("smart"));
  EXPECT_EQ(context.app_profile_mode_for("Spotify", {}), std::nullopt);
  EXPECT_TRUE(context.is_meeting_app("Microsoft Teams"));
  EXPECT_FALSE(context.is_meeting_app("notes"));
}

}  // namespace
}  // namespace quelby::input
