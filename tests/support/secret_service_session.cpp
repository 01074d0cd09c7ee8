/*
 * Runs shell scripts in a private home and, on top of that, this test binary under its own D-Bus
 * session with an unlocked keyring. expect_children_pass calls run_children, which builds the
 * script and hands it to run. Calls on one object share the folders below tmp_, so files one run
 * leaves there are present in the next.
 */
#include "support/secret_service_session.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include "host/folders.h"

namespace quelby::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::optional<std::string> SecretServiceSession::missing_program() {
  for (const char* p : {"dbus-run-session", "dbus-daemon", "gnome-keyring-daemon"}) {
    // `command -v` is built into the shell, so it has to go through sh. A probe that cannot run
    // counts as missing too.
    auto r = core::run_capture({"sh", "-c", std::string("command -v ") + p}, 10s);
    if (!r || !r->status.success()) return std::string(p);
  }
  return std::nullopt;
}

SecretServiceSession::SecretServiceSession() {
  fs::create_directories(tmp_.path() / "home");
  fs::create_directories(tmp_.path() / "run");
  ::chmod((tmp_.path() / "run").c_str(), 0700);
}

core::Result<core::CaptureResult> SecretServiceSession::run(
    const std::string& script, std::vector<std::pair<std::string, std::string>> env) const {
  core::ProcessOptions o;
  o.argv = {"sh", "-c", script};
  o.env = {
      {"HOME", (tmp_.path() / "home").string()},
      {"XDG_DATA_HOME", (tmp_.path() / "home" / ".local" / "share").string()},
      {"XDG_CONFIG_HOME", (tmp_.path() / "home" / ".config").string()},
      {"XDG_CACHE_HOME", (tmp_.path() / "home" / ".cache").string()},
      {"XDG_RUNTIME_DIR", (tmp_.path() / "run").string()},
      {"DISPLAY", ""},
      {"QUELBY_TEST_EXE", host::executable_path().value().string()},
  };
  for (auto& e : env) o.env.push_back(std::move(e));
  // The limit covers the whole script, so all children of one run_children call share the 120 s.
  return core::run_capture(o, 120s);
}

core::Result<core::CaptureResult> SecretServiceSession::run_children(
    const std::vector<std::string>& filters, std::vector<std::pair<std::string, std::string>> env) const {
  std::string inner = "echo -n pw | gnome-keyring-daemon --unlock --components=secrets >/dev/null || exit 90; ";
  // Exit codes tell which step failed: 90 is the keyring daemon, 91 the first filter, 92 the
  // second. The first failure ends the script, so later filters do not run.
  int code = 91;
  for (const auto& f : filters) {
    inner += "\"$QUELBY_TEST_EXE\" --gtest_filter=" + f + " || exit " + std::to_string(code++) + "; ";
  }
  // The single quotes leave $QUELBY_TEST_EXE for the inner shell to expand, so a filter must not
  // contain a single quote.
  return run("exec dbus-run-session -- sh -c '" + inner + "'", std::move(env));
}

void SecretServiceSession::expect_children_pass(const std::vector<std::string>& filters,
                                                std::vector<std::pair<std::string, std::string>> env) const {
  auto r = run_children(filters, std::move(env));
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_TRUE(r->status.success()) << r->out << r->err;
  // Google Test also exits with 0 when a filter matches nothing or the test is skipped, hence the
  // search for the OK line. Each filter must be a full "Suite.Case" name, since a pattern would
  // not appear in the output.
  for (const auto& f : filters) EXPECT_NE(r->out.find("[       OK ] " + f), std::string::npos) << r->out;
}

}  // namespace quelby::test
