#include "app/resource_path.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace quelby::app {
namespace {

namespace fs = std::filesystem;

// An installed-looking tree: <root>/app/bin/quelby is the executable.
struct Tree {
  test::TempDir tmp;
  fs::path exe_dir = tmp.path() / "app" / "bin";
  fs::path exe = exe_dir / "quelby";
  fs::path res_dir = tmp.path() / "res";

  Tree() {
    fs::create_directories(exe_dir);
    fs::create_directories(res_dir);
    test::write_file(exe, "");
  }
  fs::path put(const fs::path& folder) {
    fs::create_directories(folder);
    fs::path p = folder / aec_helper_file_name();
    test::write_file(p, "helper");
    return p;
  }
};

TEST(ResourcePath, HelperNameFollowsThePattern) { EXPECT_EQ(aec_helper_file_name(), "meeting-aec-helper-linux-x64"); }

TEST(ResourcePath, ResourceFolderWinsOverACopyNextToTheExecutable) {
  Tree t;
  auto in_resources = t.put(t.res_dir / "resources" / "bin");
  t.put(t.exe_dir);
  EXPECT_EQ(resolve_resource_path_in(t.res_dir, t.exe), in_resources);
}

TEST(ResourcePath, CandidatesInFixedOrder) {
  // Each row puts copies at the listed candidates (2..6) and expects the
  // earliest one; no resource folder is recorded.
  struct Case {
    std::vector<int> present;
    int expected;
  };
  const Case cases[] = {{{2, 3, 4, 5, 6}, 2}, {{3, 4, 5, 6}, 3}, {{4, 5, 6}, 4}, {{5, 6}, 5}, {{6}, 6}, {{5}, 5}};
  for (const auto& c : cases) {
    Tree t;
    const fs::path folders[] = {
        t.exe_dir,
        t.exe_dir / "resources" / "bin",
        t.exe_dir / ".." / "Resources",
        t.exe_dir / ".." / "Resources" / "bin",
        t.exe_dir / ".." / "Resources" / "resources" / "bin",
    };
    for (int n : c.present) t.put(folders[n - 2]);
    auto got = resolve_resource_path_in(std::nullopt, t.exe);
    ASSERT_TRUE(got) << c.expected;
    EXPECT_EQ(*got, folders[c.expected - 2] / aec_helper_file_name());
  }
}

TEST(ResourcePath, DotDotStaysAComponent) {
  Tree t;
  t.put(t.exe_dir / ".." / "Resources" / "bin");
  auto got = resolve_resource_path_in(std::nullopt, t.exe);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->string(), (t.exe_dir / ".." / "Resources" / "bin" / aec_helper_file_name()).string());
  EXPECT_NE(got->string().find("/../Resources/bin/"), std::string::npos);
}

TEST(ResourcePath, NothingAnywhereAnswersNone) {
  Tree t;
  EXPECT_FALSE(resolve_resource_path_in(t.res_dir, t.exe));
  EXPECT_FALSE(resolve_resource_path_in(std::nullopt, std::nullopt));
  // A resource folder alone is still tried.
  auto only = t.put(t.res_dir / "resources" / "bin");
  EXPECT_EQ(resolve_resource_path_in(t.res_dir, std::nullopt), only);
  // An executable path without a parent folder skips the rest.
  EXPECT_FALSE(resolve_resource_path_in(std::nullopt, fs::path("quelby")));
}

TEST(ResourcePath, MetadataErrorsCountAsMissing) {
  Tree t;
  // A dangling link at candidate 2 is skipped; candidate 3 is answered.
  fs::create_symlink(t.tmp.path() / "nowhere", t.exe_dir / aec_helper_file_name());
  auto real = t.put(t.exe_dir / "resources" / "bin");
  EXPECT_EQ(resolve_resource_path_in(std::nullopt, t.exe), real);

  if (::geteuid() != 0) {  // root reads through any mode
    Tree locked;
    fs::path sealed = locked.res_dir / "resources";
    locked.put(sealed / "bin");
    ::chmod(sealed.c_str(), 0);
    EXPECT_FALSE(resolve_resource_path_in(locked.res_dir, std::nullopt));
    ::chmod(sealed.c_str(), 0755);
  }
}

TEST(ResourcePath, ResourceFolderIsRecordedOnce) {
  // The folder is process-wide and other tests of this binary set it, so the
  // check runs in a fresh process of its own.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        bool first = set_resource_dir("/first");
        bool second = set_resource_dir("/second");
        bool kept = resource_dir() == fs::path("/first");
        std::fprintf(stderr, "first=%d second=%d kept=%d\n", first, second, kept);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "first=1 second=0 kept=1");
}

}  // namespace
}  // namespace quelby::app
