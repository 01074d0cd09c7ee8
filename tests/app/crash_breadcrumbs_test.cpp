// The crash reporter's breadcrumbs as start-up connects them: each part that
// leaves one (the microphone chain, the meeting's loopback cascade, the
// streamed dictation, the calendar's token requests) reaches the reporter,
// and a crash planted after it sends it to the crash-report endpoint.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "app/app_state.h"
#include "app/telemetry_wiring.h"
#include "audio/audio_state.h"
#include "audio/mic_dsp.h"
#include "calendar/calendar_services.h"
#include "calendar/google_calendar_tokens.h"
#include "core/panic.h"
#include "core/thread.h"
#include "dictation/dictation_state.h"
#include "fakes/http_fake.h"
#include "meeting/capture/system_capture.h"
#include "meeting/meeting_state.h"
#include "meeting/session/meeting_config.h"
#include "meeting/session/system_audio_start.h"
#include "support/running_app.h"
#include "support/test_support.h"
#include "telemetry/crash_reports.h"

namespace quelby::app {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

// This goes before the @ in the DSN, so parse_dsn has a key to read; the fake endpoint answers
// without looking at it.
constexpr const char* kKey = "0123456789abcdef0123456789abcdef";

// The planted start error makes the render side fail. The meeting step pairs it with a process
// loopback set to Fail, so neither loopback method can deliver.
host::AudioDevice render_device() {
  host::AudioDevice d;
  d.id = "spk";
  d.name = "Speakers";
  d.mix_format.sample_rate = 48000;
  d.render_faults.start_error = "AUDCLNT_E_SERVICE_NOT_RUNNING";
  return d;
}

// Its format differs from the 48000 Hz speakers: 441 frames at 44100 Hz make one block of 10 ms.
host::AudioDevice stereo_mix() {
  host::AudioDevice d;
  d.id = "mix";
  d.name = "Stereo Mix (Realtek Audio)";
  d.config = {2, 44100, host::SampleFormat::I16};
  d.block_frames = 441;
  return d;
}

class CrashBreadcrumbs : public ::testing::Test {
protected:
  // The order matters: the endpoint has its answer ready before a reporter can send to it, and the
  // reporter exists before its sink is handed to the application state and the calendar.
  void SetUp() override {
    endpoint.respond("POST", "/api/42/envelope/", 200, "{}");
    telemetry::CrashReportOptions o;
    // The fake server's port is known only at run time, so the DSN is put together here. Its last
    // part, 42, is the project that appears in the path /api/42/envelope/ above.
    o.dsn = telemetry::parse_dsn(std::string("http://") + kKey + "@127.0.0.1:" + std::to_string(endpoint.port()) + "/42");
    ASSERT_TRUE(o.dsn);
    reporter = telemetry::crash_reporting_init(std::move(o));
    state = app_state_new(settings::app_settings_default());
    connect_crash_breadcrumbs(*state, calendar, reporter.breadcrumb_sink());
  }

  // A panic on a thread of its own, as a crash of a worker is; answers the
  // breadcrumbs of the envelope it sent.
  json plant_crash() {
    // The endpoint keeps the requests of earlier crashes, so the wait is for one more than it
    // holds now. With one request per crash, the fourth call starts at 3 and waits for 4.
    const std::size_t before = endpoint.request_count();
    // The panic has to end this thread and not the process, since the test goes on after join().
    core::spawn_named("planted-crash", [] { core::panic("planted crash"); }).join();
    EXPECT_TRUE(endpoint.wait_for_requests(before + 1, 10s));
    const auto requests = endpoint.requests();
    // The EXPECT above does not return. After a timeout this keeps back() from reading an empty
    // list or the envelope of an earlier crash; the null json has size 0, which the callers'
    // ASSERTs catch.
    if (requests.size() <= before) return json();
    const std::string& body = requests.back().body;
    // The event is what follows the second newline: in "H\nI\nP" the newlines are at 1 and 3, so
    // substr(4) gives "P". The parse takes all the rest, so the envelope must hold a single item.
    const auto event = json::parse(body.substr(body.find('\n', body.find('\n') + 1) + 1));
    EXPECT_EQ(event["exception"]["values"][0]["value"], "planted crash");
    return event.value("breadcrumbs", json::object()).value("values", json::array());
  }

  // Members are destroyed from the last to the first: the calendar and the state, which were given
  // the sink, go before the reporter, and the endpoint outlasts them all.
  test::FakeHttpServer endpoint;
  telemetry::CrashReportGuard reporter;
  std::shared_ptr<AppState> state;
  calendar::CalendarServices calendar;
};

// The steps build on each other. Crumbs add up from crash to crash, so each step looks at the last
// one and the final count depends on all the steps before it.
TEST_F(CrashBreadcrumbs, EachPartsBreadcrumbGoesWithTheNextCrash) {
  // The microphone chain's silence guard: a constant offset through the high-pass.
  {
    std::lock_guard lock(state->audio->capture.mic_dsp->mutex);
    audio::MicDsp& dsp = state->audio->capture.mic_dsp->value;
    std::atomic<bool> active{false};
    audio::mic_dsp_build(dsp, 48000, audio::MicDspSwitches{true, true, false, false}, active);
    std::vector<float> dc;
    // 200 blocks of 480 samples at 48000 Hz are two seconds of sound. The filter takes a constant
    // towards zero while the input's RMS stays at 0.5, the value checked in the crumb.
    for (int i = 0; i < 200; ++i) {
      // The block is filled again each round, so every call gets the full offset even when
      // processing has changed the buffer.
      dc.assign(480, 0.5f);
      ASSERT_TRUE(audio::mic_dsp_process(dsp, dc));
    }
  }
  json crumbs = plant_crash();
  ASSERT_FALSE(crumbs.empty());
  EXPECT_EQ(crumbs.back()["category"], "mic_dsp.regression");
  EXPECT_EQ(crumbs.back()["level"], "warning");
  EXPECT_EQ(crumbs.back()["type"], "default");
  EXPECT_EQ(crumbs.back()["message"], "mic_dsp produced silence from non-silent input");
  EXPECT_EQ(crumbs.back()["data"]["hpf_enabled"], true);
  EXPECT_EQ(crumbs.back()["data"]["rnnoise_enabled"], false);
  EXPECT_NEAR(crumbs.back()["data"]["input_rms"].get<double>(), 0.5, 1e-6);

  // The meeting's system channel when both loopback methods fail.
  host::ShellBuilder builder;
  auto shell = test::RunningApp::start(builder);
  ASSERT_TRUE(shell);
  host::AudioSystemOptions ao;
  ao.render_devices = {render_device()};
  ao.process_loopback = host::LoopbackActivation::Fail;
  ao.capture_devices = {stereo_mix()};
  host::AudioSystem audio(ao);
  meeting::MeetingSessionOptions mo;
  mo.aec_enabled = false;
  meeting::start_meeting_system_audio(*state->meeting, commands::app_emit(shell->handle()), audio, mo);
  meeting::meeting_capture_stop(*state->meeting);
  crumbs = plant_crash();
  // This must be an ASSERT, because the index size() - 2 below would wrap around with fewer than
  // two crumbs.
  ASSERT_GE(crumbs.size(), 2u);
  EXPECT_EQ(crumbs.back()["category"], "meeting-audio");
  EXPECT_EQ(crumbs.back()["level"], "error");
  EXPECT_TRUE(crumbs.back()["data"]["last_failure"].get<std::string>().starts_with("audio capture backend: "))
      << crumbs.back().dump();
  EXPECT_EQ(crumbs[crumbs.size() - 2]["category"], "mic_dsp.regression");  // still carried

  // The calendar's refused token refresh.
  core::HttpResponse refused;
  // The status and the JSON error code together describe a refused grant. The returned rejection
  // is dropped, as only the crumb it leaves is of interest here.
  refused.status = 400;
  refused.reason = "Bad Request";
  refused.body = R"({"error":"invalid_grant","error_description":"Token has been expired or revoked."})";
  (void)calendar::google_oauth_rejection(refused, "refresh", calendar.breadcrumb);
  crumbs = plant_crash();
  ASSERT_FALSE(crumbs.empty());
  EXPECT_EQ(crumbs.back()["category"], "google-calendar");
  EXPECT_EQ(crumbs.back()["message"], "token-refresh InvalidGrant");
  EXPECT_EQ(crumbs.back()["level"], "error");

  // The streamed dictation's outcome, through the sink the dictation state holds.
  ASSERT_TRUE(state->dictation->crash_breadcrumb);
  core::Breadcrumb streamed;
  streamed.category = "cloud_stt_streaming";
  streamed.level = "warning";
  streamed.message = "streaming failed: upload refused for Bearer sk-live-0123456789abcdef";
  state->dictation->crash_breadcrumb(streamed);
  crumbs = plant_crash();
  // Exactly one crumb came from each of the four steps: microphone, meeting, calendar and
  // dictation. The planted crashes themselves add none.
  ASSERT_EQ(crumbs.size(), 4u);
  EXPECT_EQ(crumbs.back()["category"], "cloud_stt_streaming");
  // The text given to the sink still held the token, so it was replaced somewhere between the sink
  // and the request the endpoint received.
  EXPECT_EQ(crumbs.back()["message"], "streaming failed: upload refused for Bearer [redacted]");
}

}  // namespace
}  // namespace quelby::app
