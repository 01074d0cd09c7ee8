#pragma once
// A running shell with a hidden "main" window whose emitted events are
// recorded in order, for tests of code that talks to the front end.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/shell.h"
#include "support/running_app.h"

namespace quelby::test {

class RecordingShell : public ::testing::Test {
protected:
  using Json = nlohmann::json;

  // Builds the shell; `extra` adds managed state and windows.
  void start(const std::function<void(host::ShellBuilder&)>& extra = {}) {
    host::ShellBuilder builder;
    host::WindowConfig main;
    main.label = "main";
    main.visible = false;
    builder.window(main);
    if (extra) extra(builder);
    auto app = RunningApp::start(builder);
    ASSERT_TRUE(app) << app.error().message;
    app_.emplace(std::move(*app));
    h().subscribe_emitted([e = emitted_](const host::Event& ev) {
      std::lock_guard lock(e->mu);
      e->events.push_back(ev);
      e->cv.notify_all();
    });
  }

  std::vector<std::pair<std::string, Json>> events() {
    std::lock_guard lock(emitted_->mu);
    std::vector<std::pair<std::string, Json>> out;
    for (const auto& e : emitted_->events) out.emplace_back(e.name, Json::parse(e.payload));
    return out;
  }
  // The payload text as emitted, key order included.
  std::string raw_payload(std::size_t i) {
    std::lock_guard lock(emitted_->mu);
    return emitted_->events.at(i).payload;
  }
  void clear() {
    std::lock_guard lock(emitted_->mu);
    emitted_->events.clear();
  }
  host::AppHandle& h() { return app_->handle(); }
  host::Window main_window() { return *h().window("main"); }

  struct Emitted {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<host::Event> events;
  };
  std::shared_ptr<Emitted> emitted_ = std::make_shared<Emitted>();
  std::optional<RunningApp> app_;
};

}  // namespace quelby::test
