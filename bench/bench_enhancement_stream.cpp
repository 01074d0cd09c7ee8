// The streamed AI enhancement of a dictation: from the model's first token
// leaving the fake model server (tests/fakes/llm_fake) to the start of the
// first chunk's paste into the simulated editor, that is the time beyond the
// paste itself. The desktop runs on a virtual clock, so the paste's fixed
// waits cost nothing. Target: p50 <= 5 ms.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "bench_support.h"
#include "core/http.h"
#include "dictation/dictation_services.h"
#include "dictation/dictation_state.h"
#include "dictation/delivery/enhancement.h"
#include "dictation/dictation_options.h"
#include "fakes/http_fake.h"
#include "fakes/llm_fake.h"
#include "host/shell.h"
#include "host/win32.h"
#include "input/app_classifier.h"
#include "input/foreground_elevation.h"
#include "input/input_state.h"
#include "input/text_injector.h"
#include "llm/llm_services.h"
#include "settings/settings_state.h"
#include "dictation/forwarding_injector.h"

namespace {

namespace w = quelby::host::win32;
namespace d = quelby::dictation;
namespace in = quelby::input;
using Clock = std::chrono::steady_clock;

constexpr const char* kReply =
    "So we ship the release on Friday, and then we review the numbers with the whole team on Monday morning, "
    "before the planning meeting starts.";

// The real injector, with the moment each streamed chunk's paste begins and ends.
class TimedInjector final : public quelby::test::ForwardingInjector {
public:
  using ForwardingInjector::ForwardingInjector;
  quelby::core::Status inject_chunk(in::ChunkedInjectionSession& session, std::string_view text) override {
    const auto begun = Clock::now();
    auto r = ForwardingInjector::inject_chunk(session, text);
    std::lock_guard lock(mu_);
    if (!first_begun_) {
      first_begun_ = begun;
      first_paste_ = Clock::now() - begun;
    }
    return r;
  }

  void reset() {
    std::lock_guard lock(mu_);
    first_begun_.reset();
  }
  std::optional<Clock::time_point> first_begun() {
    std::lock_guard lock(mu_);
    return first_begun_;
  }
  Clock::duration first_paste() {
    std::lock_guard lock(mu_);
    return first_paste_;
  }

private:
  std::mutex mu_;
  std::optional<Clock::time_point> first_begun_;
  Clock::duration first_paste_{};
};

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

std::vector<double> g_beyond_ms;
std::vector<double> g_paste_ms;

void BM_FirstTokenToFirstChunk(benchmark::State& state) {
  quelby::test::FakeLlmServer fake;
  std::mutex sent_mu;
  std::optional<Clock::time_point> sent;
  // The whole answer goes out in one write: its first event is the first token.
  fake.http().handle("POST", "/v1/chat/completions", [&](const quelby::test::CapturedRequest&) {
    std::string body;
    const std::string reply = kReply;
    for (std::size_t at = 0; at < reply.size(); at += 6) body += quelby::test::llm_delta_event(reply.substr(at, 6));
    body += quelby::test::kLlmDoneEvent;
    auto r = quelby::test::FakeResponse::text(std::move(body));
    r.headers["Content-Type"] = "text/event-stream";
    std::lock_guard lock(sent_mu);
    sent = Clock::now();
    return r;
  });

  auto clock = std::make_shared<w::VirtualClock>(w::VirtualClock::Mode::Auto);
  auto desktop = std::make_shared<w::Desktop>(w::DesktopOptions{.clock = clock});
  auto settings = std::make_shared<quelby::settings::SettingsState>();
  auto input = std::make_shared<in::InputState>();
  auto dictation = std::make_shared<d::DictationState>();
  input->desktop = desktop;
  input->elevation = std::make_shared<in::ForegroundElevation>(desktop);
  auto timed = std::make_shared<TimedInjector>(
      std::make_shared<in::ClipboardPasteInjector>(desktop, input->held_trigger_vk, input->elevation));
  input->text_injector = timed;
  input->app_context = std::make_shared<in::AppContext>(desktop);
  auto http = quelby::core::HttpClient::create();
  if (!http) return state.SkipWithError("no HTTP client");
  auto& s = settings->value;
  s.llm_enabled = true;
  s.llm_provider = "openai";
  s.llm_api_key = "sk-bench";
  s.llm_model = "gpt-4o-mini";
  s.llm_base_url = fake.base_url();
  s.llm_mode = "smart";
  s.dictation_incremental_paste = true;
  quelby::host::ShellBuilder builder;
  builder.manage(settings);
  builder.manage(input);
  builder.manage(dictation);
  builder.manage(std::make_shared<quelby::llm::LlmServices>(quelby::llm::LlmServices{
      quelby::llm::LlmClient{*http, quelby::llm::ProviderEndpoints::all_at(fake.base_url())}, nullptr, {}}));
  auto app = builder.build();
  if (!app) return state.SkipWithError("no shell");
  const auto handle = app->handle();
  const auto editor =
      desktop->open_app(w::AppSpec{.image_path = "C:\\Windows\\notepad.exe", .file_description = "Notepad"});
  const auto inputs = d::enhancement_inputs(handle);
  const auto options = d::dictation_options_from_settings(s);
  const d::EnhancementRequest request{.formatted_text = "so we ship the release on friday and then we review the "
                                                        "numbers with the whole team on monday morning",
                                      .mode = "smart",
                                      .custom_prompt = "",
                                      .app_name = "Notepad",
                                      .app_category = "document-editor"};
  for (auto _ : state) {
    desktop->set_window_text(editor, "");
    timed->reset();
    {
      std::lock_guard lock(sent_mu);
      sent.reset();
    }
    const auto out = d::enhance_dictation(inputs, options, request);
    const auto begun = timed->first_begun();
    std::optional<Clock::time_point> token;
    {
      std::lock_guard lock(sent_mu);
      token = sent;
    }
    if (!out.streamed || !begun || !token || desktop->window_text(editor).empty()) {
      return state.SkipWithError("the answer was not streamed into the editor");
    }
    g_beyond_ms.push_back(std::chrono::duration<double, std::milli>(*begun - *token).count());
    g_paste_ms.push_back(std::chrono::duration<double, std::milli>(timed->first_paste()).count());
  }
  desktop->shutdown();
}

BENCHMARK(BM_FirstTokenToFirstChunk)->Iterations(200)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  quelby::bench::MedianReporter reporter;
  quelby::bench::run_with(reporter, argc, argv);
  if (!g_beyond_ms.empty()) {
    std::printf("streamed enhancement, first model token to first pasted chunk beyond the paste: p50 %.3f ms, "
                "p90 %.3f ms over %zu dictations (target p50 5 ms); the first paste itself: p50 %.3f ms\n",
                percentile(g_beyond_ms, 0.5), percentile(g_beyond_ms, 0.9), g_beyond_ms.size(),
                percentile(g_paste_ms, 0.5));
  }
  return 0;
}
