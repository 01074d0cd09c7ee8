#pragma once
// The pipeline's events as a test sees them: an EventSink that keeps every
// event in order, safe to call from the pipeline's threads.
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dictation/dictation_options.h"

namespace quelby::dictation::test_events {

class EventRecorder {
public:
  EventSink sink() {
    return [this](std::string_view name, std::string_view payload) {
      std::lock_guard lock(mu_);
      events_.emplace_back(std::string(name), std::string(payload));
    };
  }
  std::vector<std::pair<std::string, std::string>> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  // The payloads of `name`, as sent.
  std::vector<std::string> payloads(std::string_view name) const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& [n, p] : events_) {
      if (n == name) out.push_back(p);
    }
    return out;
  }
  void clear() {
    std::lock_guard lock(mu_);
    events_.clear();
  }

private:
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> events_;
};

}  // namespace quelby::dictation::test_events
