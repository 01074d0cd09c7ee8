// Pasting 10,000 characters into the focused editor of the simulated
// desktop: how long the caller is blocked, and how long the user's own
// clipboard content is away (from the program's write until it is back).
// On the real clock the Part's waits (30 ms settle, 250 ms for the
// application) dominate; on a virtual clock what is left is the work itself.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bench_support.h"
#include "host/win32.h"
#include "host/win32_clipboard.h"
#include "input/foreground_elevation.h"
#include "input/text_injector.h"

namespace {

namespace w = quelby::host::win32;
using quelby::input::ClipboardPasteInjector;
using quelby::input::ForegroundElevation;
using quelby::input::HeldTriggerVk;
using Clock = std::chrono::steady_clock;

std::string ten_thousand_chars() {
  std::string text;
  const std::string_view words[] = {"dictation ", "résumé ", "clipboard ", "naïve ", "paste ", "überall "};
  std::size_t chars = 0;
  for (std::size_t i = 0; chars < 10000; ++i) {
    const auto word = words[i % std::size(words)];
    for (std::size_t pos = 0; pos < word.size() && chars < 10000;) {
      const std::size_t start = pos;
      const auto lead = static_cast<unsigned char>(word[pos]);
      pos += lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
      text.append(word.substr(start, pos - start));
      ++chars;
    }
  }
  return text;
}

struct Rig {
  std::shared_ptr<w::Clock> clock;
  std::shared_ptr<w::Desktop> desktop;
  std::shared_ptr<HeldTriggerVk> held = std::make_shared<HeldTriggerVk>(0);
  std::unique_ptr<ClipboardPasteInjector> injector;
  w::HWND editor = 0;
  std::mutex mu;
  std::vector<Clock::time_point> changes;  // when the clipboard changed, on the real clock

  explicit Rig(std::shared_ptr<w::Clock> c) : clock(std::move(c)) {
    desktop = std::make_shared<w::Desktop>(w::DesktopOptions{.clock = clock});
    injector = std::make_unique<ClipboardPasteInjector>(desktop, held, std::make_shared<ForegroundElevation>(desktop));
    editor = desktop->open_app(w::AppSpec{.image_path = "C:\\Windows\\notepad.exe", .file_description = "Notepad"});
    const auto png = desktop->RegisterClipboardFormatW("PNG");
    desktop->other_set_clipboard({w::ClipboardItem{png, std::string(64 * 1024, '\x42')},
                                  w::ClipboardItem{w::CF_UNICODETEXT, w::utf16le_from_utf8("the user's copy")}});
    desktop->set_clipboard_listener([this](std::uint32_t) {
      std::lock_guard lock(mu);
      changes.push_back(Clock::now());
    });
  }
};

void report_away(benchmark::State& state, Rig& rig, double virtual_away_ms) {
  std::lock_guard lock(rig.mu);
  // Changes come in pairs: the program's write, then the restore.
  double away_ns = 0;
  std::size_t pairs = 0;
  for (std::size_t i = 0; i + 1 < rig.changes.size(); i += 2, ++pairs) {
    away_ns += std::chrono::duration<double, std::nano>(rig.changes[i + 1] - rig.changes[i]).count();
  }
  state.counters["clipboard_away_ms"] = virtual_away_ms >= 0 ? virtual_away_ms : (pairs ? away_ns / pairs / 1e6 : 0);
  state.counters["chars_per_s"] = benchmark::Counter(10000.0 * static_cast<double>(state.iterations()),
                                                     benchmark::Counter::kIsRate);
}

// Pastes the text into the emptied editor, once per iteration.
void paste_loop(benchmark::State& state, Rig& rig, const std::string& text) {
  for (auto _ : state) {
    state.PauseTiming();
    rig.desktop->set_window_text(rig.editor, "");
    state.ResumeTiming();
    auto st = rig.injector->clipboard_paste_inject(text, std::nullopt, false, true);
    if (!st) state.SkipWithError(st.error().message.c_str());
  }
}

void BM_Paste10k_RealClock(benchmark::State& state) {
  Rig rig(std::make_shared<w::RealClock>());
  paste_loop(state, rig, ten_thousand_chars());
  report_away(state, rig, -1);
}

void BM_Paste10k_Work(benchmark::State& state) {
  auto clock = std::make_shared<w::VirtualClock>(w::VirtualClock::Mode::Auto);
  Rig rig(clock);
  const auto before = clock->now();
  paste_loop(state, rig, ten_thousand_chars());
  // On the virtual clock the clipboard is away for exactly the waits.
  const double per_paste_ms =
      std::chrono::duration<double, std::milli>(clock->now() - before).count() / static_cast<double>(state.iterations());
  report_away(state, rig, per_paste_ms);
}

BENCHMARK(BM_Paste10k_RealClock)->Iterations(8)->Repetitions(3)->ReportAggregatesOnly(true)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Paste10k_Work)->Repetitions(5)->ReportAggregatesOnly(true)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  quelby::bench::MedianReporter reporter;
  quelby::bench::run_with(reporter, argc, argv);
  const double real_ms = reporter.median_ns("BM_Paste10k_RealClock") / 1e6;
  const double work_us = reporter.median_us("BM_Paste10k_Work");
  if (real_ms > 0) std::printf("paste of 10,000 characters: %.1f ms in all (the waits are 280 ms)\n", real_ms);
  if (work_us > 0) std::printf("its work without the waits: %.0f us\n", work_us);
  return 0;
}
