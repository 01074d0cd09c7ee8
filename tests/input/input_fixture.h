#pragma once
// A simulated desktop with an application window in front, a virtual clock,
// the hotkey backend on it, and handlers that record every slot event.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "host/win32.h"
#include "input/hotkey_backend.h"
#include "input/hotkey_handlers.h"
#include "input/key_poller.h"
#include "input/mouse_hook.h"
#include "input/push_to_talk.h"
#include "support/log_capture.h"
#include "support/test_support.h"

namespace quelby::input::test_input {

// Every report of every handler, in arrival order: "push:dictation",
// "release:command", "hotkey:1", "failed:3", "captured:Mouse4".
class EventLog {
public:
  void add(std::string e) {
    {
      std::lock_guard lock(mu_);
      events_.push_back(std::move(e));
    }
    cv_.notify_all();
  }
  std::vector<std::string> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  // Waits until `n` events have arrived.
  bool wait_size(std::size_t n, std::chrono::milliseconds limit = test::kWaitLimit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return events_.size() >= n; });
  }
  bool wait_for(const std::string& e, std::chrono::milliseconds limit = test::kWaitLimit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return std::ranges::find(events_, e) != events_.end(); });
  }
  void clear() {
    std::lock_guard lock(mu_);
    events_.clear();
  }

private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> events_;
};

class RecordingPtt final : public PttHandler {
public:
  explicit RecordingPtt(EventLog& log, std::string tag = "") : log_(log), tag_(std::move(tag)) {}
  void on_push(std::string_view slot) override {
    if (before_push) before_push();
    log_.add(tag_ + "push:" + std::string(slot));
  }
  void on_release(std::string_view slot) override { log_.add(tag_ + "release:" + std::string(slot)); }
  std::function<void()> before_push;

private:
  EventLog& log_;
  std::string tag_;
};

class RecordingHotkeys final : public HotkeyHandler {
public:
  explicit RecordingHotkeys(EventLog& log) : log_(log) {}
  void on_hotkey(std::uint8_t slot) override { log_.add("hotkey:" + std::to_string(slot)); }
  void on_hold_release(std::uint8_t slot) override { log_.add("hold_release:" + std::to_string(slot)); }
  void on_mouse_button_captured(std::string_view button) override { log_.add("captured:" + std::string(button)); }
  void on_register_failed(std::uint8_t slot) override {
    // Logged once the test's own handling is done, so a test that waits for
    // the line sees what that handling did.
    if (on_failed) on_failed(slot);
    log_.add("failed:" + std::to_string(slot));
  }
  bool should_register_keyboard_hotkeys() override { return register_keyboard; }
  std::function<void(std::uint8_t)> on_failed;
  bool register_keyboard = true;

private:
  EventLog& log_;
};

class RecordingMouse final : public MouseTriggerHandler {
public:
  explicit RecordingMouse(EventLog& log, std::string tag = "") : log_(log), tag_(std::move(tag)) {}
  void on_push(std::string_view slot) override {
    if (before_push) before_push();
    log_.add(tag_ + "push:" + std::string(slot));
  }
  void on_release(std::string_view slot) override { log_.add(tag_ + "release:" + std::string(slot)); }
  void on_mouse_button_captured(std::string_view button) override {
    log_.add(tag_ + "captured:" + std::string(button));
  }
  std::function<void()> before_push;

private:
  EventLog& log_;
  std::string tag_;
};

// The log lines written while it lives (the ones held from before, which the
// logger replays when it is installed, are left out).
class InputLines {
public:
  std::size_t count(std::string_view needle) {
    const std::string t = text();
    std::size_t n = 0;
    for (auto at = t.find(needle); at != std::string::npos; at = t.find(needle, at + needle.size())) ++n;
    return n;
  }
  bool wait_count(std::string_view needle, std::size_t n) {
    return test::eventually([&] { return count(needle) >= n; });
  }
  std::string text() { return capture_.text().substr(skip_); }

private:
  test::LogCapture capture_;
  std::size_t skip_ = capture_.text().size();
};

using Bindings = std::vector<HotkeyBinding>;

class InputDesktopTest : public ::testing::Test {
protected:
  InputDesktopTest() {
    HotkeyBackendOptions o;
    o.hook_trace_enabled = [this] { return trace; };
    backend = std::make_unique<HotkeyBackend>(desktop, held, std::move(o));
  }
  ~InputDesktopTest() override {
    // Threads parked on the virtual clock wake only once the desktop ends.
    desktop->shutdown();
    backend->shutdown();
  }

  bool keyboard_hook_up() {
    return test::eventually([&] { return backend->push_to_talk().hook_installed(); });
  }
  bool mouse_hook_up() {
    return test::eventually([&] { return backend->mouse_hook().hook_installed(); });
  }
  // The keys the application window received, as "+vk" / "-vk" in hex.
  std::vector<std::string> app_keys() const {
    std::vector<std::string> out;
    for (const auto& k : desktop->received_keys(app)) out.push_back(fmt::format("{}{:x}", k.down ? '+' : '-', k.vk));
    return out;
  }
  bool desktop_down(std::uint32_t vk) const {
    return (static_cast<std::uint16_t>(desktop->GetAsyncKeyState(static_cast<int>(vk))) & 0x8000u) != 0;
  }
  // Lets the poller take one sample `after` the last: it waits on the clock
  // between samples, and is the only thread that does.
  void poll(std::chrono::nanoseconds after = kPollInterval) {
    const auto before = backend->key_poller().ticks();
    ASSERT_TRUE(clock->wait_for_sleepers(1, test::kWaitLimit));
    clock->advance(after);
    ASSERT_TRUE(test::eventually([&] { return backend->key_poller().ticks() > before; }));
  }
  // Moves the clock on and waits until the one thread sleeping on it has
  // woken, looked and gone back to sleep.
  void advance_and_resleep(std::chrono::nanoseconds d) {
    const auto sleeps = clock->sleeps();
    clock->advance(d);
    ASSERT_TRUE(test::eventually([&] { return clock->sleeps() > sleeps && clock->sleepers() == 1; }));
  }

  bool trace = false;
  std::shared_ptr<host::win32::VirtualClock> clock = std::make_shared<host::win32::VirtualClock>();
  std::shared_ptr<host::win32::Desktop> desktop =
      std::make_shared<host::win32::Desktop>(host::win32::DesktopOptions{.clock = clock});
  std::shared_ptr<HeldTriggerVk> held = std::make_shared<HeldTriggerVk>(0);
  host::win32::HWND app = desktop->open_app(host::win32::AppSpec{.image_path = "C:\\Windows\\notepad.exe",
                                                                 .file_description = "Notepad",
                                                                 .class_name = "Notepad",
                                                                 .title = "Untitled - Notepad"});
  std::unique_ptr<HotkeyBackend> backend;
  EventLog log;
};

}  // namespace quelby::input::test_input
