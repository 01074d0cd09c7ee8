/*
 * Answers the audio commands by decoding arguments, fetching shared state and handing the work to
 * the audio functions. Short commands answer through the call itself, while longer ones return a
 * thread job whose body reports by events or runs the feedback worker. Both microphone test
 * commands share one preparation step and are told apart by a generation number that a cancel also
 * advances. Job bodies outlive the call, so they capture shared pointers and copies, not the call.
 */
#include "audio/audio_commands.h"

#include <nlohmann/json.hpp>

#include "audio/audio_services.h"
#include "audio/audio_state.h"
#include "audio/device_list.h"
#include "audio/devices.h"
#include "audio/feedback_recording.h"
#include "audio/mic_test.h"
#include "audio/pipeline_test.h"
#include "commands/command_call.h"
#include "commands/dispatch.h"
#include "commands/events.h"
#include "commands/reply.h"
#include "settings/settings_state.h"

namespace quelby::audio {
namespace {

// The services start-up connected; none at all reads as "nothing wired".
AudioServices services_of(const commands::CommandCall& call) {
  // The first dereference opens the lookup result, the second the shared pointer. The caller gets
  // its own copy, and a failed lookup becomes a default object with its callbacks unset.
  auto s = call.state<AudioServices>();
  return s ? **s : AudioServices{};
}

bool meeting_active(const AudioServices& services) { return services.meeting_active && services.meeting_active(); }

// A started test: its state and what it runs with.
struct MicTestStart {
  std::shared_ptr<AudioState> audio;
  MicTestRequest request;
};

// Both commands' arguments and checks; a success has moved the generation on.
core::Result<MicTestStart> begin_mic_test(const commands::CommandCall& call, bool worker) {
  // Arguments and state are checked before `mic_test_begin`, so a malformed request fails without
  // moving the generation and disturbing a test already running.
  auto device = call.opt_arg<std::string>("device");
  if (!device) return core::fail(device.error());
  auto duration = call.opt_arg<std::uint64_t>("durationMs");
  if (!duration) return core::fail(duration.error());
  auto audio = call.state<AudioState>();
  if (!audio) return core::fail(audio.error());
  auto g = mic_test_begin(**audio, meeting_active(services_of(call)));
  if (!g) return core::fail(g.error());
  // The new generation travels in the request, which lets the run be compared with the shared
  // counter later.
  return MicTestStart{*audio, {std::move(*device), *duration, *g, worker}};
}

void emit_level(const host::AppHandle& app, const MicTestLevel& level) {
  (void)app.emit(kMicTestLevelEvent, mic_test_level_json(level));
}

void test_microphone(commands::CommandCall call) {
  auto test = begin_mic_test(call, false);
  if (!test) return call.reject(test.error());
  const host::AppHandle app = call.app();
  // This form runs the test within the command: levels go out as events while it runs, and the
  // final result is the command's own answer.
  auto result = mic_test_run(*test->audio, test->request, [&](const MicTestLevel& level) { emit_level(app, level); });
  if (!result) return call.reject(result.error());
  call.resolve_json(mic_test_result_json(*result));
}

core::Result<commands::ThreadJob> start_microphone_test(const commands::CommandCall& call) {
  auto test = begin_mic_test(call, true);
  if (!test) return core::fail(test.error());
  commands::ThreadJob out;
  // Everything is captured by value because the body runs after this function has returned; the
  // shared pointer keeps the audio state alive meanwhile.
  out.body = [audio = test->audio, app = call.app(), request = test->request](std::stop_token stop) {
    // With a request of generation 4, a cancel or a newer test moves the counter to 5 and this
    // turns false. The check after the run then suppresses the result and the error event alike.
    const auto current = [&] { return audio->mic_test_generation.load() == request.generation; };
    auto result = mic_test_run(*audio, request, [&](const MicTestLevel& level) { emit_level(app, level); }, stop);
    // A superseded test reports nothing at all.
    if (!current()) return;
    if (result) {
      (void)app.emit(kMicTestResultEvent, mic_test_result_json(*result));
    } else {
      commands::emit_string(app, kMicTestErrorEvent, result.error().message);
    }
  };
  out.thread_name = std::string(kMicTestThreadName);
  out.failure_prefix = "Failed to start mic test thread: ";
  return out;
}

// Cancelling only advances the counter and does not wait for a worker to end. With no test running
// it is harmless and still answers null.
void cancel_microphone_test(commands::CommandCall call) {
  auto audio = call.state<AudioState>();
  if (!audio) return call.reject(audio.error());
  (*audio)->mic_test_generation.fetch_add(1);
  call.resolve_null();
}

void test_recording_pipeline_arm(commands::CommandCall call) {
  auto audio = call.state<AudioState>();
  if (!audio) return call.reject(audio.error());
  auto settings = call.state<settings::SettingsState>();
  if (!settings) return call.reject(settings.error());
  auto result = test_recording_pipeline(**audio, services_of(call), **settings);
  if (!result) return call.reject(result.error());
  // The ordered JSON type keeps "success" ahead of "text" in the event.
  nlohmann::ordered_json event{{"success", true}, {"text", result->text}};
  // If the event cannot be encoded, only the event is dropped; the command still answers with the
  // result below.
  if (auto text = commands::encode_json(event)) (void)call.app().emit(kPipelineTestCompleteEvent, *text);
  call.resolve_json(pipeline_test_result_json(*result));
}

void list_audio_devices(commands::CommandCall call) {
  auto audio = call.state<AudioState>();
  if (!audio) return call.reject(audio.error());
  call.resolve(list_input_device_names(*(*audio)->devices));
}

void probe_microphone_devices(commands::CommandCall call) {
  auto audio = call.state<AudioState>();
  if (!audio) return call.reject(audio.error());
  auto names = input_device_names(*(*audio)->devices);
  // A failed enumeration is rejected here with a fixed prefix, unlike in the detailed listing,
  // which falls back to an empty list.
  if (!names) return call.reject("A backend-specific error has occurred: " + names.error().message);
  call.resolve(*names);
}

void list_audio_devices_detailed(commands::CommandCall call) {
  auto audio = call.state<AudioState>();
  if (!audio) return call.reject(audio.error());
  const auto& devices = *(*audio)->devices;
  // Stays empty when there is no default device or its name cannot be read. The entries are then
  // built with a null default name, and the command still succeeds.
  std::optional<std::string> default_name;
  if (auto d = devices.default_input_device()) {
    if (auto n = d->name()) default_name = *n;
  }
  auto names = input_device_names(devices);
  // The name list and the default name are obtained separately, so a failure of one does not
  // discard the other.
  auto entries = device_entries(names ? *names : std::vector<std::string>{}, default_name ? &*default_name : nullptr);
  auto json = device_entries_json(entries);
  if (!json) return call.reject(json.error());
  call.resolve_json(std::move(*json));
}

void set_default_audio_source(commands::CommandCall call) {
  auto name = call.arg<std::string>("name");
  if (!name) return call.reject(name.error());
  call.resolve_null();
}

void request_microphone_permission(commands::CommandCall call) {
  auto prompt = call.arg<bool>("prompt");
  // `prompt` must decode as a boolean, but both values get the same fixed answer.
  if (!prompt) return call.reject(prompt.error());
  call.resolve_json(R"({"platform":"windows","granted":true,"status":"authorized","guidance":""})");
}

// start_feedback_recording and start_onboarding_test_recording: the
// capture starts here, and a worker waits for its stop.
core::Result<commands::ThreadJob> start_feedback_capture(const commands::CommandCall& call, FeedbackKind kind) {
  auto audio = call.state<AudioState>();
  if (!audio) return core::fail(audio.error());
  auto settings = call.state<settings::SettingsState>();
  if (!settings) return core::fail(settings.error());
  const AudioServices services = services_of(call);
  const host::AppHandle app = call.app();
  // The capture is started before any worker exists, so a start failure reaches the caller
  // directly as an error.
  auto started = feedback_capture_start(app, **audio, services.feedback, **settings, kind);
  if (!started) return core::fail(started.error());
  commands::ThreadJob out;
  // A start can succeed and still yield nothing for a worker to wait on; the job then goes back
  // without a body.
  if (!*started) return out;
  // The body holds the shared audio state and its own copies of the services, so the capture cells
  // stay valid until the worker ends.
  out.body = [app, audio = *audio, feedback = services.feedback, copy = std::move(**started), kind](std::stop_token stop) {
    feedback_worker(app, audio->capture, feedback, copy, kind, stop);
  };
  out.thread_name = std::string(kind == FeedbackKind::Feedback ? "feedback-recording" : "onboarding-tryout");
  // No one would ever wait for this capture: end it.
  out.not_started = [app, audio = *audio, release = services.feedback.release_capture_mode] {
    // Clearing the flag comes first because it is the signal that ends the recording; the capture
    // mode is released afterwards, if a release callback is connected.
    audio->capture.recording->store(false);
    if (release) release(app);
  };
  return out;
}

void stop_feedback_recording_arm(commands::CommandCall call) {
  auto audio = call.state<AudioState>();
  if (!audio) return call.reject(audio.error());
  const AudioServices services = services_of(call);
  const bool recording = (*audio)->capture.recording->load();
  // A dictation's capture is not this command's to end.
  const bool feedback = !services.feedback.is_feedback_capture || services.feedback.is_feedback_capture(call.app());
  if (!recording || !feedback) return call.reject("Feedback recording is not the active recording session.");
  stop_feedback_recording((*audio)->capture);
  call.resolve(std::string("Stopping feedback recording"));
}

}  // namespace

// Arms added with `add` answer the call themselves; those added with `add_thread` return a job or
// an error. The two capture commands share one function and differ only in the kind, which also
// picks the thread name.
void register_audio_commands(commands::ArmRegistry& registry) {
  (void)registry.add("test_microphone", test_microphone);
  (void)registry.add_thread("start_microphone_test", start_microphone_test);
  (void)registry.add("cancel_microphone_test", cancel_microphone_test);
  (void)registry.add("test_recording_pipeline", test_recording_pipeline_arm);
  (void)registry.add("list_audio_devices", list_audio_devices);
  (void)registry.add("probe_microphone_devices", probe_microphone_devices);
  (void)registry.add("list_audio_devices_detailed", list_audio_devices_detailed);
  (void)registry.add("set_default_audio_source", set_default_audio_source);
  (void)registry.add("request_microphone_permission", request_microphone_permission);
  (void)registry.add_thread("start_feedback_recording", [](const commands::CommandCall& call) {
    return start_feedback_capture(call, FeedbackKind::Feedback);
  });
  (void)registry.add_thread("start_onboarding_test_recording", [](const commands::CommandCall& call) {
    return start_feedback_capture(call, FeedbackKind::Tryout);
  });
  (void)registry.add("stop_feedback_recording", stop_feedback_recording_arm);
}

}  // namespace quelby::audio
