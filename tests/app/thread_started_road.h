/*
 * Builds a whole running app whose slow spots are two gates, one in the fake cloud's transcription
 * route and one in the fake model's request hook. A caller seeds meetings or notes, sends commands
 * as raw HTTP on separate connections, and reads answers or the event stream while the jobs sit at
 * a gate. Opening the gates lets the jobs finish. The constructor points process-wide environment
 * variables at a temporary folder, so two of these must not overlap in one process; the destructor
 * opens the gates, waits for the jobs and puts the variables back.
 */
#pragma once
// The program's own state, wiring and arms behind the bridge (two I/O
// threads, as on a small machine), with slow work waiting behind three kinds
// of command: meeting post-processing against a cloud whose transcription
// answers late, meeting titles against a model that answers late, and the
// calendar back-fill over 300 dated notes. "Late" is either until the test
// releases it (tests) or after a fixed time (the benchmark). Shared by the
// tests and bench_thread_started.
#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "account/cloud_api.h"
#include "account/cloud_secret.h"
#include "app/app_state.h"
#include "app/calendar_wiring.h"
#include "app/command_registry.h"
#include "commands/dispatch.h"
#include "core/http.h"
#include "core/ids.h"
#include "core/ws.h"
#include "fakes/fake_cloud.h"
#include "fakes/llm_fake.h"
#include "fakes/raw_http.h"
#include "host/bridge.h"
#include "host/keyring.h"
#include "llm/llm_services.h"
#include "meeting/meeting_state.h"
#include "meeting/record/meeting_audio_files.h"
#include "meeting/record/meeting_history.h"
#include "meeting/record/meeting_paths.h"
#include "notes/store/notes_store.h"
#include "settings/config_dir.h"
#include "settings/settings_state.h"
#include "settings/settings_store.h"
#include "support/running_app.h"

namespace quelby::test {

// Work that waits until opened, or (with a delay) until the delay passed.
class SlowAnswer {
public:
  explicit SlowAnswer(std::optional<std::chrono::milliseconds> delay = std::nullopt) : delay_(delay) {}
  // Blocks the calling thread until open(), or at most for the delay counted from its own arrival.
  // The condition variable gives up the mutex while it sleeps, so several callers can wait
  // together and waiting() can count them, for example 5 for five held title requests.
  void wait() {
    std::unique_lock lock(mu_);
    ++waiting_;
    cv_.notify_all();
    if (delay_) {
      cv_.wait_for(lock, *delay_, [&] { return open_; });
    } else {
      cv_.wait(lock, [&] { return open_; });
    }
    --waiting_;
  }
  // The gate stays open for good, and later callers pass straight through. Setting the flag under
  // the mutex means no waiter can check it, miss the change and then sleep forever.
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // Callers inside wait() at this moment, not a running total: the count falls again as they
  // leave.
  std::size_t waiting() {
    std::lock_guard lock(mu_);
    return waiting_;
  }

private:
  std::optional<std::chrono::milliseconds> delay_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  std::size_t waiting_ = 0;
};

struct RoadSlowness {
  // Unset: held until released.
  std::optional<std::chrono::milliseconds> cloud_delay;
  std::optional<std::chrono::milliseconds> model_delay;
};

class ThreadStartedRoad {
public:
  static constexpr const char* kEmail = "ada@example.com";
  static constexpr const char* kToken = "tok-thread-road";
  static constexpr std::size_t kDatedNotes = 300;

  explicit ThreadStartedRoad(RoadSlowness slowness = {})
      : cloud_answer_(std::make_shared<SlowAnswer>(slowness.cloud_delay)),
        model_answer_(std::make_shared<SlowAnswer>(slowness.model_delay)) {
    namespace fs = std::filesystem;
    // mkdtemp writes the final name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/quelby-thread-road-XXXXXX";
    home_ = ::mkdtemp(tmpl);
    fs::create_directories(home_ / "config");
    fs::create_directories(home_ / "xdg");
    put_env("QUELBY_CONFIG_DIR", (home_ / "config").string());
    put_env("XDG_CONFIG_HOME", (home_ / "xdg").string());

    cloud.add_session(kEmail, kToken);
    // The handler holds its own reference to the gate. The fakes are declared before the gates and
    // so destroyed after them, and a handler must not be left with a dangling gate.
    cloud.server().handle("POST", "/api/stt/transcribe", [slow = cloud_answer_](const CapturedRequest&) {
      slow->wait();
      return FakeResponse::json(R"({"text":"we agreed on the budget for next year"})");
    });
    model.set_reply("Budget review for next year");
    model.on_request([slow = model_answer_] { slow->wait(); });

    auto keyring = std::make_shared<host::MemoryKeyring>();
    settings::SettingsStoreOptions so;
    so.keyring = keyring;
    // Pauses the store asks for through this hook return at once.
    so.sleep = [](std::chrono::milliseconds) {};
    store_ = std::make_shared<settings::SettingsStore>(std::move(so));
    auto s = store_->settings_snapshot();
    s.cloud_user_email = kEmail;
    s.meeting_silero_vad_enabled = false;
    s.meeting_diarization_enabled = false;
    s.llm_enabled = true;
    s.llm_provider = "openai";
    s.llm_api_key = "sk-road";
    s.llm_model = "gpt-4o-mini";
    s.llm_base_url = model.base_url();
    s.language = "en";
    (void)store_->save_settings(s);
    // The state is built from the edited settings themselves, not read back from the store, so it
    // does not depend on the save above.
    state = app::app_state_new(s);

    auto secrets = std::make_shared<account::CloudSecretStore>(keyring);
    (void)secrets->set(kEmail, kToken);
    auto http = core::HttpClient::create();
    commands::ArmRegistry arms;
    app::register_all_commands(arms);
    dispatcher = commands::Dispatcher::create(std::move(arms));
    host::ShellBuilder builder;
    host::WindowConfig main;
    main.label = "main";
    builder.window(main);
    app::manage_app_state(builder, state);
    builder.manage(store_)
        .manage(secrets)
        .manage(std::shared_ptr<host::Keyring>(keyring))
        .manage(std::make_shared<account::CloudApi>(account::CloudApi{*http, cloud.base_url()}))
        .manage(std::make_shared<llm::LlmServices>(
            llm::LlmServices{llm::LlmClient{*http, llm::ProviderEndpoints::all_at(model.base_url())}, nullptr, {}}))
        .manage(app::calendar_services_wiring(keyring))
        .invoke_handler(dispatcher->handler());
    auto running = RunningApp::start(builder);
    // A constructor cannot use GoogleTest's ASSERT macros, and a road without a running app is of
    // no use, so a failed start ends the process.
    if (!running) std::abort();
    app_.emplace(std::move(*running));
    host::BridgeOptions options;
    options.io_threads = 2;
    // The bridge asks the dispatcher which commands are quick; the lambda shares ownership, so the
    // dispatcher lives as long as the bridge may ask.
    options.quick_command = [d = dispatcher](std::string_view c) { return d->answers_at_once(c); };
    auto b = host::Bridge::start(app_->handle(), std::move(options));
    if (!b) std::abort();
    bridge = std::move(*b);
  }

  ~ThreadStartedRoad() {
    // Must come first: jobs held at a gate would otherwise never end, and the loop below would run
    // to its full 120 seconds.
    release();
    // The commands' jobs (a back-fill goes on after its answer) write into
    // this road's folders, which the environment names only until the end.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (dispatcher->running_threads() > 0 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The bridge stops taking requests before the app behind it goes away.
    bridge->stop();
    app_.reset();
    dispatcher.reset();
    for (auto& [name, value] : saved_env_) {
      // An empty optional means the variable did not exist before, so it is removed rather than
      // set to an empty string.
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
    // The error_code form keeps a failed delete from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(home_, ec);
  }
  // A copy would restore the environment and delete the same folder a second time.
  ThreadStartedRoad(const ThreadStartedRoad&) = delete;
  ThreadStartedRoad& operator=(const ThreadStartedRoad&) = delete;

  // `n` recorded meetings, each with a second of microphone audio and a
  // transcript long enough for a title; their ids.
  std::vector<std::string> seed_meetings(std::size_t n) {
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < n; ++i) {
      meeting::Meeting m;
      m.id = core::new_time_id();
      m.title = "Meeting " + std::to_string(i);
      m.status = meeting::MeetingStatus::Recorded;
      m.started_at = "2026-12-17T10:00:00Z";
      m.ended_at = "2026-12-17T10:30:00Z";
      m.duration_ms = 1000;
      m.transcript_lines = {"We went through the quarterly numbers and agreed on the budget for next year"};
      (void)state->meeting->store->save(m);
      const auto folder = state->meeting->store->folder(m.id);
      if (folder) {
        std::filesystem::create_directories(*folder);
        std::vector<float> tone(16000);
        // A square wave: samples 0 to 39 are -0.2, 40 to 79 are 0.2, and so on. At 16000 samples a
        // second that is a 200 Hz tone.
        for (std::size_t k = 0; k < tone.size(); ++k) tone[k] = (k / 40 % 2) ? 0.2f : -0.2f;
        (void)meeting::write_meeting_wav(*folder / "mic.wav", tone);
      }
      ids.push_back(m.id);
    }
    return ids;
  }

  // Open to-do notes, each with its own due date, in notes.json.
  void seed_dated_notes(std::size_t n = kDatedNotes) {
    notes::NotesStore s;
    for (std::size_t i = 0; i < n; ++i) {
      notes::Note note;
      note.id = core::new_time_id();
      note.notebook_id = "default";
      note.title = "Task " + std::to_string(i);
      note.content = "due soon";
      note.created_at = note.updated_at = "2026-12-01T09:00:00Z";
      note.is_todo = true;
      // Days run from 1 to 28 and then start again: i = 8 gives 2027-01-09, i = 9 gives
      // 2027-01-10, i = 28 gives 2027-01-01 again. Notes that share a date still differ in id and
      // title.
      note.todo_due = "2027-01-" + std::string(i % 28 < 9 ? "0" : "") + std::to_string(i % 28 + 1);
      s.notes.push_back(std::move(note));
    }
    (void)notes::NotesFile(home_ / "config" / "notes.json").save(s);
  }

  std::filesystem::path ics_file() const { return home_ / "config" / "Quelby.ics"; }

  std::string request(std::string_view command, const nlohmann::json& args) const {
    // Dumped first because Content-Length needs the size of the body in bytes.
    const std::string body = args.dump();
    return "POST /invoke/" + std::string(command) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
           bridge->token() + "\r\nOrigin: " + bridge->origin() +
           "\r\nX-Quelby-Window: main\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
  }
  // The command sent on a connection of its own; its answer is read later.
  std::optional<RawConnection> send(std::string_view command, const nlohmann::json& args = nlohmann::json::object()) {
    auto c = RawConnection::connect(bridge->port());
    // A failed connect and a failed send both give nullopt. The caller must keep the returned
    // connection alive to read the answer from it.
    if (!c || !c->send(request(command, args))) return std::nullopt;
    return std::move(*c);
  }
  // The answer's body, or "" when none came within `timeout`.
  static std::string answer(RawConnection& c, std::chrono::milliseconds timeout) {
    // The HTTP status is not looked at, so callers compare the whole body.
    auto r = c.read_response(timeout);
    return r ? r->body : std::string();
  }

  // The event stream as the page opens it.
  std::unique_ptr<core::WsClient> events() const {
    core::WsClientOptions o;
    o.headers = {{"Origin", bridge->origin()}};
    o.connect_timeout = std::chrono::seconds(10);
    // The token goes in the query because a browser page cannot set an Authorization header on a
    // WebSocket. A failed connect gives null.
    auto ws = core::WsClient::connect(
        "ws://127.0.0.1:" + std::to_string(bridge->port()) + "/events?token=" + bridge->token() + "&window=main", o);
    return ws ? std::move(*ws) : nullptr;
  }

  SlowAnswer& cloud_answer() { return *cloud_answer_; }
  SlowAnswer& model_answer() { return *model_answer_; }
  void release() {
    cloud_answer_->open();
    model_answer_->open();
  }

  FakeCloud cloud;
  FakeLlmServer model;
  std::shared_ptr<app::AppState> state;
  std::shared_ptr<commands::Dispatcher> dispatcher;
  std::unique_ptr<host::Bridge> bridge;

private:
  void put_env(const char* name, const std::string& value) {
    const char* old = std::getenv(name);
    // The old value is copied at once, since the pointer from getenv may stop being valid after
    // the setenv below.
    saved_env_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    ::setenv(name, value.c_str(), 1);
  }

  std::vector<std::pair<std::string, std::optional<std::string>>> saved_env_;
  std::filesystem::path home_;
  std::shared_ptr<SlowAnswer> cloud_answer_;
  std::shared_ptr<SlowAnswer> model_answer_;
  std::shared_ptr<settings::SettingsStore> store_;
  std::optional<RunningApp> app_;
};

}  // namespace quelby::test
