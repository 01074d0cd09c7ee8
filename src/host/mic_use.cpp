/*
 * Answers simulated microphone queries from a set of endpoints, processes and a mode, all guarded
 * by one mutex and replaced whole by the setters. A query either completes on the calling thread
 * or is parked, and release_stuck() later answers the parked ones from the state at that moment.
 * Completions run after the mutex is released.
 */
#include "host/mic_use.h"

#include <utility>

#include "core/text.h"

namespace quelby::host {

bool is_microphone_endpoint(std::string_view friendly_name) {
  const std::string lower = core::text::ascii_lower(friendly_name);
  return lower.find("microphone") != std::string::npos || lower.find("input") != std::string::npos;
}

void MicUseSignal::set_endpoints(std::vector<std::string> friendly_names) {
  std::lock_guard lock(mu_);
  endpoints_ = std::move(friendly_names);
}

void MicUseSignal::set_processes(std::vector<DesktopProcess> processes) {
  std::lock_guard lock(mu_);
  processes_ = std::move(processes);
}

void MicUseSignal::set_mode(MicUseQueryMode mode) {
  std::lock_guard lock(mu_);
  mode_ = mode;
}

std::uint64_t MicUseSignal::queries() const {
  std::lock_guard lock(mu_);
  return queries_;
}

// The caller holds mu_, as this reads endpoints_ and processes_ without locking. With no matching
// endpoint the list is empty, which is still a successful answer.
MicUseApps MicUseSignal::answer_locked(std::uint32_t own_pid) const {
  MicUseApps apps;
  bool microphone = false;
  for (const auto& e : endpoints_) microphone = microphone || is_microphone_endpoint(e);
  if (!microphone) return apps;
  for (const auto& p : processes_) {
    if (p.pid == own_pid || p.window_title.empty() || !p.handle_readable) continue;
    apps.push_back(p.name);
  }
  return apps;
}

void MicUseSignal::query(std::uint32_t own_pid, MicUseCompletion done) {
  core::Result<MicUseApps> result;
  {
    std::lock_guard lock(mu_);
    ++queries_;
    switch (mode_) {
      case MicUseQueryMode::Hang:
        stuck_.push_back({own_pid, std::move(done)});
        return;
      case MicUseQueryMode::Fail:
        result = core::fail(core::ErrorKind::Unavailable, "the microphone query could not run");
        break;
      case MicUseQueryMode::Answer:
        result = answer_locked(own_pid);
        break;
    }
  }
  // std::mutex is not recursive, so a completion that calls query() or a setter would deadlock if
  // it ran inside the locked block.
  done(std::move(result));
}

void MicUseSignal::release_stuck() {
  std::vector<std::pair<MicUseCompletion, MicUseApps>> ready;
  {
    std::lock_guard lock(mu_);
    for (auto& s : stuck_) ready.emplace_back(std::move(s.done), answer_locked(s.own_pid));
    stuck_.clear();
  }
  for (auto& [done, apps] : ready) done(std::move(apps));
}

}  // namespace quelby::host
