#include "host/folders.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "support/test_support.h"

namespace quelby::host {
namespace {
namespace fs = std::filesystem;

// Sets or clears environment variables for one test and restores them after.
class ScopedEnv {
public:
  ~ScopedEnv() {
    for (auto& [name, old] : saved_) {
      if (old) {
        ::setenv(name.c_str(), old->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  void set(const std::string& name, std::optional<std::string> value) {
    if (!saved_.count(name)) {
      const char* old = std::getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }

private:
  std::map<std::string, std::optional<std::string>> saved_;
};

mode_t mode_of(const fs::path& p) {
  struct stat st{};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0);
  return st.st_mode & 07777;
}

struct BaseDirCase {
  const char* name;
  std::optional<std::string> xdg;  // relative to the temp dir when it starts with "@"
  bool home_set;
  std::optional<std::string> expected;  // below the temp dir; nullopt: error
};

TEST(Folders, ConfigAndDataHomesFollowXdgRules) {
  const BaseDirCase cases[] = {
      {"absolute XDG value wins", "@xdg", true, "xdg"},
      {"unset falls back to HOME", std::nullopt, true, "home/<fallback>"},
      {"empty counts as unset", "", true, "home/<fallback>"},
      {"relative value is ignored", "relative/dir", true, "home/<fallback>"},
      {"absolute XDG value needs no HOME", "@xdg", false, "xdg"},
      {"no XDG value and no HOME is an error", std::nullopt, false, std::nullopt},
  };
  for (const auto& c : cases) {
    for (const auto& [var, fallback, fn] :
         {std::tuple{"XDG_CONFIG_HOME", ".config", &roaming_app_data_dir},
          std::tuple{"XDG_DATA_HOME", ".local/share", &local_app_data_dir}}) {
      SCOPED_TRACE(std::string(c.name) + " / " + var);
      test::TempDir tmp;
      ScopedEnv env;
      std::optional<std::string> xdg = c.xdg;
      if (xdg && xdg->starts_with("@")) xdg = (tmp.path() / xdg->substr(1)).string();
      env.set(var, xdg);
      env.set("HOME", c.home_set ? std::optional<std::string>((tmp.path() / "home").string()) : std::nullopt);
      auto got = fn();
      if (!c.expected) {
        ASSERT_FALSE(got.has_value());
        continue;
      }
      ASSERT_TRUE(got.has_value()) << got.error().message;
      std::string want = *c.expected;
      if (auto pos = want.find("<fallback>"); pos != std::string::npos) want.replace(pos, 10, fallback);
      EXPECT_EQ(*got, tmp.path() / want);
    }
  }
}

struct UserDirCase {
  const char* name;
  std::optional<std::string> file;  // user-dirs.dirs content; nullopt: no file
  std::optional<std::string> env;   // XDG_DOWNLOAD_DIR ("@" = below the temp dir)
  std::string expected;             // "@..." below the temp dir, else absolute
};

TEST(Folders, DownloadsFromEnvironmentThenUserDirsThenDefault) {
  const UserDirCase cases[] = {
      {"no file", std::nullopt, std::nullopt, "@home/Downloads"},
      {"entry below HOME", "XDG_DOWNLOAD_DIR=\"$HOME/Téléchargements\"\n", std::nullopt, "@home/Téléchargements"},
      {"absolute entry", "XDG_DOWNLOAD_DIR=\"/srv/dl\"\n", std::nullopt, "/srv/dl"},
      {"comments and other keys skipped",
       "# XDG_DOWNLOAD_DIR=\"/nope\"\nXDG_DOCUMENTS_DIR=\"$HOME/Docs\"\n  XDG_DOWNLOAD_DIR = \"$HOME/In\"\n",
       std::nullopt, "@home/In"},
      {"escaped quote in the name", "XDG_DOWNLOAD_DIR=\"$HOME/a\\\"b\"\n", std::nullopt, "@home/a\"b"},
      {"last assignment wins", "XDG_DOWNLOAD_DIR=\"$HOME/one\"\nXDG_DOWNLOAD_DIR=\"$HOME/two\"\n", std::nullopt,
       "@home/two"},
      {"bare HOME means HOME", "XDG_DOWNLOAD_DIR=\"$HOME/\"\n", std::nullopt, "@home"},
      {"relative entry is ignored", "XDG_DOWNLOAD_DIR=\"Downloads2\"\n", std::nullopt, "@home/Downloads"},
      {"unterminated entry is ignored", "XDG_DOWNLOAD_DIR=\"$HOME/x\n", std::nullopt, "@home/Downloads"},
      {"longer key is another key", "XDG_DOWNLOAD_DIRS=\"$HOME/x\"\n", std::nullopt, "@home/Downloads"},
      {"$HOMEX is not HOME", "XDG_DOWNLOAD_DIR=\"$HOMEX/x\"\n", std::nullopt, "@home/Downloads"},
      {"environment beats the file", "XDG_DOWNLOAD_DIR=\"$HOME/file\"\n", "@env", "@env"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir tmp;
    ScopedEnv env;
    const fs::path home = tmp.path() / "home";
    env.set("HOME", home.string());
    env.set("XDG_CONFIG_HOME", (tmp.path() / "cfg").string());
    std::optional<std::string> e = c.env;
    if (e && e->starts_with("@")) e = (tmp.path() / e->substr(1)).string();
    env.set("XDG_DOWNLOAD_DIR", e);
    if (c.file) {
      fs::create_directories(tmp.path() / "cfg");
      test::write_file(tmp.path() / "cfg" / "user-dirs.dirs", *c.file);
    }
    auto got = downloads_dir();
    ASSERT_TRUE(got.has_value()) << got.error().message;
    fs::path want = c.expected.starts_with("@") ? tmp.path() / c.expected.substr(1) : fs::path(c.expected);
    EXPECT_EQ(got->lexically_normal(), want.lexically_normal());
  }
}

TEST(Folders, DocumentsUseTheirOwnEntry) {
  test::TempDir tmp;
  ScopedEnv env;
  env.set("HOME", (tmp.path() / "home").string());
  env.set("XDG_CONFIG_HOME", (tmp.path() / "cfg").string());
  env.set("XDG_DOCUMENTS_DIR", std::nullopt);
  fs::create_directories(tmp.path() / "cfg");
  test::write_file(tmp.path() / "cfg" / "user-dirs.dirs",
                   "XDG_DOWNLOAD_DIR=\"$HOME/DL\"\nXDG_DOCUMENTS_DIR=\"$HOME/Papers\"\n");
  EXPECT_EQ(documents_dir().value(), tmp.path() / "home" / "Papers");

  env.set("HOME", std::nullopt);
  EXPECT_FALSE(documents_dir().has_value());
}

TEST(Folders, PrivateRuntimeDirIsCreatedOwnerOnly) {
  test::TempDir tmp;
  auto dir = private_runtime_dir(tmp.path());
  ASSERT_TRUE(dir.has_value()) << dir.error().message;
  EXPECT_EQ(dir->filename(), "quelby-" + std::to_string(::geteuid()));
  EXPECT_TRUE(fs::is_directory(*dir));
  EXPECT_EQ(mode_of(*dir), 0700u);
  // A second call finds and accepts it.
  EXPECT_EQ(private_runtime_dir(tmp.path()).value(), *dir);
}

TEST(Folders, PrivateRuntimeDirTightensLooseModes) {
  test::TempDir tmp;
  const fs::path dir = tmp.path() / ("quelby-" + std::to_string(::geteuid()));
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);
  ASSERT_TRUE(private_runtime_dir(tmp.path()).has_value());
  EXPECT_EQ(mode_of(dir), 0700u);
}

TEST(Folders, PrivateRuntimeDirRefusesWhatIsNotOurFolder) {
  {
    SCOPED_TRACE("a link to another folder");
    test::TempDir tmp;
    fs::create_directory(tmp.path() / "elsewhere");
    fs::create_directory_symlink(tmp.path() / "elsewhere", tmp.path() / ("quelby-" + std::to_string(::geteuid())));
    EXPECT_FALSE(private_runtime_dir(tmp.path()).has_value());
  }
  {
    SCOPED_TRACE("a plain file");
    test::TempDir tmp;
    test::write_file(tmp.path() / ("quelby-" + std::to_string(::geteuid())), "x");
    EXPECT_FALSE(private_runtime_dir(tmp.path()).has_value());
  }
  if (::geteuid() == 0) {
    SCOPED_TRACE("a folder of another user");
    test::TempDir tmp;
    const fs::path dir = tmp.path() / "quelby-0";
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
    auto got = private_runtime_dir(tmp.path());
    ASSERT_FALSE(got.has_value());
    EXPECT_NE(got.error().message.find("another user"), std::string::npos);
  }
}

TEST(Folders, RuntimeDirTakesAPrivateXdgRuntimeDir) {
  test::TempDir tmp;
  ScopedEnv env;
  const fs::path run = tmp.path() / "run";
  ASSERT_EQ(::mkdir(run.c_str(), 0700), 0);
  env.set("XDG_RUNTIME_DIR", run.string());
  EXPECT_EQ(runtime_dir().value(), run);
}

TEST(Folders, ExecutablePathIsThisTestProgram) {
  auto exe = executable_path();
  ASSERT_TRUE(exe.has_value()) << exe.error().message;
  EXPECT_TRUE(exe->is_absolute());
  EXPECT_TRUE(fs::is_regular_file(*exe));
  EXPECT_EQ(exe->filename(), "test_host");
  EXPECT_EQ(executable_dir().value(), exe->parent_path());
}

}  // namespace
}  // namespace quelby::host
