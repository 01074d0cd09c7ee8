#pragma once
// A running shell with the overlay window, the settings, the dictation and
// audio state and a simulated desktop, whose overlay timers sleep on a
// virtual clock: a test moves the time and waits until every woken timer has
// done its work.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "audio/audio_state.h"
#include "dictation/dictation_state.h"
#include "dictation/overlay/overlay.h"
#include "host/shell.h"
#include "host/win32.h"
#include "input/input_state.h"
#include "settings/settings_state.h"
#include "support/recording_shell.h"
#include "support/test_support.h"

namespace quelby::dictation::overlay_fixture {

using std::chrono::milliseconds;
using namespace std::chrono_literals;

class OverlayFixture : public test::RecordingShell {
protected:
  static host::WindowConfig overlay_config() {
    host::WindowConfig c;
    c.label = std::string(kOverlayWindowLabel);
    c.size = {200, 48};
    c.visible = false;
    c.focus = false;
    c.focusable = false;
    c.decorations = false;
    return c;
  }

  void start_overlay(bool show_overlay_on = true, bool with_window = true,
                     host::WindowConfig window = overlay_config()) {
    settings->value.show_overlay = show_overlay_on;
    input->desktop = desktop;
    dictation->overlay_timers->sleep = [clock = clock](milliseconds d, std::stop_token stop) {
      clock->sleep_for(d);
      return !clock->is_shut_down() && !stop.stop_requested();
    };
    start([&](host::ShellBuilder& b) {
      b.manage(settings);
      b.manage(input);
      b.manage(dictation);
      b.manage(audio);
      if (with_window) b.window(window);
      if (extra_builder) extra_builder(b);
    });
  }

  void TearDown() override {
    clock->shutdown();
    loops_.clear();
  }

  // Runs one of the lifelong loops (keeper, watchdog) on a thread of its own.
  template <class Loop>
  void run_loop(Loop loop) {
    loops_.emplace_back([this, loop](std::stop_token stop) { loop(h(), stop); });
    ++loop_count_;
  }

  // Lets the loop run what is posted to it, then waits until every timer
  // thread is asleep again or done.
  void settle() {
    ASSERT_TRUE(h().run_on_loop([] {}));
    ASSERT_TRUE(test::eventually([&] {
      return clock->waiting_sleepers() == dictation->overlay_timers->threads.running() + loop_count_;
    }));
    ASSERT_TRUE(h().run_on_loop([] {}));
  }
  void advance(milliseconds d) {
    settle();
    clock->advance(d);
    settle();
  }

  host::Window overlay() { return *h().window(kOverlayWindowLabel); }
  bool overlay_visible() { return overlay().is_visible().value_or(false); }
  std::vector<Json> overlay_states() {
    std::vector<Json> out;
    for (auto& [name, payload] : events())
      if (name == kOverlayStateEvent) out.push_back(payload);
    return out;
  }
  void set_show_overlay(bool on) {
    std::lock_guard lock(settings->mutex);
    settings->value.show_overlay = on;
  }
  void set_saved(std::optional<host::Position> p) {
    std::lock_guard lock(settings->mutex);
    settings->value.overlay_pos_x = p ? std::optional<std::int32_t>(p->x) : std::nullopt;
    settings->value.overlay_pos_y = p ? std::optional<std::int32_t>(p->y) : std::nullopt;
  }
  // An application window in the foreground, covering `r`.
  void foreground(host::win32::RECT r) {
    host::win32::AppSpec spec;
    spec.image_path = "C:\\Apps\\editor.exe";
    spec.rect = r;
    desktop->open_app(spec);
  }

  // More of the shell (an invoke handler), set before start_overlay.
  std::function<void(host::ShellBuilder&)> extra_builder;
  std::shared_ptr<host::win32::VirtualClock> clock = std::make_shared<host::win32::VirtualClock>();
  std::shared_ptr<settings::SettingsState> settings = std::make_shared<settings::SettingsState>();
  std::shared_ptr<input::InputState> input = std::make_shared<input::InputState>();
  std::shared_ptr<DictationState> dictation = std::make_shared<DictationState>();
  std::shared_ptr<audio::AudioState> audio = std::make_shared<audio::AudioState>();
  std::shared_ptr<host::win32::Desktop> desktop = std::make_shared<host::win32::Desktop>();

private:
  std::vector<std::jthread> loops_;
  std::size_t loop_count_ = 0;
};

}  // namespace quelby::dictation::overlay_fixture
