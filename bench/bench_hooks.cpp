// From a key or button event entering the desktop's low-level hooks to the
// slot handler being called on the dispatch worker: the push-to-talk hook
// (press and release of Right Ctrl) and the mouse-button hook (Mouse4).
// Counters: p50 and p99 in microseconds, and the 1 ms target as a multiple
// of the p99 (above 1 meets it).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "host/win32.h"
#include "input/hotkey_backend.h"
#include "input/mouse_hook.h"
#include "input/push_to_talk.h"

namespace {

using namespace quelby;
namespace w = host::win32;
using Clock = std::chrono::steady_clock;

// Notes when each report arrives.
class Stamps {
public:
  void stamp() {
    {
      std::lock_guard lock(mu_);
      at_ = Clock::now();
      ++count_;
    }
    cv_.notify_all();
  }
  // Waits for report number `n` and answers when it arrived.
  Clock::time_point wait(std::uint64_t n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return count_ >= n; });
    return at_;
  }

private:
  std::mutex mu_;
  std::condition_variable cv_;
  Clock::time_point at_{};
  std::uint64_t count_ = 0;
};

class StampPtt final : public input::PttHandler {
public:
  explicit StampPtt(Stamps& s) : s_(s) {}
  void on_push(std::string_view) override { s_.stamp(); }
  void on_release(std::string_view) override { s_.stamp(); }

private:
  Stamps& s_;
};

class StampMouse final : public input::MouseTriggerHandler {
public:
  explicit StampMouse(Stamps& s) : s_(s) {}
  void on_push(std::string_view) override { s_.stamp(); }
  void on_release(std::string_view) override { s_.stamp(); }
  void on_mouse_button_captured(std::string_view) override {}

private:
  Stamps& s_;
};

void report(benchmark::State& state, std::vector<double>& us) {
  std::sort(us.begin(), us.end());
  const double p50 = us[us.size() / 2];
  const double p99 = us[std::min(us.size() - 1, us.size() * 99 / 100)];
  state.counters["p50_us"] = p50;
  state.counters["p99_us"] = p99;
  state.counters["target_over_p99"] = 1000.0 / std::max(p99, 1e-3);
}

// One press and one release per iteration, each timed on its own.
template <class Press, class Release>
void run(benchmark::State& state, Stamps& stamps, Press press, Release release) {
  std::vector<double> us;
  us.reserve(1 << 16);
  std::uint64_t n = 0;
  for (auto _ : state) {
    for (int edge = 0; edge < 2; ++edge) {
      const auto t0 = Clock::now();
      if (edge == 0) {
        press();
      } else {
        release();
      }
      const auto t1 = stamps.wait(++n);
      us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    }
  }
  report(state, us);
}

void BM_ptt_hook_to_slot_event(benchmark::State& state) {
  auto desktop = std::make_shared<w::Desktop>();
  input::HotkeyBackend backend(desktop, nullptr);
  Stamps stamps;
  backend.push_to_talk_configure({{"Right Ctrl", input::HotkeySlot::Dictation}, {"Alt+X", input::HotkeySlot::Command}},
                                 std::make_shared<StampPtt>(stamps));
  while (!backend.push_to_talk().hook_installed()) std::this_thread::yield();
  run(state, stamps, [&] { desktop->key_down(w::VK_RCONTROL); }, [&] { desktop->key_up(w::VK_RCONTROL); });
  desktop->shutdown();
}

void BM_mouse_hook_to_slot_event(benchmark::State& state) {
  auto desktop = std::make_shared<w::Desktop>();
  input::HotkeyBackend backend(desktop, nullptr);
  Stamps stamps;
  backend.mouse_hook_configure({{"Mouse4", input::HotkeySlot::Dictation}}, std::make_shared<StampMouse>(stamps));
  while (!backend.mouse_hook().hook_installed()) std::this_thread::yield();
  run(state, stamps, [&] { desktop->mouse_down(w::MouseButton::X1); }, [&] { desktop->mouse_up(w::MouseButton::X1); });
  desktop->shutdown();
}

BENCHMARK(BM_ptt_hook_to_slot_event)->UseRealTime();
BENCHMARK(BM_mouse_hook_to_slot_event)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
