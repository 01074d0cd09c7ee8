// The file manager stand-in: folders shown and files opened are recorded;
// with an opener program a file goes to it as one argument.
#include "host/file_manager.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "core/fs.h"
#include "host/programs.h"
#include "support/test_support.h"

namespace quelby::host {
namespace {

namespace fs = std::filesystem;

TEST(FileManagerTest, RecordsWhatItOpensAndCanFail) {
  FileManager files;
  ASSERT_TRUE(files.open_file("/cache/a.pdf"));
  ASSERT_TRUE(files.open_folder("/cache"));
  EXPECT_EQ(files.opened_files(), std::vector<fs::path>{"/cache/a.pdf"});
  EXPECT_EQ(files.opened_folders(), std::vector<fs::path>{"/cache"});
  files.inject_start_failure("Access is denied.");
  auto refused = files.open_file("/cache/b.pdf");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Access is denied.");
  EXPECT_EQ(files.opened_files().size(), 1u);
}

TEST(FileManagerTest, TheOpenerGetsThePathAsOneArgument) {
  test::TempDir dir;
  const fs::path opener = dir.path() / "opener";
  ASSERT_TRUE(core::write_file_atomic(opener, "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$1\" > \"$0.args\"\n"));
  ASSERT_EQ(::chmod(opener.c_str(), 0755), 0);
  FileManager files(FileManagerOptions{opener.string()});
  const fs::path file = dir.path() / "a&calc.exe \"quoted\" name.pdf";
  ASSERT_TRUE(files.open_file(file));
  const fs::path args = dir.path() / "opener.args";
  ASSERT_TRUE(test::eventually([&] {
    auto text = core::read_file(args);
    return text && text->ends_with("\n") && text->find('\n') != text->rfind('\n');
  }));
  EXPECT_EQ(*core::read_file(args), "1\n" + file.string() + "\n");

  FileManager missing(FileManagerOptions{(dir.path() / "no-such-opener").string()});
  EXPECT_FALSE(missing.open_file(file));
  EXPECT_TRUE(missing.opened_files().empty());
}

TEST(FileManagerTest, TheCommandLineItReplacesRunsWhatFollowsAnAmpersand) {
  // The interpreter line a shell "start" would need: a cached name from the
  // cloud turns into a second command.
  ProgramStarter programs;
  ASSERT_TRUE(programs.start("cmd", "cmd /C start \"\" C:\\cache\\a&calc.exe", false));
  ASSERT_EQ(programs.runs().size(), 1u);
  EXPECT_EQ(programs.runs()[0].commands, (std::vector<std::string>{"start", "calc.exe"}));
}

}  // namespace
}  // namespace quelby::host
