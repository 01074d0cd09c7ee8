/*
 * Runs calendar commands through a real dispatcher while the test keeps shared pointers to the
 * state, settings, tokens and clock that the shell uses, so it can change or inspect them from
 * outside. SetUp builds the services first, then the dispatcher, then starts the shell with both.
 * A test usually stores credentials or tokens, calls a command, and waits for the events it emits.
 * Loop time is virtual, but the waiting helpers are bounded in real seconds.
 */
#pragma once
// A running shell with the calendar's commands, state and services against
// a fake Google, on a virtual clock: every sleep of the sync loop advances
// it at once (or holds while the test pauses it).
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "calendar/calendar_commands.h"
#include "calendar/calendar_services.h"
#include "calendar/calendar_sync_state.h"
#include "commands/dispatch.h"
#include "core/http.h"
#include "fakes/fake_google.h"
#include "host/keyring.h"
#include "settings/settings_state.h"
#include "support/recording_shell.h"
#include "support/test_support.h"

namespace quelby::calendar::test_support {

// Virtual time for the loop: sleeps advance it; paused, they wait.
class VirtualClock {
public:
  explicit VirtualClock(std::int64_t start) : now_(start) {}
  std::int64_t now() const { return now_.load(); }
  // Moves the time without waking anyone: a sleep held by the pause stays held.
  void advance(std::int64_t secs) { now_ += secs; }
  void pause() {
    std::lock_guard lock(mu_);
    paused_ = true;
  }
  void resume() {
    {
      std::lock_guard lock(mu_);
      paused_ = false;
    }
    cv_.notify_all();
  }
  // Returns false, leaving the time alone, when a stop arrives during a pause. When not paused it
  // returns true even if a stop was already requested, because the wait reports the predicate's
  // value.
  bool sleep(std::chrono::milliseconds d, std::stop_token stop) {
    std::unique_lock lock(mu_);
    ++sleeping_;
    // wait_sleeping waits on this same condition variable and has to see the new count.
    cv_.notify_all();
    const bool ok = cv_.wait(lock, stop, [&] { return !paused_; });
    --sleeping_;
    if (!ok) return false;
    // Part seconds are cut off, so 1500 ms adds 1. Concurrent sleepers add up: two sleeps of 20 s
    // move the clock by 40.
    now_ += std::chrono::duration_cast<std::chrono::seconds>(d).count();
    return true;
  }
  // Waits until `n` sleeps are held by the pause.
  bool wait_sleeping(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return sleeping_ >= n; });
  }

private:
  // Atomic because now() and advance() use it without taking `mu_`.
  std::atomic<std::int64_t> now_;
  std::mutex mu_;
  // The plain std::condition_variable has no wait that takes a stop token.
  std::condition_variable_any cv_;
  bool paused_ = false;
  // An unpaused sleep raises and lowers this within one hold of `mu_`, so wait_sleeping does not
  // see it.
  int sleeping_ = 0;
};

inline constexpr std::int64_t kT0 = 1741597200;  // 2025-03-10T09:00:00Z

class CalendarShell : public test::RecordingShell {
protected:
  void SetUp() override {
    services_ = make_services();
    commands::ArmRegistry arms;
    register_calendar_commands(arms);
    dispatcher_ = commands::Dispatcher::create(std::move(arms));
    start([&](host::ShellBuilder& b) {
      b.manage(state_).manage(settings_).manage(services_).manage(keyring_).invoke_handler(dispatcher_->handler());
    });
    auto client = core::HttpClient::create();
    ASSERT_TRUE(client);
    browser_.emplace(std::move(*client));
  }
  void TearDown() override {
    // Comes first so that a sleep the test left paused is let go before the loops and threads are
    // stopped.
    clock_->resume();
    state_->stop_loops();
    state_->threads().stop_all();
  }

  std::shared_ptr<CalendarServices> make_services() {
    CalendarServices s;
    s.tokens = tokens_;
    s.endpoints = google_endpoints_at(google_.base_url());
    // The lambdas hold their own shared pointers instead of `this`, so the clock lives as long as
    // the services do.
    s.now = [c = clock_] { return c->now(); };
    s.sleep = [c = clock_](std::chrono::milliseconds d, std::stop_token stop) { return c->sleep(d, std::move(stop)); };
    s.pid = [] { return 105u; };  // 105 % 21 == 0: a 20-s first delay
    s.breadcrumb = [b = breadcrumbs_](const core::Breadcrumb& c) { b->push_back(c.message); };
    s.auth_lifetime = std::chrono::seconds(20);
    return std::make_shared<CalendarServices>(calendar_services_resolved(std::move(s)));
  }

  void set_credentials(const std::string& id, const std::string& secret) {
    // The running shell shares this object, so both fields change under its mutex.
    std::lock_guard lock(settings_->mutex);
    settings_->value.google_calendar_client_id = id;
    settings_->value.google_calendar_client_secret = secret;
  }

  core::Result<nlohmann::json> invoke(const std::string& command) {
    auto reply = h().invoke(command, "{}", "main");
    if (!reply) return core::fail(std::move(reply.error()));
    return nlohmann::json::parse(*reply);
  }
  // Keeps the reply's exact text, whereas invoke() parses it and thereby loses the key order.
  std::string invoke_raw(const std::string& command) {
    auto reply = h().invoke(command, "{}", "main");
    return reply ? *reply : "error: " + reply.error().message;
  }

  struct Page {
    int status = 0;
    std::string body;
  };
  core::Result<Page> browse(const std::string& url, const std::string& method = "GET") {
    core::HttpRequest r;
    r.method = method;
    r.url = url;
    r.timeout = std::chrono::seconds(10);
    auto got = browser_->send(r);
    if (!got) return core::fail(std::move(got.error()));
    // The status is passed on unchecked; the test has to look at it.
    return Page{got->status, got->body};
  }

  std::vector<nlohmann::json> events_named(std::string_view name) {
    std::vector<nlohmann::json> out;
    for (auto& [n, payload] : events()) {
      if (n == name) out.push_back(payload);
    }
    return out;
  }
  bool wait_events(std::string_view name, std::size_t n) {
    // Counts from the start of the recording, so waiting for one more event means passing the
    // earlier count plus one.
    return test::eventually([&] { return events_named(name).size() >= n; }, std::chrono::seconds(15));
  }

  // Tokens as a finished sign-in leaves them.
  void connect(std::optional<std::string> email = "ann@example.com", std::int64_t expires_at = kT0 + 3000) {
    // The fake must know the same two strings that are stored. The default expiry lies 50 minutes
    // past the clock's start; pass a time before `kT0` for an expired token.
    google_.add_access_token("ya29.stored");
    google_.add_refresh_token("1//stored");
    ASSERT_TRUE(tokens_->store(OAuthTokens{"ya29.stored", "1//stored", expires_at, std::move(email)}));
  }

  test::FakeGoogle google_;
  // Must stay above `tokens_`, whose initializer uses it, since members are initialized in
  // declaration order.
  std::shared_ptr<host::MemoryKeyring> keyring_ = std::make_shared<host::MemoryKeyring>();
  std::shared_ptr<GoogleTokenStore> tokens_ = std::make_shared<GoogleTokenStore>(keyring_);
  std::shared_ptr<VirtualClock> clock_ = std::make_shared<VirtualClock>(kT0);
  std::shared_ptr<std::vector<std::string>> breadcrumbs_ = std::make_shared<std::vector<std::string>>();
  std::shared_ptr<CalendarServices> services_;
  std::shared_ptr<CalendarSyncState> state_ = std::make_shared<CalendarSyncState>();
  std::shared_ptr<settings::SettingsState> settings_ = std::make_shared<settings::SettingsState>();
  std::shared_ptr<commands::Dispatcher> dispatcher_;
  std::optional<core::HttpClient> browser_;
};

}  // namespace quelby::calendar::test_support
