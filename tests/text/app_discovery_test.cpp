// The Start-menu listing: its parsing, its cache and its failures, and the
// whole road through the PowerShell stand-in and the desktop entries.
#include "text/app_discovery.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "core/base64.h"
#include "core/text.h"
#include "support/log_capture.h"
#include "support/test_support.h"

namespace quelby::text {
namespace {

using Entries = std::vector<settings::VoiceLaunchEntry>;

TEST(AppDiscoveryParse, ReadsNameTabIdLines) {
  // A line is split at its first tab, so a later tab belongs to the id, and a line lacking a name
  // or an id is skipped. Names are trimmed and sorted without regard to case. When two names
  // differ only in case the first one stays: of "word" and "Word", w1 is kept. An ill-formed byte
  // becomes a replacement character and the entry survives.
  const std::vector<std::pair<std::string, Entries>> cases = {
      {"Editor\tEditor.Id!App\r\n", {{"Editor", "shell:AppsFolder\\Editor.Id!App"}}},
      {"  Notepad  \tNote.App\r", {{"Notepad", "shell:AppsFolder\\Note.App"}}},
      {"\tNoName\nNoId\t\nno tab at all\n", {}},
      {"Two\tTabs\tHere\n", {{"Two", "shell:AppsFolder\\Tabs\tHere"}}},
      {"zoom\tz\nword\tw1\nWord\tw2\n", {{"word", "shell:AppsFolder\\w1"}, {"zoom", "shell:AppsFolder\\z"}}},
      {"Édition\te\nalpha\ta\n", {{"alpha", "shell:AppsFolder\\a"}, {"Édition", "shell:AppsFolder\\e"}}},
      {"Bad\xff name\tb\n", {{"Bad\xef\xbf\xbd name", "shell:AppsFolder\\b"}}},
      {"", {}},
  };
  for (const auto& [output, expected] : cases) EXPECT_EQ(app_discovery_parse(output), expected) << output;
}

TEST(AppDiscoveryScript, IsGetStartAppsInUtf8AsBase64OfUtf16) {
  const auto args = app_discovery_arguments();
  ASSERT_EQ(args.size(), 6u);
  // The fixed arguments are compared word for word. The last one is decoded below, because
  // PowerShell expects an encoded command as Base64 over UTF-16LE text.
  EXPECT_EQ(std::vector<std::string>(args.begin(), args.end() - 1),
            (std::vector<std::string>{"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-EncodedCommand"}));
  EXPECT_EQ(core::text::from_utf16le(core::base64_decode(args.back()).value()), app_discovery_script());
  // The script's `t is PowerShell's tab, the separator the parser splits on, so the two must
  // change together.
  EXPECT_TRUE(app_discovery_script().ends_with(R"ps(Get-StartApps | ForEach-Object { "$($_.Name)`t$($_.AppID)" })ps"));
}

TEST(AppDiscovery, CachesTheLastListUntilARefresh) {
  std::atomic<int> runs = 0;
  std::string output = "Editor\te\n";
  AppDiscoveryOptions options;
  // The runner captures output by reference, so a changed text shows up in the list only if the
  // runner is really called again.
  options.run = [&](const std::vector<std::string>&, std::chrono::milliseconds) -> core::Result<host::PowerShellRun> {
    ++runs;
    return host::PowerShellRun{0, output, ""};
  };
  AppDiscovery apps(options);
  const Entries first = {{"Editor", "shell:AppsFolder\\e"}};
  EXPECT_EQ(apps.list_start_apps(false), first);
  output = "Editor\te\nTerminal\tt\n";
  EXPECT_EQ(apps.list_start_apps(false), first);
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(apps.list_start_apps(true).size(), 2u);
  EXPECT_EQ(apps.list_start_apps(false).size(), 2u);
  // Four calls, two runs: the first call and the refresh. The last call is answered from the list
  // the refresh left.
  EXPECT_EQ(runs, 2);
}

TEST(AppDiscovery, AFailedRunKeepsAnEmptyListUntilARefreshSucceeds) {
  test::LogCapture log;
  int exit_code = 1;
  bool startable = true;
  AppDiscoveryOptions options;
  options.run = [&](const std::vector<std::string>&, std::chrono::milliseconds) -> core::Result<host::PowerShellRun> {
    if (!startable) return core::fail(core::ErrorKind::NotFound, "powershell not found");
    // The output holds a valid line even when the exit code is 1, so the empty list below shows
    // that a failed run's output is thrown away.
    return host::PowerShellRun{exit_code, "Editor\te\n", "Get-StartApps: access denied\xff"};
  };
  AppDiscovery apps(options);
  EXPECT_TRUE(apps.list_start_apps(false).empty());
  EXPECT_EQ(log.count("[app-discovery] Get-StartApps failed (exit code: 1): Get-StartApps: access denied\xef\xbf\xbd"), 1u);
  exit_code = 0;
  EXPECT_TRUE(apps.list_start_apps(false).empty());  // the failure's empty list is kept
  EXPECT_EQ(apps.list_start_apps(true).size(), 1u);
  startable = false;
  // A refresh that cannot start PowerShell replaces the one-entry list with an empty one; the
  // older list is not kept.
  EXPECT_TRUE(apps.list_start_apps(true).empty());
  EXPECT_EQ(log.count("[app-discovery] failed to run PowerShell: powershell not found"), 1u);
}

TEST(AppDiscovery, ListsDesktopEntriesThroughThePowerShellStandIn) {
  test::TempDir data;
  auto entry = [&](const std::string& file, const std::string& name) {
    std::filesystem::create_directories(data / "applications");
    test::write_file(data / "applications" / file, "[Desktop Entry]\nType=Application\nName=" + name + "\n");
  };
  entry("org.example.Editeur.desktop", "Éditeur");
  entry("calc.desktop", "Calculator");
  // Differs from the entry before only in case, so the two count as one and calc.desktop is the
  // one listed.
  entry("calc2.desktop", "calculator");
  AppDiscoveryOptions options;
  options.run = [&](const std::vector<std::string>& args, std::chrono::milliseconds timeout) {
    // The temporary folder is passed as the place to look, so applications installed on the
    // machine do not show up in the result.
    return host::run_powershell(args, timeout, {data.path()});
  };
  AppDiscovery apps(options);
  const Entries expected = {{"Calculator", "shell:AppsFolder\\calc.desktop"},
                            {"Éditeur", "shell:AppsFolder\\org.example.Editeur.desktop"}};
  EXPECT_EQ(apps.list_start_apps(true), expected);
}

}  // namespace
}  // namespace quelby::text
