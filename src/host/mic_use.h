#pragma once
// The microphone-in-use signal: stands in for what the Windows listener asks
// the system every few seconds (the audio endpoints that are present, and the
// processes with a main window). It answers which applications may be using
// the microphone: the names of the windowed processes, other than the asking
// one, whose handle could be opened, while at least one endpoint named like a
// microphone or an input is present. Tests set the endpoints, the processes
// and how a query ends; a query completes asynchronously, as the script's
// process does, so its caller waits with a bound.
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace quelby::host {

// A process as the process list shows it.
struct DesktopProcess {
  std::uint32_t pid = 0;
  std::string name;             // process name, without ".exe"
  std::string window_title;     // empty: no main window
  bool handle_readable = true;  // false: opening the process is refused
};

// How the simulated system answers a query.
enum class MicUseQueryMode {
  Answer,  // the applications, from the endpoints and processes set
  Fail,    // the query cannot run (the script host missing or blocked)
  Hang,    // the query never completes until release_stuck()
};

using MicUseApps = std::vector<std::string>;
using MicUseCompletion = std::function<void(core::Result<MicUseApps>)>;

// True for an endpoint name the listener counts as a microphone: it contains
// "microphone" or "input", letter case ignored.
bool is_microphone_endpoint(std::string_view friendly_name);

class MicUseSignal {
public:
  MicUseSignal() = default;
  MicUseSignal(const MicUseSignal&) = delete;
  MicUseSignal& operator=(const MicUseSignal&) = delete;

  void set_endpoints(std::vector<std::string> friendly_names);
  void set_processes(std::vector<DesktopProcess> processes);
  void set_mode(MicUseQueryMode mode);

  // Asks, on behalf of process `own_pid`, which applications may use the
  // microphone. `done` is called once (on the calling thread, or later from
  // release_stuck()), or never while the mode is Hang.
  void query(std::uint32_t own_pid, MicUseCompletion done);

  // Completes the queries held by Hang with what the system shows now.
  void release_stuck();

  // Queries started so far.
  std::uint64_t queries() const;

private:
  struct Stuck {
    std::uint32_t own_pid;
    MicUseCompletion done;
  };
  MicUseApps answer_locked(std::uint32_t own_pid) const;

  mutable std::mutex mu_;
  std::vector<std::string> endpoints_;
  std::vector<DesktopProcess> processes_;
  MicUseQueryMode mode_ = MicUseQueryMode::Answer;
  std::uint64_t queries_ = 0;
  std::vector<Stuck> stuck_;
};

}  // namespace quelby::host
