/*
 * Checks how lifecycle events get their timestamps, their install identity and their answers. The
 * first tests call the time formatter and the identity loader directly, the loader with a
 * temporary folder for each case. The fixture then sends payloads through the registered command,
 * which reads or makes lifecycle.json in the fixture's folder and posts to a fake cloud that
 * records what arrives. sign_in has to run before a call that is meant to reach the cloud; without
 * it the command answers not_logged_in, although the identity file is written by then.
 */
#include "account/lifecycle.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "account/account_services.h"
#include "account/cloud_api.h"
#include "account/cloud_secret.h"
#include "commands/dispatch.h"
#include "core/ids.h"
#include "fakes/fake_cloud.h"
#include "host/keyring.h"
#include "settings/settings_state.h"
#include "support/recording_shell.h"
#include "support/test_support.h"

namespace quelby::account {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

json read_json(const std::filesystem::path& p) { return json::parse(test::read_file(p)); }

// The fraction grows in groups of three digits until it holds the value exactly: 120 ms gives
// .120, 5 microseconds gives .000005, one nanosecond needs nine digits, and a whole second has no
// fraction or point at all.
TEST(LifecycleTime, UtcWithANumericOffsetAndWholeGroupsOfFractionDigits) {
  using namespace std::chrono;
  const sys_seconds base{seconds{1'781'625'949}};  // 2026-06-16T16:05:49Z
  // The nanosecond rows convert implicitly to the clock's duration, which compiles only where
  // system_clock ticks in nanoseconds or finer.
  const std::vector<std::pair<system_clock::duration, std::string>> cases = {
      {nanoseconds{0}, "2026-06-16T16:05:49+00:00"},
      {milliseconds{120}, "2026-06-16T16:05:49.120+00:00"},
      {microseconds{123456}, "2026-06-16T16:05:49.123456+00:00"},
      {microseconds{5}, "2026-06-16T16:05:49.000005+00:00"},
      {nanoseconds{123456789}, "2026-06-16T16:05:49.123456789+00:00"},
      {nanoseconds{1}, "2026-06-16T16:05:49.000000001+00:00"},
  };
  for (const auto& [offset, text] : cases) {
    EXPECT_EQ(lifecycle_time_text(time_point_cast<system_clock::duration>(base) + offset), text);
  }
}

// Eight threads race for a folder whose parent does not exist either, so making the folders,
// making the file and choosing the id all happen under contention.
TEST(LifecycleIdentity, TwoFirstEventsAtOnceMakeOneIdentity) {
  test::TempDir dir;
  const auto folder = dir / "nested" / "quelby";
  // Sized before the threads start: each one writes its own element, so no lock is needed and no
  // reallocation can move the strings.
  std::vector<std::string> ids(8);
  {
    // A jthread joins when it is destroyed, so the end of this scope is what makes ids complete
    // and readable below.
    std::vector<std::jthread> threads;
    for (std::size_t i = 0; i < ids.size(); ++i) {
      threads.emplace_back([&, i] {
        auto got = lifecycle_install_state(folder);
        // A failure is stored as text in the same slot, so it shows up as a further entry in the
        // set or fails the UUID check.
        ids[i] = got ? got->install_id : "error: " + got.error().message;
      });
    }
  }
  // One distinct value means that the threads agreed. The UUID check after it is still needed,
  // since eight equal error texts would also make a set of one.
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 1u) << ids[0];
  EXPECT_TRUE(core::is_uuid_v4(ids[0])) << ids[0];
  const json file = read_json(folder / "lifecycle.json");
  // The id handed to the callers must be the one on disk, or the next start would see another
  // identity.
  EXPECT_EQ(file["install_id"], ids[0]);
  EXPECT_EQ(file.size(), 2u);
  // Pretty-printed with the two keys in order.
  const std::string text = test::read_file(folder / "lifecycle.json");
  // Checked on the raw text, because parsing drops the indentation and the order in which the keys
  // were written.
  EXPECT_TRUE(text.starts_with("{\n  \"install_id\": ")) << text;
  EXPECT_LT(text.find("install_id"), text.find("installed_at"));
  EXPECT_TRUE(file["installed_at"].get<std::string>().ends_with("+00:00"));
}

TEST(LifecycleIdentity, AValidFileIsKeptAsItIsAndABadOneIsReplaced) {
  struct Case {
    const char* name;
    std::string content;
    std::optional<std::string> kept_id;  // unset: a new identity
  };
  const std::string id = "0b7c9a52-4d0e-4f6a-9c1e-2a3b4c5d6e7f";
  // A file is kept when it holds both values as non-blank strings, either by key or by position in
  // an array. An id without installed_at is not enough, so that row loses a well-formed id and
  // gets a new one.
  const std::vector<Case> cases = {
      {"object with extra keys", R"({"note":"x","install_id":")" + id + R"(","installed_at":"2020-01-01T00:00:00+00:00"})",
       id},
      {"array form", " [\"" + id + "\", \"2020-01-01T00:00:00+00:00\"] \n", id},
      {"only install_id", R"({"install_id":")" + id + R"("})", std::nullopt},
      {"blank installed_at", R"({"install_id":")" + id + R"(","installed_at":"  "})", std::nullopt},
      {"not JSON", "{\"install_id\": \"" + id, std::nullopt},  // a write cut short
      {"empty file", "", std::nullopt},
      {"wrong kinds", R"({"install_id":1,"installed_at":2})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    test::write_file(dir / "lifecycle.json", c.content);
    auto got = lifecycle_install_state(dir.path());
    ASSERT_TRUE(got) << got.error().message;
    if (c.kept_id) {
      EXPECT_EQ(got->install_id, *c.kept_id);
      EXPECT_EQ(test::read_file(dir / "lifecycle.json"), c.content);  // never rewritten
    } else {
      EXPECT_NE(got->install_id, id);
      EXPECT_TRUE(core::is_uuid_v4(got->install_id));
      EXPECT_EQ(read_json(dir / "lifecycle.json")["install_id"], got->install_id);
    }
    // The second load shows that the result is stable: a replacement was really stored, not made
    // up for one call.
    auto again = lifecycle_install_state(dir.path());
    ASSERT_TRUE(again);
    EXPECT_EQ(again->install_id, got->install_id);
  }
}

TEST(LifecycleIdentity, AFolderThatCannotBeMadeIsReported) {
  test::TempDir dir;
  // A plain file stands where a parent folder would have to be, so creating the folder below it
  // must fail.
  test::write_file(dir / "file", "x");
  auto got = lifecycle_install_state(dir / "file" / "sub");
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().message.starts_with("lifecycle_dir: ")) << got.error().message;
}

// Runs the real command handler in a recording shell, with the account, the secret and the cloud
// held in memory or in the temporary folder.
class LifecycleCommandTest : public test::RecordingShell {
protected:
  void SetUp() override {
    commands::ArmRegistry arms;
    register_lifecycle_commands(arms);
    dispatcher_ = commands::Dispatcher::create(std::move(arms));
    auto client = core::HttpClient::create();
    // A fatal failure in SetUp keeps the test body from running, so no test starts with a
    // half-built shell.
    ASSERT_TRUE(client);
    auto api = std::make_shared<CloudApi>(CloudApi{std::move(*client), cloud_.base_url()});
    auto services = std::make_shared<AccountServices>();
    services->config_dir = dir_.path();
    start([&](host::ShellBuilder& b) {
      b.manage(settings_).manage(secrets_).manage(api).manage(services).invoke_handler(dispatcher_->handler());
    });
  }
  // The payload may be any JSON value, not just an object, which lets the tests send the shapes
  // that the command must refuse.
  core::Result<std::string> track(const json& payload) {
    return h().invoke("cloud_track_lifecycle_event", json{{"payload", payload}}.dump(), "main");
  }
  // Three places have to agree before the command counts as signed in: the email in the settings,
  // the secret stored under that email, and a session in the fake cloud for the same token.
  void sign_in() {
    {
      std::lock_guard lock(settings_->mutex);
      settings_->value.cloud_user_email = "ann@example.com";
    }
    ASSERT_TRUE(secrets_->set("ann@example.com", "qdt_tok"));
    cloud_.add_session("ann@example.com", "qdt_tok");
  }

  test::TempDir dir_;
  test::FakeCloud cloud_;
  // Declared before secrets_, whose initialiser reads it; members are initialised in declaration
  // order.
  std::shared_ptr<host::MemoryKeyring> keyring_ = std::make_shared<host::MemoryKeyring>();
  std::shared_ptr<CloudSecretStore> secrets_ = std::make_shared<CloudSecretStore>(keyring_);
  std::shared_ptr<settings::SettingsState> settings_ = std::make_shared<settings::SettingsState>();
  std::shared_ptr<commands::Dispatcher> dispatcher_;
};

TEST_F(LifecycleCommandTest, BadPayloadsAreRefusedBeforeAnythingIsWritten) {
  const std::vector<std::pair<json, std::string>> cases = {
      {json::array({1}), "invalid_payload"},
      {"install", "invalid_payload"},
      {json::object(), "missing_type"},
      {json{{"type", "   "}}, "missing_type"},
      {json{{"type", 3}}, "missing_type"},
  };
  for (const auto& [payload, error] : cases) {
    auto r = track(payload);
    ASSERT_FALSE(r) << payload.dump();
    EXPECT_EQ(r.error().message, error);
  }
  // No file means that the payload was refused before an identity was made. Nobody is signed in
  // here either, so these errors also come ahead of not_logged_in.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "lifecycle.json"));
}

TEST_F(LifecycleCommandTest, EventsCarryTheOneIdentityAndThePayloadWins) {
  auto r = track(json{{"type", "install"}});
  // Signed out, the event fails without a request, yet the identity is already on disk. It is read
  // now so that the later event can be compared with it.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "not_logged_in");
  EXPECT_EQ(cloud_.server().request_count(), 0u);
  const json identity = read_json(dir_ / "lifecycle.json");

  sign_in();
  // The payload's platform replaces the default: win-arm is sent here, while the next event, which
  // names none, goes out as windows.
  r = track(json{{"type", "first_launch"}, {"platform", "win-arm"}, {"zeta", true}, {"alpha", 1}});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, R"({"ok":true})");
  auto sent = cloud_.lifecycle_events();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].raw.header("Authorization"), "Bearer qdt_tok");
  EXPECT_EQ(sent[0].raw.header("Content-Type"), "application/json");
  const json body = json::parse(sent[0].body);
  EXPECT_EQ(body["install_id"], identity["install_id"]);
  EXPECT_EQ(body["installed_at"], identity["installed_at"]);
  EXPECT_EQ(body["platform"], "win-arm");
  EXPECT_EQ(body["app_version"], "1.5.0");
  EXPECT_EQ(body["type"], "first_launch");
  EXPECT_TRUE(body["occurred_at"].get<std::string>().ends_with("+00:00"));
  // Keys sorted, as written.
  EXPECT_TRUE(sent[0].body.starts_with(R"({"alpha":1,"app_version":"1.5.0","install_id":)")) << sent[0].body;

  // Even install_id can be overridden by the payload; the value from the file is just a default
  // for the body.
  r = track(json{{"type", "x"}, {"install_id", "mine"}});
  ASSERT_TRUE(r);
  sent = cloud_.lifecycle_events();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(json::parse(sent[1].body)["install_id"], "mine");
  EXPECT_EQ(json::parse(sent[1].body)["platform"], "windows");
}

// A failing status becomes "status:error" when the body has a string under error, and
// "status:upstream_error" otherwise, as for HTML or the number 7. Any success passes its JSON on,
// and a 2xx body that is empty or not JSON is answered as null.
TEST_F(LifecycleCommandTest, TheServiceAnswerIsPassedOnOrNamedByStatus) {
  sign_in();
  struct Case {
    test::FakeResponse answer;
    bool ok;
    std::string reply;
  };
  const std::vector<Case> cases = {
      {test::FakeResponse::json(R"({"error":"forbidden"})", 403), false, "403:forbidden"},
      {test::FakeResponse::text("<html>oops</html>", 500), false, "500:upstream_error"},
      {test::FakeResponse::json(R"({"error":7})", 422), false, "422:upstream_error"},
      {test::FakeResponse::text("", 204), true, "null"},
      {test::FakeResponse::text("not json", 200), true, "null"},
      {test::FakeResponse::json(R"({"accepted":[1,2]})", 202), true, R"({"accepted":[1,2]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    cloud_.route("POST", "/api/lifecycle/event", [a = c.answer](const test::CloudRequest&) { return a; });
    auto r = track(json{{"type", "t"}});
    ASSERT_EQ(r.has_value(), c.ok) << (r ? *r : r.error().message);
    EXPECT_EQ(r ? *r : r.error().message, c.reply);
  }
  cloud_.revoke("qdt_tok");
  // This route would answer {}, so the 401 comes from the revoked token and not from the route's
  // reply.
  cloud_.route("POST", "/api/lifecycle/event", [](const test::CloudRequest&) { return test::FakeResponse::json("{}"); });
  auto r = track(json{{"type", "t"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "401:session_expired");
  // Stopped last, since no later request could be answered. The test compares just the prefix,
  // because the rest of the text depends on the network layer.
  cloud_.server().stop();
  r = track(json{{"type", "t"}});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("network: ")) << r.error().message;
}

}  // namespace
}  // namespace quelby::account
