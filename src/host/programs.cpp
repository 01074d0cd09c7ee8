/*
 * Reads a command line the way the command interpreter or explorer would and records what it would
 * have run or opened, without starting anything. start() picks the reader by program name, strips
 * the program's own name from the line and appends the outcome to a mutex-guarded list. The
 * interpreter path expands variables first, then splits the text into commands, then splits each
 * command into words; the explorer path uses the backslash and quote rules of Windows argument
 * vectors. The quoting function is the counterpart of that splitter, so an argument it quotes is
 * read back unchanged.
 */
#include "host/programs.h"

#include <unistd.h>

#include <cstdlib>
#include <utility>

#include "core/environment.h"
#include "core/text.h"
#include "host/apps.h"

namespace quelby::host {
namespace {

std::string_view skip_spaces(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return s;
}

// The command line without the program's own name (its first argument).
std::string_view after_program_name(std::string_view line) {
  line = skip_spaces(line);
  if (!line.empty() && line.front() == '"') {
    auto close = line.find('"', 1);
    // For "cmd" /C x with the name in quotes this leaves the text from the space before /C on. An
    // unclosed quote swallows the whole line, so no arguments remain.
    return close == std::string_view::npos ? std::string_view{} : line.substr(close + 1);
  }
  auto space = line.find_first_of(" \t");
  return space == std::string_view::npos ? std::string_view{} : line.substr(space);
}

// The interpreter's first pass: %NAME% becomes the variable's value when it
// is defined; anything else, an undefined name or a lone %, stays as written.
std::string expand_variables(std::string_view s,
                             const std::function<std::optional<std::string>(std::string_view)>& env) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    if (s[i] == '%') {
      auto close = s.find('%', i + 1);
      // %% has no name between its signs, so the first one is copied and the second may still open
      // a name.
      if (close != std::string_view::npos && close > i + 1) {
        // The value goes straight to the output and is not scanned again. When the name is
        // undefined only the first % is copied, so the closing one can open the next name: with
        // only Y=1 defined, %X%Y% becomes %X1.
        if (auto value = env(s.substr(i + 1, close - i - 1))) {
          out += *value;
          i = close + 1;
          continue;
        }
      }
    }
    out.push_back(s[i]);
    ++i;
  }
  return out;
}

// The second pass: carets escape the next character outside quotes, and an
// unescaped & or | outside quotes ends one command and begins the next. A
// redirection (< or >) is kept as a command of its own so it shows.
std::vector<std::string> split_commands(std::string_view s) {
  // Starts with one empty command so that back() is valid. For example, start a^&b & calc gives
  // "start a&b" and "calc".
  std::vector<std::string> commands(1);
  bool quoted = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '"') {
      quoted = !quoted;
      commands.back().push_back(c);
    } else if (!quoted && c == '^') {
      // The escaped character is copied without being looked at, so an escaped double quote does
      // not change the quoted state. A caret at the very end is dropped.
      if (i + 1 < s.size()) commands.back().push_back(s[++i]);
    } else if (!quoted && (c == '&' || c == '|')) {
      // && and || are taken as one separator each; whether the first command succeeded plays no
      // part.
      if (i + 1 < s.size() && s[i + 1] == c) ++i;
      commands.emplace_back();
    } else if (!quoted && (c == '<' || c == '>')) {
      commands.emplace_back(1, c);
      commands.emplace_back();
    } else {
      commands.back().push_back(c);
    }
  }
  std::vector<std::string> out;
  // Blank pieces are dropped, such as the one after a trailing &. A redirection a > b comes out as
  // the three commands "a", ">" and "b".
  for (auto& c : commands)
    if (!core::text::trim(c).empty()) out.emplace_back(core::text::trim(c));
  return out;
}

// Words of a command as the interpreter splits them: at spaces outside
// quotes, the quotes kept.
std::vector<std::string> interpreter_words(std::string_view s) {
  std::vector<std::string> words;
  std::string word;
  bool quoted = false;
  bool any = false;
  for (char c : s) {
    if (c == '"') {
      quoted = !quoted;
      word.push_back(c);
      any = true;
    } else if (!quoted && (c == ' ' || c == '\t')) {
      if (any) words.push_back(std::move(word));
      word.clear();
      any = false;
    } else {
      word.push_back(c);
      any = true;
    }
  }
  if (any) words.push_back(std::move(word));
  return words;
}

std::string unquote(std::string_view s) {
  std::string out;
  for (char c : s)
    if (c != '"') out.push_back(c);
  return out;
}

// True for a letter followed by letters, digits, +, - or ., then a colon with something after it.
// "mailto:x" passes, "C:\x" stops at i = 1 and fails, and "mailto:" fails because nothing follows
// the colon.
bool has_scheme(std::string_view target) {
  std::size_t i = 0;
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (target.empty() || !alpha(target[0])) return false;
  while (i < target.size() && (alpha(target[i]) || (target[i] >= '0' && target[i] <= '9') || target[i] == '+' ||
                               target[i] == '-' || target[i] == '.'))
    ++i;
  // One letter before the colon is a drive, not a scheme.
  return i > 1 && i + 1 < target.size() && target[i] == ':';
}

// A command with a slash is checked as a path, anything else is looked up in PATH. PATH comes from
// the process environment, not from the env option that expands %NAME%.
bool runnable(const std::string& command) {
  if (command.empty()) return false;
  if (command.find('/') != std::string::npos) return ::access(command.c_str(), X_OK) == 0;
  const char* path = core::env_value("PATH");
  std::string_view dirs = path ? path : "";
  while (!dirs.empty()) {
    auto colon = dirs.find(':');
    std::string dir(dirs.substr(0, colon));
    dirs = colon == std::string_view::npos ? std::string_view{} : dirs.substr(colon + 1);
    if (!dir.empty() && ::access((dir + "/" + command).c_str(), X_OK) == 0) return true;
  }
  return false;
}

}  // namespace

std::vector<std::string> split_windows_command_line(std::string_view line) {
  std::vector<std::string> args;
  std::size_t i = 0;
  for (;;) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i >= line.size()) break;
    std::string arg;
    bool quoted = false;
    for (; i < line.size(); ++i) {
      const char c = line[i];
      // A run of n backslashes before a double quote yields n / 2 of them, and an odd n makes the
      // quote literal. Three before a quote give one backslash and a quote character; two give one
      // backslash and a quote that opens or closes quoting.
      if (c == '\\') {
        std::size_t n = 0;
        while (i < line.size() && line[i] == '\\') ++n, ++i;
        if (i < line.size() && line[i] == '"') {
          arg.append(n / 2, '\\');
          if (n % 2 == 1) {
            arg.push_back('"');
            continue;
          }
          --i;  // the quote is read by the next round
        } else {
          arg.append(n, '\\');
          // The run was read one character too far; stepping back lets the loop's own increment
          // land on that character.
          --i;
        }
      } else if (c == '"') {
        if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
          arg.push_back('"');
          ++i;
        } else {
          quoted = !quoted;
        }
      } else if (!quoted && (c == ' ' || c == '\t')) {
        break;
      } else {
        arg.push_back(c);
      }
    }
    // Pushed even when empty, so a bare pair of quotes counts as an empty argument. An unclosed
    // quote runs to the end of the line.
    args.push_back(std::move(arg));
  }
  return args;
}

std::string quote_windows_argument(std::string_view arg) {
  const bool quote = arg.empty() || arg.find_first_of(" \t") != std::string_view::npos;
  std::string out;
  if (quote) out.push_back('"');
  std::size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
    } else {
      // The n backslashes before the quote are already in the output, so adding n + 1 makes 2n +
      // 1, which reads back as n backslashes and a literal quote. One backslash and a quote become
      // three backslashes and a quote.
      if (c == '"') out.append(backslashes + 1, '\\');
      backslashes = 0;
    }
    out.push_back(c);
  }
  if (quote) {
    // Trailing backslashes are doubled, or the last one would escape the closing quote.
    out.append(backslashes, '\\');
    out.push_back('"');
  }
  return out;
}

ProgramStarter::ProgramStarter(ProgramStarterOptions options) : options_(std::move(options)) {
  // The default reads the environment at each expansion, so later changes to it are seen.
  if (!options_.env) {
    options_.env = [](std::string_view name) -> std::optional<std::string> {
      const char* v = core::env_value(name);
      return v ? std::optional<std::string>(v) : std::nullopt;
    };
  }
}

ProgramRun ProgramStarter::run_cmd(std::string_view arguments) const {
  ProgramRun run;
  arguments = skip_spaces(arguments);
  if (arguments.size() < 2 || arguments[0] != '/' || (arguments[1] != 'C' && arguments[1] != 'c')) {
    run.exit_code = 1;  // an interactive interpreter would wait for input
    return run;
  }
  // Expansion comes before splitting, so an & inside a variable's value also starts a new command.
  for (const auto& command : split_commands(expand_variables(arguments.substr(2), options_.env))) {
    auto words = interpreter_words(command);
    if (words.empty()) continue;
    run.commands.push_back(core::text::ascii_lower(unquote(words[0])));
    // Any command other than start is recorded and fails the run, but the ones after it are still
    // read. Nothing sets exit_code back to 0, so one failure marks the whole line.
    if (run.commands.back() != "start") {
      run.exit_code = 1;
      continue;
    }
    std::size_t k = 1;
    bool background = false;
    while (k < words.size() && words[k].starts_with('/')) background |= core::text::ascii_iequals(words[k++], "/b");
    // The first quoted word after the switches is the title, even when it looks like a target:
    // start "notes.txt" has no target and fails, while start "" notes.txt opens the file.
    if (k < words.size() && words[k].starts_with('"')) ++k;  // the window title
    if (k >= words.size()) {
      run.exit_code = 1;
      continue;
    }
    const std::string target = unquote(words[k]);
    run.opened.push_back(target);
    // With /b the target must be an executable file; without it a scheme or an existing path is
    // enough.
    const bool found = background ? runnable(target) : has_scheme(target) || std::filesystem::exists(target);
    if (!found) run.exit_code = 1;  // "The system cannot find the file"
  }
  return run;
}

ProgramRun ProgramStarter::run_explorer(std::string_view arguments) const {
  ProgramRun run;
  auto args = split_windows_command_line(arguments);
  if (args.empty()) return run;
  // Only the first argument counts; further ones are ignored.
  const std::string& target = args[0];
  run.opened.push_back(target);
  constexpr std::string_view kAppsFolder = "shell:AppsFolder\\";
  if (target.starts_with(kAppsFolder)) {
    const std::string id = target.substr(kAppsFolder.size());
    bool found = false;
    for (const auto& app : scan_installed_apps(options_.app_data_dirs ? *options_.app_data_dirs : xdg_data_dirs()))
      found = found || app.command == id;
    run.exit_code = found ? 0 : 1;
  } else {
    run.exit_code = has_scheme(target) || std::filesystem::exists(target) ? 0 : 1;
  }
  return run;
}

// An unknown program is refused without leaving a record. Without wait the answer is 0 even when
// the recorded run holds exit code 1.
core::Result<int> ProgramStarter::start(std::string_view program, std::string_view command_line, bool wait) {
  ProgramRun run;
  if (core::text::ascii_iequals(program, "cmd")) {
    run = run_cmd(after_program_name(command_line));
  } else if (core::text::ascii_iequals(program, "explorer.exe")) {
    run = run_explorer(after_program_name(command_line));
  } else {
    return core::fail(core::ErrorKind::NotFound, "The system cannot find the file specified.");
  }
  run.program = std::string(program);
  run.command_line = std::string(command_line);
  // Read out before run is moved into the list.
  const int code = run.exit_code;
  {
    std::lock_guard lock(mu_);
    runs_.push_back(std::move(run));
  }
  return wait ? code : 0;
}

std::vector<ProgramRun> ProgramStarter::runs() const {
  std::lock_guard lock(mu_);
  return runs_;
}

}  // namespace quelby::host
