// A streamed dictation end to end: the simulated microphone plays speech,
// the capture streams to the fake recogniser the fake cloud service routes
// it to (Deepgram, AssemblyAI or the service's own realtime relay), the service's words come back as they arrive, and the joined final
// transcript is what lands in the focused editor. A stream that fails hands
// the capture to the batch upload.
#include "dictation/capture/cloud_streaming.h"

#include <nlohmann/json.hpp>

#include "audio/audio_state.h"
#include "core/process.h"
#include "core/thread.h"
#include "dictation/capture/capture_start.h"
#include "dictation/delivery/dictation_session.h"
#include "dictation/dictation_desktop.h"
#include "dictation/hotkeys/hotkey_actions.h"
#include "fakes/fake_assemblyai.h"
#include "fakes/fake_deepgram.h"
#include "fakes/fake_voxtral.h"
#include "settings/history_store.h"
#include "stt_cloud/streaming.h"

namespace quelby::dictation {
namespace {

const std::filesystem::path& streamed_speech_wav() {
  static test::TempDir dir;
  static const std::filesystem::path path = [] {
    const auto p = dir / "speech.wav";
    core::ProcessOptions o;
    o.argv = {"espeak-ng", "-w", p.string(), "we ship on friday, then we rest"};
    auto espeak = core::Process::spawn(o);
    if (espeak) (void)espeak->wait();
    return p;
  }();
  return path;
}

class CloudStreamingDictation : public test_desktop::DictationDesktop {
protected:
  void SetUp() override {
    host::AudioDevice mic;
    mic.id = mic.name = "Desk Mic";
    mic.is_default = true;
    mic.config = {1, 48000, host::SampleFormat::F32};
    mic.block_frames = 480;
    mic.signal = host::AudioSignal::wav(streamed_speech_wav());
    host::AudioSystemOptions o;
    o.capture_devices = {mic};
    o.pace = 4.0;
    audio->devices = std::make_shared<host::AudioSystem>(std::move(o));

    auto& s = settings->value;
    s.stt_backend = "cloud";
    s.cloud_stt_enabled = true;
    s.cloud_user_email = "ada@example.com";
    s.auto_stop_enabled = false;
    s.hotkey_mode = "toggle";
    s.media_pause_on_record = false;
    s.surrounding_field_enabled = false;
    s.llm_enabled = false;
    s.language = "";
    s.user_vocabulary = {"Friday"};
    EXPECT_TRUE(keyring->set("quelby-cloud", "ada@example.com", "device-token"));

    cloud.respond("POST", "/api/stt/streaming/assemblyai-token", 503, R"({"error":"no_route"})");
    cloud.respond("POST", "/api/stt/streaming/deepgram-token", 200, R"({"token":"dg-token","speech_model":"nova-3"})");
    cloud.respond("POST", "/api/stt/streaming/deepgram-usage", 200, "{}");
    cloud.respond("POST", "/api/stt/transcribe", 200, R"({"text":"words from the batch upload"})");

    streaming->deepgram.url = deepgram.url();
    streaming->deepgram.socket.extra_ca_pem = deepgram.ca_pem();
    streaming->deepgram.startup_probe = std::chrono::milliseconds(100);

    services->dictation_session = [](const host::AppHandle& a, settings::AppSettings snap) {
      dictation_session(a, std::move(snap));
    };
    dictation->crash_breadcrumb = [crumbs = crumbs](core::Breadcrumb b) {
      std::lock_guard lock(crumbs->mu);
      crumbs->got.push_back(b.type + "|" + b.category + "|" + b.level + "|" + b.message);
    };
    DictationDesktop::SetUp();
    h().manage(audio);
    h().manage(streaming);
  }

  void TearDown() override {
    // The streamed session ends on a thread of its own.
    EXPECT_TRUE(core::reaper_wait_idle(test::kWaitLimit));
    DictationDesktop::TearDown();
  }

  void dictate() {
    capture_focused_app_before_recording(h());
    ASSERT_TRUE(claim_capture(h(), CaptureMode::Dictation));
    start_recording(h());
    // Long enough that the service answers words while the user speaks.
    ASSERT_TRUE(test::eventually([&] { return audio->capture.buffer->get().size() >= 72000; }));
    stop_recording_and_transcribe(h());
    ASSERT_TRUE(test::eventually([&] {
      return !payloads_of("transcription-done").empty() && current_capture_mode(h()) == CaptureMode::Idle;
    }));
  }

  // The crash reporter's breadcrumbs, as "type|category|level|message".
  struct Crumbs {
    std::mutex mu;
    std::vector<std::string> got;
  };
  std::vector<std::string> breadcrumbs() {
    std::lock_guard lock(crumbs->mu);
    return crumbs->got;
  }

  std::shared_ptr<Crumbs> crumbs = std::make_shared<Crumbs>();
  std::shared_ptr<audio::AudioState> audio = std::make_shared<audio::AudioState>();
  std::shared_ptr<stt_cloud::StreamingState> streaming = std::make_shared<stt_cloud::StreamingState>();
  test::FakeDeepgram deepgram{[] {
    test::DeepgramScript script;
    script.finals = {"we ship on Friday,", "then we rest"};
    script.audio_bytes_per_final = 32000;  // a second of audio each
    script.answer_delay = std::chrono::seconds(1);  // the rest comes well after the stop
    return script;
  }()};
};

TEST_F(CloudStreamingDictation, TheJoinedFinalTranscriptIsPastedIntoTheEditor) {
  const auto editor = open("notepad.exe", "Notepad");
  dictate();
  EXPECT_EQ(desktop->window_text(editor), "We ship on Friday, then we rest.");
  const auto entries = settings::history_store_load(dir.path());
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].raw_text, "we ship on Friday, then we rest");

  ASSERT_TRUE(deepgram.wait_ended(1, test::kWaitLimit));
  const auto session = deepgram.sessions().at(0);
  EXPECT_EQ(session.upgrade.header("Authorization"), "Bearer dg-token");
  EXPECT_NE(session.upgrade.query.find("&keyterm=Friday"), std::string::npos);
  // Speech went out while the user was still speaking, in whole 100 ms frames.
  ASSERT_GE(session.received.size(), 3u);
  EXPECT_EQ(session.received[0].kind, test::WsFrame::Kind::Binary);
  EXPECT_EQ(session.received[0].data.size(), 3200u);
  EXPECT_GE(session.audio_bytes, 44000u);
  // No batch upload was needed.
  for (const auto& r : cloud.requests()) EXPECT_NE(r.path, "/api/stt/transcribe");
  EXPECT_EQ(breadcrumbs(), std::vector<std::string>{"default|cloud_stt_streaming|info|streaming dictation succeeded"});
}

TEST_F(CloudStreamingDictation, AStreamThatBreaksOffFallsBackToTheBatchUpload) {
  test::FakeDeepgram breaking([](test::WsPeer& peer, auto read) {
    if (read()) peer.drop();
  });
  streaming->deepgram.url = breaking.url();
  streaming->deepgram.socket.extra_ca_pem = breaking.ca_pem();
  streaming->timings.first_piece = std::chrono::milliseconds(200);
  const auto editor = open("notepad.exe", "Notepad");
  dictate();
  EXPECT_EQ(desktop->window_text(editor), "Words from the batch upload.");
  const auto crumbs = breadcrumbs();
  ASSERT_EQ(crumbs.size(), 1u);
  EXPECT_TRUE(crumbs[0].starts_with("default|cloud_stt_streaming|warning|streaming failed: ")) << crumbs[0];
}

// The first words came while the user spoke; the service never answers
// Finalize, so the rest of what was said is not in hand: the recording goes
// to the batch upload, and the breadcrumb says the stream failed.
TEST_F(CloudStreamingDictation, AnUnansweredEndOfInputFallsBackToTheBatchUpload) {
  auto script = deepgram.script();
  script.answer_finalize = false;
  deepgram.set_script(script);
  streaming->timings.first_piece = std::chrono::milliseconds(1500);
  const auto editor = open("notepad.exe", "Notepad");
  dictate();
  EXPECT_EQ(desktop->window_text(editor), "Words from the batch upload.");
  const auto entries = settings::history_store_load(dir.path());
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].raw_text, "words from the batch upload");
  EXPECT_EQ(breadcrumbs(), std::vector<std::string>{"default|cloud_stt_streaming|warning|streaming failed: Cloud streaming "
                                                    "did not answer the end of input before timeout"});
}

// A stream that ends with a turn of spaces only (Deepgram's reader drops
// blank finals, AssemblyAI's ended turns come as they are).
TEST_F(CloudStreamingDictation, AnEmptyStreamedTranscriptFallsBackWithItsBreadcrumb) {
  test::AssemblyAiScript script;
  script.turns = {"  "};
  test::FakeAssemblyAi assemblyai(script);
  streaming->assemblyai.url = assemblyai.url();
  streaming->assemblyai.socket.extra_ca_pem = assemblyai.ca_pem();
  cloud.respond("POST", "/api/stt/streaming/assemblyai-token", 200, R"({"token":"aai-token"})");
  cloud.respond("POST", "/api/stt/streaming/assemblyai-usage", 200, "{}");
  const auto editor = open("notepad.exe", "Notepad");
  dictate();
  EXPECT_EQ(desktop->window_text(editor), "Words from the batch upload.");
  EXPECT_EQ(breadcrumbs(),
            std::vector<std::string>{"default|cloud_stt_streaming|warning|streaming returned empty; falling back to batch"});
}

TEST_F(CloudStreamingDictation, AnAssemblyAiRoutePastesItsJoinedTurns) {
  test::AssemblyAiScript script;
  script.turns = {"we ship on Friday,", "then we rest"};
  script.audio_bytes_per_turn = 32000;
  test::FakeAssemblyAi assemblyai(script);
  streaming->assemblyai.url = assemblyai.url();
  streaming->assemblyai.socket.extra_ca_pem = assemblyai.ca_pem();
  cloud.respond("POST", "/api/stt/streaming/assemblyai-token", 200, R"({"token":"aai-token"})");
  cloud.respond("POST", "/api/stt/streaming/assemblyai-usage", 200, "{}");
  const auto editor = open("notepad.exe", "Notepad");
  dictate();
  EXPECT_EQ(desktop->window_text(editor), "We ship on Friday, then we rest.");
  ASSERT_TRUE(assemblyai.wait_ended(1, test::kWaitLimit));
  const auto session = assemblyai.sessions().at(0);
  EXPECT_NE(session.upgrade.query.find("keyterms_prompt=%5B%22Friday%22%5D"), std::string::npos);
  EXPECT_GE(session.audio_bytes, 44000u);
  // The session was ended and its usage reported; no batch upload.
  ASSERT_TRUE(test::eventually([&] {
    for (const auto& r : cloud.requests()) {
      if (r.path == "/api/stt/streaming/assemblyai-usage") return true;
    }
    return false;
  }));
  for (const auto& r : cloud.requests()) EXPECT_NE(r.path, "/api/stt/transcribe");
  EXPECT_TRUE(deepgram.sessions().empty());
}

TEST_F(CloudStreamingDictation, AVoxtralRoutePastesTheRelaysTranscriptions) {
  test::VoxtralScript script;
  script.secret = "device-token";
  script.texts = {"we ship on Friday,", "then we rest"};
  test::FakeVoxtral voxtral(script);
  streaming->voxtral.relay_host = voxtral.host();
  streaming->voxtral.socket.extra_ca_pem = voxtral.ca_pem();
  streaming->voxtral.startup_wait = std::chrono::milliseconds(100);
  cloud.respond("POST", "/api/stt/streaming/deepgram-token", 503, R"({"error":"no_route"})");
  cloud.respond("POST", "/api/stt/realtime/voxtral/start", 200,
                R"({"session_id":"vx-1","websocket_path":"/api/stt/realtime/voxtral/ws/vx-1"})");
  const auto editor = open("notepad.exe", "Notepad");
  dictate();
  EXPECT_EQ(desktop->window_text(editor), "We ship on Friday, then we rest.");
  ASSERT_TRUE(voxtral.wait_ended(1, test::kWaitLimit));
  const auto session = voxtral.sessions().at(0);
  EXPECT_EQ(session.upgrade.query, "auth=device-token");
  EXPECT_GE(session.audio_bytes, 44000u);
  for (const auto& r : cloud.requests()) EXPECT_NE(r.path, "/api/stt/transcribe");
}

}  // namespace
}  // namespace quelby::dictation
