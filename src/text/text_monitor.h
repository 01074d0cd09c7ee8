#pragma once
// The text-monitor helper: a separate program that reads the focused text
// field of another application and reports it as lines on its standard
// output. We find it, start it, read its lines and end it.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/process.h"
#include "core/result.h"

namespace quelby::text {

inline constexpr std::string_view kTextMonitorFileName = "windows-text-monitor.exe";
inline constexpr std::string_view kTextMonitorOverrideVar = "QUELBY_TEXT_MONITOR_OVERRIDE";

// The application's resource folder, recorded once by the set-up step.
// Answers false (and changes nothing) when it was recorded before.
bool set_text_monitor_resource_dir(std::filesystem::path dir);

struct TextMonitorSearch {
  // The override variable's value when it is set and valid UTF-8.
  std::optional<std::string> override_path;
  std::optional<std::filesystem::path> resource_dir;
  std::optional<std::filesystem::path> executable_path;
};

// A set override is the only candidate. Otherwise the resource folder, then
// the folder of the running program. Nothing else is searched: a build
// machine's source folder or the current folder would let a planted file run
// on every dictation.
std::optional<std::filesystem::path> find_binary_in(const TextMonitorSearch& search);
// The same with the environment, the recorded resource folder and this
// program's path.
std::optional<std::filesystem::path> find_binary();

enum class HelperPipe : bool { None, Pipe };

struct HelperSpawn {
  enum class Kind { Spawned, NotFound, Failed };
  Kind kind = Kind::NotFound;
  core::Process process;  // Spawned: with the pipes asked for
  core::Error error;      // Failed: the operating system's error
};

// Starts the helper with the target process id as its only argument (when it
// is in 1..2,147,483,647). Standard error goes to the null device.
HelperSpawn spawn_text_monitor_helper(std::optional<std::uint32_t> target_pid, HelperPipe stdin_pipe,
                                      HelperPipe stdout_pipe);

// One helper output line, parsed.
struct MonitorLine {
  enum class Kind { InitialValue, Changed, NoElement, NoValue, Other };
  Kind kind = Kind::Other;
  std::string text;  // InitialValue and Changed
  bool operator==(const MonitorLine&) const = default;
};

// Every CR and LF at the end goes first; nothing else is trimmed. Base64
// payloads must decode strictly to UTF-8, or the line is Other.
MonitorLine parse_monitor_line(std::string_view line);
// The line without its trailing \n and \r.
std::string_view strip_line_end(std::string_view line);

}  // namespace quelby::text
