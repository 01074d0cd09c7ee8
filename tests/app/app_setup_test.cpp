// The set-up step on a real shell: the route migration, deep links, the
// reveal, the windows, the budget line and its failures.
#include "app/app_setup.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "audio/audio_state.h"
#include "calendar/calendar_sync_state.h"
#include "dictation/dictation_state.h"
#include "core/http.h"
#include "host/mic_use.h"
#include "setup_fixture.h"
#include "support/bridge_client.h"

namespace quelby::app {
namespace {

using namespace std::chrono_literals;
using test::eventually;

// The one set of values the route migration acts on: signed in, provider "groq", no key in the
// field and, unless a test adds one, none in the keyring. The route tests start from it and change
// a single circumstance, so a different outcome can be put down to that change.
settings::AppSettings signed_in_groq() {
  auto s = settings::app_settings_default();
  s.cloud_user_email = "ada@example.com";
  s.llm_provider = "groq";
  s.llm_api_key = "";
  return s;
}

// The tests here lean on the fixture for the temporary folder, the keyring, the gated sleep and
// start(). What a test wants to replace, such as the store, it must replace before start(),
// because set-up reads it during that call.
class AppSetupTest : public test::SetupFixture {};

TEST_F(AppSetupTest, SignedInGroqUserWithoutAKeyMovesToTheCloudRoute) {
  // The capture begins before start(), since the line looked for below is written during set-up.
  auto& logs = capture_log();
  ASSERT_TRUE(start(signed_in_groq()));
  EXPECT_EQ(current().llm_provider, "cloud");
  // Reading the file back shows that the new route was saved and not merely changed in memory. The
  // match includes the space after the colon, so it also depends on how the JSON is laid out.
  EXPECT_NE(test::read_file(dir / "settings.json").find("\"llm_provider\": \"cloud\""), std::string::npos);
  EXPECT_EQ(logs.count("[startup-migrate] auto-routed LLM to cloud proxy for signed-in user (was default groq, no key)"),
            1u);
}

// One row for each way the migration must hold back. The settings field and the credential store
// are separate sources of a key: field_key goes into the settings, stored_key into the keyring.
struct RouteCase {
  const char* name;
  const char* email;
  const char* provider;
  const char* field_key;
  const char* stored_key;  // nullptr: none stored
};

TEST_F(AppSetupTest, RouteStaysWhenAnyConditionFails) {
  const RouteCase cases[] = {
      {"stored key", "ada@example.com", "groq", "", "gsk_live"},
      {"spaces in field, stored key", "ada@example.com", "groq", "   ", "gsk_live"},
      {"signed out (spaces)", "   ", "groq", "", nullptr},
      {"other provider", "ada@example.com", "openai", "", nullptr},
      {"provider in other case", "ada@example.com", "Groq", "", nullptr},
  };
  // The second row pairs a field of three spaces with a stored key, and the third an email of
  // three spaces with no key at all: a blank email has to count as signed out, or that row would
  // move to the cloud.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.stored_key) {
      // The key has to be in the keyring before start(), because the migration decides while
      // set-up runs.
      ASSERT_TRUE(keyring->set("quelby-llm", "groq", c.stored_key));
    }
    auto s = signed_in_groq();
    s.cloud_user_email = c.email;
    s.llm_provider = c.provider;
    s.llm_api_key = c.field_key;
    ASSERT_TRUE(start(s));
    // Compared with the row's own spelling, so "Groq" must neither match "groq" nor come back
    // normalised.
    EXPECT_EQ(current().llm_provider, c.provider);
    // No file at all means that nothing was saved, not even unchanged settings.
    EXPECT_FALSE(std::filesystem::exists(dir / "settings.json"));
    // gtest renews the fixture between tests, not between turns of a loop, so each row does it by
    // hand. The loop ends on SetUp(), which leaves a live fixture for gtest's own TearDown() after
    // the test.
    TearDown();
    SetUp();
  }
}

// A credential store that cannot be read is not an absent key.
TEST_F(AppSetupTest, UnreadableCredentialStoreLeavesTheRouteAlone) {
  auto& logs = capture_log();
  // The signed-in groq settings would migrate if this failure were read as "no key stored". The
  // user may well have a key that cannot be seen just now, so the route has to stay.
  keyring->fail_with(core::Error{core::ErrorKind::Unavailable, "no session bus"});
  ASSERT_TRUE(start(signed_in_groq()));
  EXPECT_EQ(current().llm_provider, "groq");
  EXPECT_FALSE(std::filesystem::exists(dir / "settings.json"));
  EXPECT_EQ(logs.count("auto-routed LLM"), 0u);
  // The failure still leaves a trace, exactly one line, so an unmoved route can be explained from
  // the log.
  EXPECT_EQ(logs.count("credential store unreadable"), 1u);
}

TEST_F(AppSetupTest, FailedMigrationSaveKeepsCloudForThisRunAndWarns) {
  // Overrides the write alone and inherits the rest, so loading behaves as usual and only the save
  // of the new route fails.
  class Unwritable : public settings::SettingsFiles {
  public:
    core::Status write_atomic(const std::filesystem::path&, std::string_view) override {
      return core::fail(core::ErrorKind::Io, "read-only file system (os error 30)");
    }
  };
  // The store is swapped before start(), which hands it to set-up; afterwards the migration would
  // already have saved.
  store = make_store(std::make_shared<Unwritable>());
  auto& logs = capture_log();
  ASSERT_TRUE(start(signed_in_groq()));
  // Memory and disk part ways here: this run uses the cloud route although the save was refused.
  EXPECT_EQ(current().llm_provider, "cloud");
  // The pattern stops at the colon, before the cause, so the wording of the error is free to
  // change.
  EXPECT_EQ(logs.count("[startup-migrate] failed to persist cloud LLM auto-route: "), 1u);
}

TEST_F(AppSetupTest, HandleSlotIsFilledAndResourceFolderLogged) {
  auto& logs = capture_log();
  SetupOptions o;
  // This folder is never created by the test: what is checked is the log line, not the folder's
  // contents.
  o.resource_dir = dir / "res";
  ASSERT_TRUE(start(settings::app_settings_default(), std::move(o)));
  auto h = slot->get();
  ASSERT_TRUE(h);
  EXPECT_TRUE(h->window("main"));
  // The match ends at the opening quote because the temporary folder's path differs from run to
  // run.
  EXPECT_EQ(logs.count("[resources] resource_dir = \""), 1u);
}

// The front end may load the attachment cache's files, at any depth, and
// nothing outside it, also by way of "..".
TEST_F(AppSetupTest, TheAttachmentCacheAndAllBelowItAreInTheAssetScope) {
  ::unsetenv("QUELBY_ATTACHMENTS_DIR");
  auto& logs = capture_log();
  ASSERT_TRUE(start(settings::app_settings_default()));
  EXPECT_EQ(logs.count("[attachments] asset scope grant failed"), 0u);
  const std::filesystem::path cache = dir / "attachment-cache";
  // Two levels below the cache folder, so a grant that covered only direct children would fail the
  // 200 below.
  const std::filesystem::path cached = cache / "7d9f2c1e-4b1a-4c5e-9f00-1a2b3c4d5e6f" / "photo.png";
  // Folder and file are made after start(), so the grant has to cover what appears later and not
  // just what was there at set-up.
  std::filesystem::create_directories(cached.parent_path());
  test::write_file(cached, "png bytes");
  // This file really exists beside the cache, so the 403 expected for it is a refusal and not a
  // missing file.
  test::write_file(dir / "notes.json", "[]");
  test::BridgeClient bridge(handle());
  // Gives 0 when there is no response, which equals none of the expected codes, so a broken
  // connection cannot pass for a refusal.
  const auto status = [&](const std::filesystem::path& file) {
    auto r = bridge.get("/asset/" + core::url_encode_component(file.string()) + "?token=" + bridge.token());
    return r ? r->status : 0;
  };
  auto whole = bridge.get("/asset/" + core::url_encode_component(cached.string()) + "?token=" + bridge.token());
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->status, 200);
  EXPECT_EQ(whole->body, "png bytes");
  EXPECT_EQ(status(dir / "notes.json"), 403);
  // As text this path begins with the cache folder, yet it resolves to notes.json beside it. A
  // plain prefix comparison would let it through.
  EXPECT_EQ(status(cache / ".." / "notes.json"), 403);
  // The same from one level deeper: the first ".." leads from the attachment's folder to the
  // cache, the second from the cache to the folder holding notes.json.
  EXPECT_EQ(status(cached.parent_path() / ".." / ".." / "notes.json"), 403);
}

TEST_F(AppSetupTest, ACacheThatCannotBeGrantedIsAWarningAndTheStartGoesOn) {
  ::unsetenv("QUELBY_ATTACHMENTS_DIR");
  // A plain file takes the name, so no folder can exist or be made there and the grant has to
  // fail.
  test::write_file(dir / "attachment-cache", "a file where the folder belongs");
  auto& logs = capture_log();
  ASSERT_TRUE(start(settings::app_settings_default()));
  // The leading " WARN quelby: " makes this a check of the level as well as of the text.
  EXPECT_EQ(logs.count(" WARN quelby: [attachments] asset scope grant failed: "), 1u) << logs.text();
  EXPECT_TRUE(slot->get());
}

// Each launch link waits 750 ms on a thread of its own; a link delivered
// later is handled at once on the delivering thread.
TEST_F(AppSetupTest, LaunchLinksWaitOnTheirOwnThreadsLaterLinksRunAtOnce) {
  // Guards seen, which the launch threads and the test thread both touch.
  std::mutex mu;
  std::vector<std::pair<std::string, std::thread::id>> seen;
  SetupOptions o;
  o.launch_urls = {"quelby://note/01", "quelby://card/02"};
  o.deep_link = [&](const host::AppHandle&, const std::string& url) {
    std::lock_guard lock(mu);
    seen.emplace_back(url, std::this_thread::get_id());
  };
  ASSERT_TRUE(start(settings::app_settings_default(), std::move(o)));
  // Waits until both launch threads have asked for their delay. Without this the emptiness check
  // below could pass simply because the threads had not begun.
  ASSERT_TRUE(sleep.wait_asked(kLaunchUrlDelay, 2));
  {
    // The lock lives in a block of its own and must be gone before the delivery below: the handler
    // takes the same mutex on this very thread, and std::mutex cannot be locked twice by one
    // thread.
    std::lock_guard lock(mu);
    EXPECT_TRUE(seen.empty()) << "a launch link ran before its delay";
  }

  // Delivered while both launch links are still held at the gate. The handler runs inside this
  // call, so the checks that follow need no waiting.
  ASSERT_TRUE(handle().deliver_frontend_event("deep-link://new-url", R"(["quelby://note/03","quelby://note/04"])", ""));
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].first, "quelby://note/03");
    EXPECT_EQ(seen[1].first, "quelby://note/04");
    EXPECT_EQ(seen[0].second, std::this_thread::get_id());
  }
  // Not a list of links: ignored.
  for (const char* bad : {R"("quelby://note/05")", R"([1,2])", "{}", "null"}) {
    // Delivery itself succeeds for each of these payloads, but none may reach the handler. A link
    // let through would upset the later total of four, two delivered and two from the launch.
    ASSERT_TRUE(handle().deliver_frontend_event("deep-link://new-url", bad, ""));
  }

  // Opens the gate for both launch threads at once, so from here their order is open.
  sleep.release();
  ASSERT_TRUE(eventually([&] {
    // Locked anew at each poll and released between polls; held throughout, it would keep the
    // launch threads from adding their entries.
    std::lock_guard lock(mu);
    return seen.size() == 4;
  }));
  std::lock_guard lock(mu);
  // Entries 0 and 1 are the links delivered during the delay, so the launch links are 2 and 3.
  // They are sorted because either thread may get there first.
  std::vector<std::string> launch = {seen[2].first, seen[3].first};
  std::sort(launch.begin(), launch.end());
  EXPECT_EQ(launch, (std::vector<std::string>{"quelby://card/02", "quelby://note/01"}));
  // Different ids show that each launch link had its own thread, and the next check that neither
  // ran on the test's.
  EXPECT_NE(seen[2].second, seen[3].second);
  EXPECT_NE(seen[2].second, std::this_thread::get_id());
}

TEST_F(AppSetupTest, MainIsRevealedOnceByFrontendReadyAndTheFallbackDoesNothingMore) {
  ::setenv("QUELBY_SKIP_ONBOARDING", "1", 1);
  ASSERT_TRUE(start(settings::app_settings_default()));
  auto main = *handle().window("main");
  // value_or(true) turns a query that fails into a failed check, so an error cannot pass for a
  // hidden window.
  ASSERT_FALSE(main.is_visible().value_or(true));
  ASSERT_TRUE(handle().deliver_frontend_event("frontend-ready", "null", "main"));
  EXPECT_TRUE(main.is_visible().value_or(false));
  // The default {-1, -1} differs from the expected {0, 0}, so a failed query shows up here too.
  EXPECT_EQ(main.position().value_or(host::Position{-1, -1}), (host::Position{0, 0})) << "moved without onboarding";
  // Hidden by hand so that a second reveal would be noticed: if the repeated event or the fallback
  // showed the window again, the last visibility check would fail.
  ASSERT_TRUE(main.hide());
  ASSERT_TRUE(handle().deliver_frontend_event("frontend-ready", "null", "main"));
  // Lets the fallback's wait end after the event has already revealed the window.
  sleep.release();
  EXPECT_TRUE(run->reveal_flag()->load());
  EXPECT_FALSE(main.is_visible().value_or(true));
  ::unsetenv("QUELBY_SKIP_ONBOARDING");
}

TEST_F(AppSetupTest, FirstRunRevealsMainCentredAfterTheFallbackDelay) {
  ASSERT_TRUE(start(settings::app_settings_default()));
  auto main = *handle().window("main");
  // Once the fallback is known to be waiting, a hidden window means that it is held back by the
  // delay, not that its thread is late.
  ASSERT_TRUE(sleep.wait_asked(kRevealFallbackDelay, 1));
  EXPECT_FALSE(main.is_visible().value_or(true));
  sleep.release();
  ASSERT_TRUE(eventually([&] { return main.is_visible().value_or(false); }));
  // Size and position are read as soon as the window is visible, so the centring has to come
  // before the show.
  auto size = main.size().value_or(host::Size{});
  auto pos = main.position().value_or(host::Position{});
  // Half of the free width lies on each side: a 1000 wide window on a 1600 wide monitor would sit
  // at x = 300. The division is on whole numbers, as in the check of y.
  EXPECT_EQ(pos.x, (host::kMonitorSize.width - size.width) / 2);
  EXPECT_EQ(pos.y, (host::kMonitorSize.height - size.height) / 2);
}

TEST_F(AppSetupTest, WindowsGetTheDefaultIconAndOverlayFollowsTheSetting) {
  auto s = settings::app_settings_default();
  s.show_overlay = false;
  ASSERT_TRUE(start(s));
  EXPECT_TRUE(handle().window("main")->has_icon());
  // The overlay window exists and has its icon even though the setting keeps it hidden.
  EXPECT_TRUE(handle().window("overlay")->has_icon());
  EXPECT_FALSE(handle().window("overlay")->is_visible().value_or(true));
  // With the overlay off there is no flag to hand out, so users of overlay_flag() must expect
  // null.
  EXPECT_EQ(run->overlay_flag(), nullptr);
}

// Set-up gives the overlay its pill attributes and its event handler, which
// remembers where the user drags it.
TEST_F(AppSetupTest, TheOverlayIsAPillWhoseMovesAreRemembered) {
  // The show's follow-up placements hold until the end: only the move places the pill.
  auto follow_ups = std::make_shared<test::GatedSleep>();
  // The shared pointer is copied into the function, so the gate lives as long as any copy of it.
  // The stop token is passed on, which lets a held wait still be ended by a stop request.
  auto held = [follow_ups](std::chrono::milliseconds d, std::stop_token stop) { return follow_ups->fn()(d, stop); };
  // The sleep is replaced through the hook given to start(), as the first show happens during
  // set-up and an assignment after start() would come too late.
  ASSERT_TRUE(start(settings::app_settings_default(), {},
                    [&](host::ShellBuilder&) { state->dictation->overlay_timers->sleep = held; }));
  auto overlay = *handle().window("overlay");
  ASSERT_TRUE(overlay.is_visible().value_or(false));
  EXPECT_FALSE(overlay.attributes().focusable);
  EXPECT_TRUE(overlay.attributes().skip_taskbar);
  EXPECT_TRUE(overlay.in_front());
  // Stands in for a drag by the user. The event handler must pick up the new place, which is read
  // back from the dictation state below.
  ASSERT_TRUE(overlay.simulate_move({640, 320}));
  EXPECT_EQ(state->dictation->overlay_position.get(), (std::pair{640, 320}));
}

TEST_F(AppSetupTest, ATrayThatCannotBeBuiltEndsTheStart) {
  // The menu facility refuses: set-up answers the error and the loop never runs.
  store = make_store();
  state = std::make_shared<AppState>();
  // The shell is put together by hand here because the failure must be injected inside the set-up
  // callback, between getting the handle and calling app_setup.
  host::ShellBuilder builder;
  builder.default_window_icon(test::small_icon());
  manage_app_state(builder, state);
  // Starts as ok, so the later check that it holds an error also proves that the callback reached
  // its failing branch.
  core::Status seen = core::ok();
  builder.setup([&](host::AppHandle& h) -> core::Status {
    h.inject_failure(host::Facility::Menu, core::Error{core::ErrorKind::Unavailable, "no menus"});
    SetupOptions o;
    o.store = store;
    o.keyring = keyring;
    o.sleep_for = sleep.fn();
    auto r = app_setup(h, nullptr, std::move(o));
    if (r) {
      // Moved out to the fixture, since the result would otherwise be destroyed when the callback
      // returns.
      run = std::move(*r);
      return core::ok();
    }
    seen = core::fail(r.error());
    return seen;
  });
  // Building succeeds even so; the refusal comes out of run(), which returns an error in place of
  // an exit code.
  auto shell = builder.build();
  ASSERT_TRUE(shell);
  auto code = shell->run();
  EXPECT_FALSE(code);
  ASSERT_FALSE(seen);
  EXPECT_EQ(seen.error().message, "no menus");
}

// The listener's changes reach meeting detection, which keeps the in-use
// mark in the shared listener state.
TEST_F(AppSetupTest, MicrophoneUseReachesMeetingDetection) {
  auto mic_use = std::make_shared<host::MicUseSignal>();
  // Endpoints and processes are in place before start(), so use of the microphone that is already
  // under way has to be noticed too.
  mic_use->set_endpoints({"Microphone (USB Audio)"});
  mic_use->set_processes({{1, "Zoom", "Zoom Meeting"}});
  SetupOptions o;
  o.mic_use = mic_use;
  ASSERT_TRUE(start(settings::app_settings_default(), std::move(o)));
  auto& mic = *state->audio->mic_listener_state;
  // The change arrives on another thread, hence the wait. The two marks exclude each other in
  // these checks: while in use last_released is empty, and after the release last_in_use is.
  ASSERT_TRUE(eventually([&] { return mic.last_in_use.get().has_value(); }));
  EXPECT_EQ(mic.apps_in_use.get(), (std::vector<std::string>{"Zoom"}));
  EXPECT_FALSE(mic.last_released.get());

  // An empty process list is what ends the use; the endpoints stay as they were.
  mic_use->set_processes({});
  ASSERT_TRUE(eventually([&] { return mic.last_released.get().has_value(); }));
  EXPECT_FALSE(mic.last_in_use.get());
}

TEST_F(AppSetupTest, CalendarIsConfiguredOnlyWithBothCredentials) {
  auto s = settings::app_settings_default();
  s.google_calendar_enabled = true;
  s.google_calendar_client_id = "client-1";
  // Enabled and with an id, but without a secret: the configuration is all or nothing, so the id
  // must not be taken over either.
  s.google_calendar_client_secret = "";
  s.google_calendar_sync_interval = 300;
  ASSERT_TRUE(start(s));
  EXPECT_EQ(state->calendar_sync_state->client_id(), "");
  // The requested 300 seconds are not applied; the state keeps its 120.
  EXPECT_EQ(state->calendar_sync_state->sync_interval(), std::chrono::seconds(120));
  EXPECT_FALSE(state->calendar_sync_state->token_invalid_callback());
  TearDown();
  SetUp();

  // Only the secret differs from the first round, so the changed outcome hangs on it alone.
  s.google_calendar_client_secret = "shh";
  ASSERT_TRUE(start(s));
  auto& calendar = *state->calendar_sync_state;
  EXPECT_EQ(calendar.client_id(), "client-1");
  EXPECT_EQ(calendar.client_secret(), "shh");
  EXPECT_EQ(calendar.sync_interval(), std::chrono::seconds(300));
  auto callback = calendar.token_invalid_callback();
  ASSERT_TRUE(callback);
  std::atomic<int> emitted{0};
  // Filters by name, so other events emitted meanwhile do not disturb the count.
  handle().subscribe_emitted([&](const host::Event& e) { emitted += e.name == "google-calendar-token-invalid"; });
  (*callback)();
  EXPECT_EQ(emitted.load(), 1);
}

// Blank credentials would start a loop that can never refresh a token.
TEST_F(AppSetupTest, CalendarCredentialsAreTrimmedLikeTheSignInTrimsThem) {
  auto s = settings::app_settings_default();
  s.google_calendar_enabled = true;
  // Trimmed, this is empty and counts as missing, so the usable secret beside it is not stored.
  s.google_calendar_client_id = " \t ";
  s.google_calendar_client_secret = "shh";
  ASSERT_TRUE(start(s));
  EXPECT_EQ(state->calendar_sync_state->client_secret(), "");
  EXPECT_FALSE(state->calendar_sync_state->token_invalid_callback());
  TearDown();
  SetUp();

  // The inner text survives and only the outer blanks go: " client-1\n" is stored as "client-1".
  s.google_calendar_client_id = " client-1\n";
  ASSERT_TRUE(start(s));
  EXPECT_EQ(state->calendar_sync_state->client_id(), "client-1");
}

// The limit itself is still within budget: 200 gives Info, 201 is the first value to warn.
TEST(SetupBudget, OverTwoHundredIsAWarningExactlyTwoHundredIsInfo) {
  auto at = setup_budget_line(200);
  EXPECT_EQ(at.level, core::log::Level::Info);
  EXPECT_EQ(at.text, "[Quelby] setup() synchronous duration: 200 ms");
  auto over = setup_budget_line(201);
  EXPECT_EQ(over.level, core::log::Level::Warn);
  // rfind with position 0 can match only at the start, so this checks the beginning of the line
  // and leaves the rest open.
  EXPECT_EQ(over.text.rfind("[Quelby] setup() synchronous duration 201 ms — exceeds 200 ms target (Phase 5.8).", 0), 0u);
  // Fractions are cut off, not rounded: 200999 microseconds are 200 ms and therefore still within
  // budget.
  EXPECT_EQ(whole_milliseconds(std::chrono::microseconds(200999)), 200);
}

// The clock starts at step 5 and the line is written through the log.
TEST_F(AppSetupTest, BudgetLineComesFromTheInjectedClock) {
  for (auto [extra, warn] : {std::pair{200, false}, std::pair{201, true}}) {
    SCOPED_TRACE(extra);
    auto& logs = capture_log();
    auto t0 = std::chrono::steady_clock::now();
    // Shared, because copying the clock function must not give each copy a count of its own.
    auto calls = std::make_shared<std::atomic<int>>(0);
    SetupOptions o;
    // The first call answers t0 and each later one t0 plus extra plus 999 microseconds, so 200.999
    // ms must be reported as 200 and 201.999 ms as 201. The capture is written extra = extra
    // because plain capture of a structured binding is not allowed before C++20.
    o.clock = [t0, calls, extra = extra] {
      return (*calls)++ == 0 ? t0 : t0 + std::chrono::milliseconds(extra) + std::chrono::microseconds(999);
    };
    ASSERT_TRUE(start(settings::app_settings_default(), std::move(o)));
    EXPECT_EQ(run->elapsed_ms(), extra);
    // The two wordings differ by the colon after "duration", so neither pattern can count the
    // other's line.
    EXPECT_EQ(logs.count(" WARN quelby: [Quelby] setup() synchronous duration "), warn ? 1u : 0u);
    EXPECT_EQ(logs.count(" INFO quelby: [Quelby] setup() synchronous duration: "), warn ? 0u : 1u);
    TearDown();
    SetUp();
  }
}

// Everything that exists wired, on the real clock: the step's own line says
// it stayed within its budget.
TEST_F(AppSetupTest, WithEverythingWiredTheStepStaysWithinItsBudget) {
  // Captures from Info upwards, since the line for a step within its budget is written at that
  // level.
  auto& logs = capture_log(core::log::LevelFilter::Info);
  // Signed in, already on the cloud route: the only inline disk write (the
  // route migration's save) is not part of every start.
  auto s = signed_in_groq();
  s.llm_provider = "cloud";
  s.show_overlay = true;
  s.google_calendar_enabled = true;
  s.google_calendar_client_id = "client-1";
  s.google_calendar_client_secret = "shh";
  s.boards_sync_enabled = true;
  SetupOptions o;
  o.launch_urls = {"quelby://note/01"};
  ASSERT_TRUE(start(s, std::move(o)));
  EXPECT_EQ(logs.count("[Quelby] setup() synchronous duration: "), 1u) << logs.text();
  EXPECT_EQ(logs.count("exceeds 200 ms target"), 0u) << logs.text();
  EXPECT_LE(run->elapsed_ms(), 200);
}

TEST(SetupDecisions, InitialCloudSyncIsDueOnlyForASignedInUserWithANeverSyncedKind) {
  // Signed in but with all six kinds switched off, so nothing is due. The cases below switch on
  // only what they need.
  auto base = settings::app_settings_default();
  base.cloud_user_email = "ada@example.com";
  base.notes_sync_enabled = false;
  base.transcription_sync_enabled = false;
  base.agent_conversations_sync_enabled = false;
  base.dictionary_sync_enabled = false;
  base.meeting_sync_enabled = false;
  base.boards_sync_enabled = false;
  EXPECT_FALSE(initial_cloud_sync_due(base));

  auto notes_done_boards_never = base;
  notes_done_boards_never.notes_sync_enabled = true;
  notes_done_boards_never.notes_last_sync_at = "2026-01-01T00:00:00.000Z";
  notes_done_boards_never.boards_sync_enabled = true;
  // A blank time counts as never synced. Notes are done, boards are not, and one such kind is
  // enough to make the sync due.
  notes_done_boards_never.boards_last_sync_at = "  ";
  EXPECT_TRUE(initial_cloud_sync_due(notes_done_boards_never));

  auto signed_out = notes_done_boards_never;
  // The email is trimmed before it is judged, so blanks mean signed out, whatever the kinds say.
  signed_out.cloud_user_email = " \t ";
  EXPECT_FALSE(initial_cloud_sync_due(signed_out));

  auto all_synced = notes_done_boards_never;
  all_synced.boards_last_sync_at = "2026-01-02T00:00:00.000Z";
  EXPECT_FALSE(initial_cloud_sync_due(all_synced));
}

}  // namespace
}  // namespace quelby::app
