// The stand-in for starting programs the Windows way reads command lines as
// the command interpreter and explorer do, so it catches quoting mistakes.
#include "host/programs.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/base64.h"
#include "core/text.h"
#include "host/apps.h"
#include "support/test_support.h"

namespace quelby::host {
namespace {

ProgramStarterOptions with_path_variable() {
  ProgramStarterOptions options;
  options.env = [](std::string_view name) -> std::optional<std::string> {
    if (core::text::ascii_iequals(name, "PATH")) return std::string("C:\\Windows");
    return std::nullopt;
  };
  return options;
}

TEST(ProgramStarter, ReadsInterpreterSyntaxAsCmdDoes) {
  struct Case {
    std::string line;
    std::vector<std::string> commands;
    std::vector<std::string> opened;
  };
  const std::vector<Case> cases = {
      {R"(cmd /C start "" "https://a.b/?x=1&y=2")", {"start"}, {"https://a.b/?x=1&y=2"}},
      {R"(cmd /C start "" https://a.b/?x=1&calc)", {"start", "calc"}, {"https://a.b/?x=1"}},
      {R"(cmd /C start "" https://a.b/?x=1^&y=2)", {"start"}, {"https://a.b/?x=1&y=2"}},
      {R"(cmd /C start "" "https://a.b/%PATH%")", {"start"}, {R"(https://a.b/C:\Windows)"}},
      {R"(cmd /C start "" ^"https://a.b/^%PATH^%^")", {"start"}, {"https://a.b/%PATH%"}},
      {R"(cmd /C start "" https://a.b/%NOT_SET%)", {"start"}, {"https://a.b/%NOT_SET%"}},
      {R"(cmd /C start "" https://a.b/ | more)", {"start", "more"}, {"https://a.b/"}},
      {R"(cmd /C start "" https://a.b/ > out.txt)", {"start", ">", "out.txt"}, {"https://a.b/"}},
      {R"(cmd /C start /B "" /bin/sh)", {"start"}, {"/bin/sh"}},
  };
  for (const auto& c : cases) {
    ProgramStarter starter(with_path_variable());
    ASSERT_TRUE(starter.start("cmd", c.line, false).has_value());
    const auto runs = starter.runs();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].commands, c.commands) << c.line;
    EXPECT_EQ(runs[0].opened, c.opened) << c.line;
  }
}

TEST(ProgramStarter, ExitCodesSayWhetherAnythingOpened) {
  ProgramStarter starter;
  const std::vector<std::pair<std::string, int>> cases = {
      {R"(cmd /C start "" "https://a.b/")", 0},
      {R"(cmd /C start "" "spotify:search:x")", 0},
      {R"(cmd /C start "" "no-such-file")", 1},
      {R"(cmd /C start /B "" no-such-program-here)", 1},
      {R"(cmd /C start /B "" /bin/sh)", 0},
      {R"(cmd /C start "")", 1},
      {R"(cmd start "" "https://a.b/")", 1},
  };
  for (const auto& [line, code] : cases) EXPECT_EQ(starter.start("cmd", line, true).value(), code) << line;
  EXPECT_EQ(starter.start("cmd", R"(cmd /C start "" "no-such-file")", false).value(), 0);  // not waited for
  auto missing = starter.start("wscript", "wscript x.js", true);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message, "The system cannot find the file specified.");
}

TEST(ProgramStarter, ExplorerOpensInstalledApplicationsByTheirId) {
  test::TempDir data;
  std::filesystem::create_directories(data / "applications");
  test::write_file(data / "applications" / "editor.desktop", "[Desktop Entry]\nType=Application\nName=Editor\n");
  ProgramStarterOptions options;
  options.app_data_dirs = std::vector<std::filesystem::path>{data.path()};
  ProgramStarter starter(options);
  EXPECT_EQ(starter.start("explorer.exe", R"(explorer.exe shell:AppsFolder\editor.desktop)", true).value(), 0);
  EXPECT_EQ(starter.start("explorer.exe", R"(explorer.exe "shell:AppsFolder\My App.desktop")", true).value(), 1);
  const auto runs = starter.runs();
  EXPECT_EQ(runs[0].opened, std::vector<std::string>{"shell:AppsFolder\\editor.desktop"});
  EXPECT_EQ(runs[1].opened, std::vector<std::string>{"shell:AppsFolder\\My App.desktop"});
}

TEST(WindowsCommandLine, QuotingSurvivesSplitting) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain", "plain"},
      {"", "\"\""},
      {"two words", "\"two words\""},
      {"tab\there", "\"tab\there\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"C:\\Program Files\\App\\", "\"C:\\Program Files\\App\\\\\""},
      {"a\\\\b", "a\\\\b"},
      {"q\"", "q\\\""},
  };
  for (const auto& [arg, quoted] : cases) {
    EXPECT_EQ(quote_windows_argument(arg), quoted) << arg;
    EXPECT_EQ(split_windows_command_line("prog " + quote_windows_argument(arg) + " next"),
              (std::vector<std::string>{"prog", arg, "next"}))
        << arg;
  }
  EXPECT_EQ(split_windows_command_line(R"(a "b ""c"" d" e\\"f")"),
            (std::vector<std::string>{"a", "b \"c\" d", "e\\f"}));
}

std::string encoded(std::string_view script) { return core::base64_encode(core::text::to_utf16le(script)); }

TEST(PowerShellStandIn, AnswersGetStartAppsFromDesktopEntries) {
  test::TempDir data;
  std::filesystem::create_directories(data / "applications");
  test::write_file(data / "applications" / "editeur.desktop", "[Desktop Entry]\nType=Application\nName=Éditeur\n");
  const std::vector<std::filesystem::path> dirs{data.path()};
  const std::string list = R"ps(Get-StartApps | ForEach-Object { "$($_.Name)`t$($_.AppID)" })ps";
  auto run = [&](const std::string& script) {
    return run_powershell({"-NoProfile", "-EncodedCommand", encoded(script)}, std::chrono::seconds(5), dirs).value();
  };
  EXPECT_EQ(run(list).out, "?diteur\tediteur.desktop\r\n");  // the console code page
  auto utf8 = run("[Console]::OutputEncoding = [System.Text.Encoding]::UTF8; " + list);
  EXPECT_EQ(utf8.exit_code, 0);
  EXPECT_EQ(utf8.out, "Éditeur\tediteur.desktop\r\n");
  auto unknown = run("Remove-Item C:\\ -Recurse");
  EXPECT_EQ(unknown.exit_code, 1);
  EXPECT_NE(unknown.err.find("is not recognized"), std::string::npos);
  auto garbled = run_powershell({"-EncodedCommand", "not base64!"}, std::chrono::seconds(5), dirs).value();
  EXPECT_EQ(garbled.exit_code, 1);
}

}  // namespace
}  // namespace quelby::host
