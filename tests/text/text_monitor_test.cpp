#include "text/text_monitor.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "fake_text_monitor.h"
#include "support/test_support.h"

namespace quelby::text {
namespace {

namespace fs = std::filesystem;
using Kind = MonitorLine::Kind;
using namespace std::string_literals;

// ---- the line protocol ----

struct LineCase {
  std::string line;
  MonitorLine want;
};

TEST(MonitorLineParse, EveryLineForm) {
  const LineCase cases[] = {
      {"INITIAL_VALUE:hello", {Kind::InitialValue, "hello"}},
      {"INITIAL_VALUE:", {Kind::InitialValue, ""}},
      {"INITIAL_VALUE:  two  spaces ", {Kind::InitialValue, "  two  spaces "}},  // nothing trimmed
      {"INITIAL_VALUE:a:b", {Kind::InitialValue, "a:b"}},
      {"INITIAL_VALUE:Grüße", {Kind::InitialValue, "Grüße"}},
      {"CHANGED:new text", {Kind::Changed, "new text"}},
      {"CHANGED:", {Kind::Changed, ""}},
      {"NO_ELEMENT", {Kind::NoElement, ""}},
      {"NO_VALUE", {Kind::NoValue, ""}},
      {"NO_VALUE ", {Kind::Other, ""}},
      {" NO_VALUE", {Kind::Other, ""}},
      {"no_value", {Kind::Other, ""}},
      {"NO_ELEMENTS", {Kind::Other, ""}},
      {"INITIAL_VALUE", {Kind::Other, ""}},
      {"initial_value:x", {Kind::Other, ""}},
      {"CHANGED", {Kind::Other, ""}},
      {"", {Kind::Other, ""}},
      {"hello", {Kind::Other, ""}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_monitor_line(c.line), c.want) << c.line;
}

TEST(MonitorLineParse, LineEndsAreRemovedOnlyAtTheEnd) {
  const LineCase cases[] = {
      {"NO_VALUE\r\n", {Kind::NoValue, ""}},
      {"NO_VALUE\n", {Kind::NoValue, ""}},
      {"NO_VALUE\r", {Kind::NoValue, ""}},
      {"NO_VALUE\r\n\r\n", {Kind::NoValue, ""}},
      {"NO_VALUE\n\r", {Kind::NoValue, ""}},
      {"\r\n", {Kind::Other, ""}},
      {"INITIAL_VALUE:a\rb\r\n", {Kind::InitialValue, "a\rb"}},
      {"CHANGED:line\tend \r\n", {Kind::Changed, "line\tend "}},
      {"CHANGED:\r", {Kind::Changed, ""}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_monitor_line(c.line), c.want) << c.line;
}

TEST(MonitorLineParse, Base64PayloadsAreStrictAndMustBeUtf8) {
  const LineCase cases[] = {
      {"INITIAL_VALUE_B64:aGk=", {Kind::InitialValue, "hi"}},
      {"INITIAL_VALUE_B64:aGk", {Kind::Other, ""}},     // padding missing
      {"INITIAL_VALUE_B64:aGl=", {Kind::Other, ""}},    // leftover bits set
      {"INITIAL_VALUE_B64:aGk==", {Kind::Other, ""}},
      {"INITIAL_VALUE_B64:", {Kind::InitialValue, ""}},
      {"INITIAL_VALUE_B64:  aGk=\t", {Kind::InitialValue, "hi"}},  // white space around is trimmed
      {"INITIAL_VALUE_B64:aGk=\r\n", {Kind::InitialValue, "hi"}},
      {"INITIAL_VALUE_B64:aG k=", {Kind::Other, ""}},   // but not inside
      {"INITIAL_VALUE_B64:R3LDvMOfZQ==", {Kind::InitialValue, "Grüße"}},
      {"INITIAL_VALUE_B64:/w==", {Kind::Other, ""}},    // 0xFF is not UTF-8
      {"INITIAL_VALUE_B64:YQpi", {Kind::InitialValue, "a\nb"}},
      {"CHANGED_B64:aGk=", {Kind::Changed, "hi"}},
      {"CHANGED_B64:aGk", {Kind::Other, ""}},
      {"CHANGED_B64:wyg=", {Kind::Other, ""}},          // a truncated two-byte character
      {"CHANGED_B64:-_8=", {Kind::Other, ""}},          // the URL alphabet
      {"CHANGED_B64", {Kind::Other, ""}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_monitor_line(c.line), c.want) << c.line;
}

// ---- where the helper is looked for ----

class HelperLookup : public ::testing::Test {
protected:
  fs::path place(const fs::path& relative) {
    const fs::path p = root_.path() / relative;
    fs::create_directories(p.parent_path());
    test::write_file(p, "#!/bin/sh\n");
    return p;
  }
  fs::path at(const fs::path& relative) const { return root_.path() / relative; }

  test::TempDir root_;
};

TEST_F(HelperLookup, ASetOverrideIsTheOnlyCandidate) {
  const fs::path in_resources = place("res/resources/text-monitor/windows-text-monitor.exe");
  const fs::path own = place("elsewhere/monitor");
  TextMonitorSearch search{.override_path = own.string(), .resource_dir = at("res"), .executable_path = {}};
  EXPECT_EQ(find_binary_in(search), own);

  search.override_path = at("missing/monitor").string();
  EXPECT_EQ(find_binary_in(search), std::nullopt);
  search.override_path = "";
  EXPECT_EQ(find_binary_in(search), std::nullopt);

  search.override_path.reset();
  EXPECT_EQ(find_binary_in(search), in_resources);
}

TEST_F(HelperLookup, ResourceFolderFirstThenTheProgramsFolderInOrder) {
  const fs::path exe = at("app/bin/quelby");
  const fs::path candidates[] = {
      "app/bin/resources/text-monitor/windows-text-monitor.exe",
      "app/bin/../Resources/resources/text-monitor/windows-text-monitor.exe",
      "app/bin/windows-text-monitor.exe",
      "app/bin/resources/windows-text-monitor.exe",
      "app/bin/../Resources/windows-text-monitor.exe",
      "app/bin/../Resources/resources/windows-text-monitor.exe",
  };
  fs::create_directories(at("app/bin"));
  // Placed from the last to the first: each new one must win.
  for (auto it = std::rbegin(candidates); it != std::rend(candidates); ++it) {
    place(*it);
    TextMonitorSearch search{.override_path = {}, .resource_dir = at("res"), .executable_path = exe};
    EXPECT_EQ(find_binary_in(search), at(*it)) << *it;  // joined as written, ".." kept
  }
  const fs::path in_resources = place("res/resources/text-monitor/windows-text-monitor.exe");
  TextMonitorSearch search{.override_path = {}, .resource_dir = at("res"), .executable_path = exe};
  EXPECT_EQ(find_binary_in(search), in_resources);
}

TEST_F(HelperLookup, TheCurrentFolderIsNeverSearched) {
  place("cwd/resources/windows-text-monitor.exe");
  place("resources/windows-text-monitor.exe");  // "../resources" from cwd
  const fs::path before = fs::current_path();
  fs::current_path(at("cwd"));
  TextMonitorSearch search{.override_path = {}, .resource_dir = at("nothing"), .executable_path = at("app/quelby")};
  const auto found = find_binary_in(search);
  TextMonitorSearch no_exe{.override_path = {}, .resource_dir = {}, .executable_path = {}};
  const auto found_without_exe = find_binary_in(no_exe);
  fs::current_path(before);
  EXPECT_EQ(found, std::nullopt);
  EXPECT_EQ(found_without_exe, std::nullopt);
}

TEST(HelperSpawnTest, OverrideVariableNamesTheHelper) {
  {
    test::FakeTextMonitor fake;
    EXPECT_EQ(find_binary(), fs::path(QUELBY_FAKE_TEXT_MONITOR));
  }
  test::ScopedEnvVar missing("QUELBY_TEXT_MONITOR_OVERRIDE", "/nonexistent/windows-text-monitor.exe");
  EXPECT_EQ(find_binary(), std::nullopt);
  auto spawn = spawn_text_monitor_helper(42, HelperPipe::None, HelperPipe::Pipe);
  EXPECT_EQ(spawn.kind, HelperSpawn::Kind::NotFound);
  EXPECT_FALSE(spawn.process.valid());
}

TEST(HelperSpawnTest, TheTargetPidIsTheOnlyArgumentWhenInRange) {
  struct PidCase {
    std::optional<std::uint32_t> pid;
    std::string args;
  };
  const PidCase cases[] = {
      {4242, "4242\n"},
      {1, "1\n"},
      {2'147'483'647u, "2147483647\n"},
      {0, "<none>\n"},
      {2'147'483'648u, "<none>\n"},
      {4'294'967'295u, "<none>\n"},
      {std::nullopt, "<none>\n"},
  };
  for (const auto& c : cases) {
    test::FakeTextMonitor fake;
    fake.set_script("args " + fake.file("args").string() + "\n");
    auto spawn = spawn_text_monitor_helper(c.pid, HelperPipe::None, HelperPipe::None);
    ASSERT_EQ(spawn.kind, HelperSpawn::Kind::Spawned) << spawn.error.message;
    EXPECT_EQ(fake.wait_file("args"), c.args) << (c.pid ? std::to_string(*c.pid) : "none");
    auto status = spawn.process.wait_for(test::kWaitLimit);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code, 0);
  }
}

TEST(HelperSpawnTest, AHelperThatCannotStartIsAFailureWithTheSystemsError) {
  test::TempDir dir;
  test::write_file(dir / "windows-text-monitor.exe", "not a program");  // no execute permission
  test::ScopedEnvVar override_var("QUELBY_TEXT_MONITOR_OVERRIDE", (dir / "windows-text-monitor.exe").string());
  auto spawn = spawn_text_monitor_helper(1, HelperPipe::Pipe, HelperPipe::Pipe);
  EXPECT_EQ(spawn.kind, HelperSpawn::Kind::Failed);
  EXPECT_NE(spawn.error.message.find("ermission"), std::string::npos) << spawn.error.message;
}

TEST(HelperSpawnTest, NoOtherChildInheritsTheHelpersPipes) {
  test::FakeTextMonitor fake;
  fake.set_script("pid " + fake.file("started").string() + "\nstdin " + fake.file("input").string() + "\n");
  auto reader = spawn_text_monitor_helper(1, HelperPipe::Pipe, HelperPipe::Pipe);
  ASSERT_EQ(reader.kind, HelperSpawn::Kind::Spawned);
  ASSERT_TRUE(fake.wait_file("started"));  // it has its script open
  // A second helper started while the first one's pipes are open: had it
  // inherited the write end of the first one's input, that input would
  // never end.
  fake.set_script("hang\n");
  auto other = spawn_text_monitor_helper(2, HelperPipe::Pipe, HelperPipe::Pipe);
  ASSERT_EQ(other.kind, HelperSpawn::Kind::Spawned);
  ASSERT_TRUE(reader.process.write_stdin("pasted"));
  reader.process.close_stdin();
  EXPECT_EQ(fake.wait_file("input"), "pasted");
  (void)other.process.kill_group(std::chrono::milliseconds(0));
}

}  // namespace
}  // namespace quelby::text
