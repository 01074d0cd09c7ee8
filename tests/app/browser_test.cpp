// A real browser loads the front end through the bridge of a running quelby
// and invokes a command; the answer must show up in the page.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "core/process.h"
#include "quelby_instance.h"
#include "support/test_support.h"

namespace {

namespace core = quelby::core;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string find_browser() {
  for (const char* candidate : {"/usr/bin/chromium-headless-shell", "/usr/bin/chromium"})
    if (fs::exists(candidate)) return candidate;
  return {};
}

// The page's DOM once its scripts have run (and their requests settled).
core::Result<std::string> dump_dom(const std::string& browser, const std::string& url, const fs::path& profile) {
  core::ProcessOptions opts;
  opts.argv = {browser, "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
               "--user-data-dir=" + profile.string(), "--virtual-time-budget=15000", "--dump-dom", url};
  opts.env = {{"HOME", profile.string()}};
  auto run = core::run_capture(opts, 90s);
  if (!run) return core::fail(run.error());
  return run->out;
}

TEST(Browser, PageLoadedThroughTheBridgeInvokesACommand) {
  const std::string browser = find_browser();
  if (browser.empty()) GTEST_SKIP() << "no headless browser installed (scripts/setup installs chromium-headless-shell)";
  quelby::test::TempDir tmp;
  auto q = quelby::test::start_quelby(tmp.path());
  ASSERT_TRUE(q.process);
  ASSERT_NE(q.bridge.port, 0);

  const std::string url = q.bridge.origin() + "/?token=" + q.bridge.token + "&window=main#invoke=is_dev_channel&args=%7B%7D";
  auto dom = dump_dom(browser, url, tmp / "profile");
  ASSERT_TRUE(dom) << dom.error().message;
  EXPECT_NE(dom->find("id=\"answer\""), std::string::npos) << *dom;
  EXPECT_NE(dom->find("{\"ok\":false}"), std::string::npos) << *dom;
  // The page keeps its token out of what it shows.
  EXPECT_EQ(dom->find(q.bridge.token), std::string::npos);

  auto status = q.stop();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->success());
}

}  // namespace
