#pragma once
// The fake text-monitor helper, pointed at by the override variable, with its
// script in a temporary folder: a plain file, or a FIFO the test writes to
// while the helper runs.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

#include "support/test_support.h"
#include "test_paths.h"

namespace quelby::test {

class FakeTextMonitor {
public:
  explicit FakeTextMonitor(const std::string& script = {})
      : override_("QUELBY_TEXT_MONITOR_OVERRIDE", std::string(QUELBY_FAKE_TEXT_MONITOR)),
        script_var_("QUELBY_FAKE_TEXT_MONITOR_SCRIPT", (dir_ / "script").string()) {
    set_script(script);
  }
  ~FakeTextMonitor() {
    if (control_ >= 0) ::close(control_);
  }
  FakeTextMonitor(const FakeTextMonitor&) = delete;
  FakeTextMonitor& operator=(const FakeTextMonitor&) = delete;

  // The script the next helper started runs.
  void set_script(const std::string& script) {
    std::filesystem::remove(dir_ / "script");
    write_file(dir_ / "script", script);
  }
  // The next helper reads its script from a FIFO, as send() writes it.
  void use_control() {
    std::filesystem::remove(dir_ / "script");
    ::mkfifo((dir_ / "script").c_str(), 0600);
    // Read and write: opening never waits for the helper, and the helper's
    // end of the script comes only with finish().
    control_ = ::open((dir_ / "script").c_str(), O_RDWR | O_CLOEXEC);
  }
  void send(const std::string& command) {
    const std::string line = command + "\n";
    (void)!::write(control_, line.data(), line.size());
  }
  void finish() {
    ::close(control_);
    control_ = -1;
  }

  std::filesystem::path file(const std::string& name) const { return dir_ / name; }
  // Waits for a file the helper writes (it renames it into place whole).
  std::optional<std::string> wait_file(const std::string& name) const {
    const auto p = dir_ / name;
    if (!eventually([&] { return std::filesystem::exists(p); })) return std::nullopt;
    return read_file(p);
  }

private:
  TempDir dir_;
  ScopedEnvVar override_;
  ScopedEnvVar script_var_;
  int control_ = -1;
};

// True once the process has been reaped (or was never ours).
inline bool process_reaped(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// True while the process runs (not ended, not a zombie).
inline bool process_running(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!stat || !std::getline(stat, line)) return false;
  const auto paren = line.rfind(')');
  return paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] != 'Z';
}

}  // namespace quelby::test
