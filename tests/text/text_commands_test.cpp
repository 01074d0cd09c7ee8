// list_installed_apps through the dispatcher on a running shell, the listing
// coming from desktop entries through the PowerShell stand-in.
#include "text/text_commands.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>

#include "commands/dispatch.h"
#include "support/recording_shell.h"
#include "support/test_support.h"
#include "text/text_state.h"

namespace quelby::text {
namespace {

class TextCommandsTest : public test::RecordingShell {
protected:
  void SetUp() override {
    AppDiscoveryOptions apps;
    apps.run = [dir = data.path()](const std::vector<std::string>& args, std::chrono::milliseconds timeout) {
      return host::run_powershell(args, timeout, {dir});
    };
    auto text = std::make_shared<TextState>(std::move(apps));
    commands::ArmRegistry arms;
    register_text_commands(arms);
    dispatcher = commands::Dispatcher::create(std::move(arms));
    start([&](host::ShellBuilder& b) {
      b.manage(text);
      b.invoke_handler(dispatcher->handler());
    });
  }

  void desktop(const std::string& rel, const std::string& body) {
    std::filesystem::create_directories((data.path() / "applications" / rel).parent_path());
    test::write_file(data.path() / "applications" / rel, body);
  }
  core::Result<std::string> invoke(std::string_view args) { return h().invoke("list_installed_apps", std::string(args), "main"); }

  test::TempDir data;
  std::shared_ptr<commands::Dispatcher> dispatcher;
};

TEST_F(TextCommandsTest, ListsVisibleApplicationsAndKeepsTheListUntilARefresh) {
  desktop("editor.desktop", "[Desktop Entry]\nType=Application\nName=Editor\nExec=editor %F\n");
  desktop("org/example/calc.desktop", "[Desktop Entry]\nName=Calculator\nType=Application\n");
  desktop("hidden.desktop", "[Desktop Entry]\nType=Application\nName=Hidden\nHidden=true\n");
  desktop("link.desktop", "[Desktop Entry]\nType=Link\nName=Web\nURL=https://example.com\n");
  desktop("broken.desktop", "not an entry\n");
  desktop("quoted.desktop", "[Desktop Entry]\nName=Say \"hi\"\\sthere\nType=Application\n");
  const std::string expected =
      R"([{"name":"Calculator","command":"shell:AppsFolder\\org-example-calc.desktop"},)"
      R"({"name":"Editor","command":"shell:AppsFolder\\editor.desktop"},)"
      R"({"name":"Say \"hi\" there","command":"shell:AppsFolder\\quoted.desktop"}])";
  EXPECT_EQ(invoke(R"({"refresh":false})").value(), expected);

  desktop("new.desktop", "[Desktop Entry]\nType=Application\nName=Newcomer\n");
  EXPECT_EQ(invoke(R"({"refresh":false})").value(), expected);
  auto fresh = nlohmann::json::parse(invoke(R"({"refresh":true})").value());
  ASSERT_EQ(fresh.size(), 4u);
  EXPECT_EQ(fresh[2]["name"], "Newcomer");
}

TEST_F(TextCommandsTest, NeedsRefreshAndMayAnswerEmpty) {
  auto missing = invoke("{}");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message,
            "invalid args `refresh` for command `list_installed_apps`: command list_installed_apps missing required "
            "key refresh");
  EXPECT_FALSE(invoke(R"({"refresh":"yes"})").has_value());
  EXPECT_EQ(invoke(R"({"refresh":true})").value(), "[]");
}

}  // namespace
}  // namespace quelby::text
