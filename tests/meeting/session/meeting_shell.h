#pragma once
// A running shell for whole meetings: the meeting commands behind the
// bridge, a simulated microphone and playback mix running faster than real
// time, the session's clock and sleep on that simulated clock, the fake
// echo-cancellation helper, the calendar cache, a roaming home of its own
// (the meetings folder), and the hooks to the dictation side recorded.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "audio/audio_state.h"
#include "calendar/calendar_sync_state.h"
#include "commands/dispatch.h"
#include "core/process.h"
#include "host/audio.h"
#include "meeting/meeting_commands.h"
#include "meeting/meeting_state.h"
#include "meeting/record/meeting_audio_files.h"
#include "meeting/record/meeting_history.h"
#include "meeting/record/meeting_paths.h"
#include "settings/settings_state.h"
#include "stt_local/stt_local_state.h"
#include "support/recording_shell.h"
#include "support/test_support.h"
#include "support/whisper_test_models.h"
#include "test_paths.h"

namespace quelby::meeting::test_session {

using namespace std::chrono_literals;

// espeak-ng saying `text`, at 16 kHz; made once per text.
inline const std::vector<float>& spoken(const std::string& text) {
  static std::mutex mu;
  static std::map<std::string, std::vector<float>> made;
  std::lock_guard lock(mu);
  if (auto it = made.find(text); it != made.end()) return it->second;
  test::TempDir tmp;
  const auto path = tmp / "speech.wav";
  auto r = core::run_capture({"espeak-ng", "-w", path.string(), text}, std::chrono::seconds(30));
  EXPECT_TRUE(r && r->status.success()) << "espeak-ng";
  auto samples = read_meeting_wav_16k(path);
  EXPECT_TRUE(samples) << (samples ? "" : samples.error().message);
  return made.emplace(text, samples ? *samples : std::vector<float>{}).first->second;
}

// `seconds` of `clip` repeated, at 16 kHz.
inline std::vector<float> repeated(const std::vector<float>& clip, double seconds) {
  std::vector<float> out;
  const auto n = static_cast<std::size_t>(seconds * 16000);
  while (!clip.empty() && out.size() < n) out.insert(out.end(), clip.begin(), clip.end());
  out.resize(n);
  return out;
}

// `samples` (16 kHz) at `rate` by linear interpolation.
inline std::vector<float> at_rate(const std::vector<float>& samples, std::uint32_t rate) {
  if (rate == 16000 || samples.empty()) return samples;
  const std::size_t n = samples.size() * rate / 16000;
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double pos = double(i) * 16000.0 / rate;
    const std::size_t a = std::min<std::size_t>(std::size_t(pos), samples.size() - 1);
    const std::size_t b = std::min(a + 1, samples.size() - 1);
    const double f = pos - double(a);
    out[i] = float(samples[a] * (1.0 - f) + samples[b] * f);
  }
  return out;
}

inline double rms_of(std::span<const float> v) {
  if (v.empty()) return 0.0;
  double s = 0.0;
  for (float x : v) s += double(x) * x;
  return std::sqrt(s / double(v.size()));
}

// The microphone a meeting records from: a signal at a device rate.
struct MicSpec {
  std::uint32_t rate = 48000;
  std::uint16_t channels = 1;
  host::AudioSignal signal = host::AudioSignal::silence();
  host::AudioDeviceFaults faults;
};

inline constexpr double kPace = 5.0;

class MeetingShell : public test::RecordingShell {
protected:
  using Json = nlohmann::json;

  // The meeting's threads call the hooks below: they end before the members go.
  ~MeetingShell() override {
    if (!app_) return;
    if (meeting->lifecycle.active()) (void)invoke("stop_meeting_session");
    (void)test::eventually([&] { return meeting->lifecycle.phase() == MeetingPhase::Idle; }, 30s);
    meeting->threads.stop_all();
    app_.reset();
  }

  // `render`: whether the computer has a playback device (the system channel).
  void start_meeting_shell(MicSpec mic = {}, bool render = true, std::function<void(host::AudioSystemOptions&)> tweak = {}) {
    host::AudioSystemOptions o;
    host::AudioDevice d;
    d.id = d.name = "Desk Mic";
    d.is_default = true;
    d.config = {mic.channels, mic.rate, host::SampleFormat::F32};
    d.block_frames = mic.rate / 10;  // 100 ms blocks keep the fast clock steady
    d.signal = std::move(mic.signal);
    d.faults = mic.faults;
    o.capture_devices = {d};
    if (render) {
      host::AudioDevice spk;
      spk.id = "spk";
      spk.name = "Speakers";
      o.render_devices = {spk};
    }
    o.process_loopback = host::LoopbackActivation::Fail;
    o.pace = kPace;
    if (tweak) tweak(o);
    devices = std::make_shared<host::AudioSystem>(o);
    audio->devices = devices;
    meeting_runtime_on_audio_clock(*meeting->runtime, devices);
    meeting->aec_helper_path = [this]() -> std::optional<std::filesystem::path> { return helper; };
    connect_hooks();
    commands::ArmRegistry arms;
    register_meeting_commands(arms);
    dispatcher = commands::Dispatcher::create(std::move(arms));
    start([&](host::ShellBuilder& b) {
      b.manage(settings);
      b.manage(audio);
      b.manage(meeting);
      b.manage(calendar);
      b.manage(stt);
      if (extra_managed) extra_managed(b);
      b.invoke_handler(dispatcher->handler());
    });
  }

  void connect_hooks() {
    auto& hk = meeting->hooks;
    hk.claim_meeting_mode = [this](const host::AppHandle&) {
      note("claim");
      return claim_answer;
    };
    hk.meeting_mode_recording = [this](const host::AppHandle&) { note("mode-recording"); };
    hk.release_meeting_mode = [this](const host::AppHandle&) { note("release"); };
    hk.take_last_external_app = [this](const host::AppHandle&) {
      note("take-last-app");
      return std::exchange(last_external_app, std::nullopt);
    };
    hk.focused_app = [this](const host::AppHandle&) { return focused_app; };
    hk.is_meeting_app = [](const host::AppHandle&, std::string_view name) {
      return name == "Zoom" || name == "Microsoft Teams";
    };
    hk.overlay_reset_and_show = [this](const host::AppHandle&) { note("overlay-show"); };
    hk.set_overlay = [this](const host::AppHandle&, MeetingPillKind kind, const std::string& label) {
      const char* k = kind == MeetingPillKind::Idle        ? "idle"
                      : kind == MeetingPillKind::Recording ? "recording"
                      : kind == MeetingPillKind::Processing ? "processing"
                                                            : "error";
      note(std::string("pill:") + k + ":" + label);
    };
    hk.schedule_overlay_reset = [this](const host::AppHandle&, std::uint64_t ms) { note("pill-reset:" + std::to_string(ms)); };
    hk.hide_overlay = [this](const host::AppHandle&) { note("overlay-hide"); };
    hk.media_auto_pause = [this](const host::AppHandle&, bool on) { note(on ? "media-pause" : "media-pause-off"); };
    hk.media_auto_pause_release = [this](const host::AppHandle&) { note("media-release"); };
  }

  void note(std::string what) {
    std::lock_guard lock(hook_mu);
    hook_calls.push_back(std::move(what));
  }
  std::vector<std::string> hooks_seen() {
    std::lock_guard lock(hook_mu);
    return hook_calls;
  }
  bool hook_seen(std::string_view what) {
    for (const auto& c : hooks_seen())
      if (c == what) return true;
    return false;
  }

  core::Result<std::string> invoke(std::string_view command, const Json& args = Json::object()) {
    return h().invoke(command, args.dump(), "main");
  }

  // A started meeting's id (the test fails without one).
  std::string start_meeting(const Json& args = {{"mode", "record_process_after"}}) {
    auto r = invoke("start_meeting_session_with_mode", args);
    EXPECT_TRUE(r) << (r ? "" : r.error().message);
    return r ? Json::parse(*r).get<std::string>() : std::string();
  }

  std::vector<Json> payloads(std::string_view name) {
    std::vector<Json> out;
    for (auto& [n, p] : events())
      if (n == name) out.push_back(p);
    return out;
  }
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (auto& [n, p] : events()) out.push_back(n);
    return out;
  }
  // The index of the first `name` event at or after `from` (npos: none).
  std::size_t index_of(std::string_view name, std::size_t from = 0) {
    const auto all = names();
    for (std::size_t i = from; i < all.size(); ++i)
      if (all[i] == name) return i;
    return std::string::npos;
  }

  // The session's meetings folder.
  const MeetingStore& meetings() const { return *meeting->store; }

  // Simulated time passes (the devices' clock).
  void pass(std::chrono::milliseconds simulated) { devices->sleep_for(simulated); }

  // The audio the microphone has delivered so far, in seconds.
  double mic_seconds() const {
    const auto mic = devices->default_input_device();
    const auto config = mic->default_input_config();
    return double(mic->delivered_frames()) / double(config->sample_rate);
  }
  // Simulated time passes until the microphone has delivered `simulated`
  // more: on a loaded machine its capture thread skips the blocks it is late
  // for, as a device does, so the clock alone says less than the audio.
  void pass_mic(std::chrono::milliseconds simulated) {
    const double until = mic_seconds() + std::chrono::duration<double>(simulated).count();
    ASSERT_TRUE(test::eventually([&] { return mic_seconds() >= until; }, 60s));
  }

  // Stops and waits until the session is idle again (the finalisation and
  // the processor through); the stored record.
  Meeting stop_and_wait(const std::string& id) {
    auto r = invoke("stop_meeting_session");
    EXPECT_TRUE(r) << (r ? "" : r.error().message);
    return wait_done(id);
  }
  Meeting wait_done(const std::string& id) {
    EXPECT_TRUE(test::eventually([&] { return meeting->lifecycle.phase() == MeetingPhase::Idle; }, 30s))
        << meeting_phase_name(meeting->lifecycle.phase());
    auto m = meetings().load(id);
    EXPECT_TRUE(m) << (m ? "" : m.error().message);
    return m ? *m : Meeting{};
  }

  double wav_seconds(const std::optional<std::string>& path) {
    if (!path) return -1.0;
    auto samples = read_meeting_wav_16k(*path);
    EXPECT_TRUE(samples) << *path;
    return samples ? double(samples->size()) / 16000.0 : -1.0;
  }

  test::WhisperModelsHome home;  // the roaming folder: meetings and models
  std::optional<std::filesystem::path> helper;  // the echo-cancellation helper
  bool claim_answer = true;
  std::optional<std::string> last_external_app;
  std::optional<std::string> focused_app;
  std::mutex hook_mu;
  std::vector<std::string> hook_calls;

  std::shared_ptr<host::AudioSystem> devices;
  std::shared_ptr<settings::SettingsState> settings = std::make_shared<settings::SettingsState>();
  std::shared_ptr<audio::AudioState> audio = std::make_shared<audio::AudioState>();
  std::shared_ptr<MeetingState> meeting = std::make_shared<MeetingState>();
  std::shared_ptr<calendar::CalendarSyncState> calendar = std::make_shared<calendar::CalendarSyncState>();
  std::shared_ptr<stt_local::SttLocalState> stt = std::make_shared<stt_local::SttLocalState>();
  std::shared_ptr<commands::Dispatcher> dispatcher;
  // More managed state for the shell, set before it starts.
  std::function<void(host::ShellBuilder&)> extra_managed;
};

}  // namespace quelby::meeting::test_session
