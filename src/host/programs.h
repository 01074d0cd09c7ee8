#pragma once
// Starting programs the Windows way: a program and one command-line text
// that the started program splits itself, as CreateProcessW takes them. The
// stand-in starts nothing on this machine: it reads the command line as the
// command interpreter (`cmd`) and `explorer.exe` would read it and records
// what they would have opened or run, so a caller's quoting and escaping is
// checked against a faithful reading instead of being trusted.
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace quelby::host {

// What one start amounted to.
struct ProgramRun {
  std::string program;       // as asked: "cmd", "explorer.exe"
  std::string command_line;  // as passed, the program's own name first
  // Every command the interpreter ran, in order, by its first word ("start"
  // for each start command). More than one means the line was split.
  std::vector<std::string> commands;
  // What was opened or launched: the targets of `start` and explorer.
  std::vector<std::string> opened;
  int exit_code = 0;
};

struct ProgramStarterOptions {
  // The variables `cmd` expands in %NAME%; unset: the process environment.
  std::function<std::optional<std::string>(std::string_view name)> env;
  // Where explorer finds the applications of shell:AppsFolder\<id> (ids are
  // desktop-file ids); unset: the XDG data folders.
  std::optional<std::vector<std::filesystem::path>> app_data_dirs;
};

class ProgramStarter {
public:
  explicit ProgramStarter(ProgramStarterOptions options = {});

  // Starts `program` with `command_line`. With `wait` the answer is the exit
  // code once it ended (`start` ends as soon as it launched its target);
  // without, 0 once it started. NotFound when the program does not exist.
  core::Result<int> start(std::string_view program, std::string_view command_line, bool wait);

  std::vector<ProgramRun> runs() const;

private:
  ProgramRun run_cmd(std::string_view arguments) const;
  ProgramRun run_explorer(std::string_view arguments) const;

  ProgramStarterOptions options_;
  mutable std::mutex mu_;
  std::vector<ProgramRun> runs_;
};

// The argument vector of a command line by the rules Windows programs use
// (backslashes count only before a double quote; "" inside quotes is one ").
std::vector<std::string> split_windows_command_line(std::string_view line);

// One argument quoted by those rules: unchanged unless it is empty or holds
// a space, a tab or a double quote.
std::string quote_windows_argument(std::string_view argument);

}  // namespace quelby::host
