/*
 * Builds one shell for capture tests out of shared state objects that a test can adjust before
 * start_capture_shell hands them over. The constructor ties the input state to the simulated
 * desktop; the start call registers the hidden overlay window and the states, then runs the
 * caller's extra step. Afterwards a test reads results from the recorded events, through payloads,
 * wait_for and pill, or straight from the states, because the fixture keeps its own shared
 * pointers to them.
 */
#pragma once
// A running shell with the parts a capture uses (settings, recorder,
// desktop, dictation, local engine, meeting, services) and the overlay
// window, whose pill timers fire at once.
#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "audio/audio_state.h"
#include "dictation/dictation_services.h"
#include "dictation/dictation_state.h"
#include "host/win32.h"
#include "input/app_classifier.h"
#include "input/input_state.h"
#include "meeting/meeting_state.h"
#include "settings/settings_state.h"
#include "stt_local/stt_local_state.h"
#include "support/recording_shell.h"
#include "support/test_support.h"

namespace quelby::dictation::test_capture {

class CaptureShell : public test::RecordingShell {
protected:
  CaptureShell() {
    dictation->overlay_timers->sleep = [](std::chrono::milliseconds, std::stop_token) { return true; };
    input->desktop = desktop;
    // The app context has to read the same desktop object as input->desktop, or the application it
    // finds in front would not be the window a test opened.
    input->app_context = std::make_shared<input::AppContext>(desktop);
  }

  void start_capture_shell(const std::function<void(host::ShellBuilder&)>& extra = {}) {
    start([&](host::ShellBuilder& b) {
      host::WindowConfig overlay;
      overlay.label = "overlay";
      overlay.visible = false;
      overlay.focus = false;
      b.window(overlay);
      b.manage(settings);
      b.manage(audio);
      b.manage(input);
      b.manage(dictation);
      b.manage(stt);
      b.manage(meeting);
      b.manage(services);
      // Runs last, so the extra step can count on the window and the seven states above being
      // registered already.
      if (extra) extra(b);
    });
  }

  std::vector<Json> payloads(std::string_view name) {
    std::vector<Json> out;
    for (auto& [n, p] : events())
      if (n == name) out.push_back(p);
    return out;
  }
  bool wait_for(std::string_view name, std::size_t n = 1) {
    // Counts matching events from the whole recording, not just new ones, so a second wait for the
    // same name needs a higher n.
    return test::eventually([&] { return payloads(name).size() >= n; });
  }
  // The pill as the last "overlay-state" event left it (idle before any).
  Json pill() {
    Json last = {{"kind", "idle"}, {"mode", "idle"}, {"mode_label", ""}, {"label", "Click to record"}};
    for (auto& [n, p] : events())
      if (n == "overlay-state") last = p;
    return last;
  }
  bool recording() const { return audio->capture.recording->load(); }

  std::shared_ptr<settings::SettingsState> settings = std::make_shared<settings::SettingsState>();
  std::shared_ptr<audio::AudioState> audio = std::make_shared<audio::AudioState>();
  std::shared_ptr<input::InputState> input = std::make_shared<input::InputState>();
  std::shared_ptr<DictationState> dictation = std::make_shared<DictationState>();
  std::shared_ptr<stt_local::SttLocalState> stt = std::make_shared<stt_local::SttLocalState>();
  std::shared_ptr<meeting::MeetingState> meeting = std::make_shared<meeting::MeetingState>();
  std::shared_ptr<DictationServices> services = std::make_shared<DictationServices>();
  std::shared_ptr<host::win32::Desktop> desktop = std::make_shared<host::win32::Desktop>();
};

}  // namespace quelby::dictation::test_capture
