#include "account/announcements.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "account/account_services.h"
#include "account/cloud_api.h"
#include "fakes/fake_cloud.h"
#include "support/recording_shell.h"

namespace quelby::account {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

const char* kGood = R"({"id":"a1","kind":"banner","severity":"info","title":"T","body":"B",)"
                    R"("action_label":"Open","action_kind":"url","action_url":"https://x.example"})";
const char* kBare = R"({"id":"a2","kind":"k","severity":"warn","title":"t2","body":"b2","extra":{"x":1}})";

TEST(AnnouncementParse, AcceptsOnlyAWhollyWellFormedAnswer) {
  struct Case {
    std::string body;
    std::optional<std::size_t> entries;  // unset: unusable
  };
  const std::vector<Case> cases = {
      {std::string(R"({"announcements":[)") + kGood + "," + kBare + "]}", 2},
      {R"({"announcements":[]})", 0},
      {R"({"other":1})", 0},
      {" {\"announcements\":[]} \n\t", 0},
      {R"({"announcements":null})", std::nullopt},
      {R"({"announcements":{}})", std::nullopt},
      {R"([])", std::nullopt},
      {std::string(R"({"announcements":[)") + kGood + R"(,{"id":"x","kind":"k","title":"t","body":"b"}]})",
       std::nullopt},  // one entry without severity voids all
      {R"({"announcements":[{"id":"x","kind":"k","severity":null,"title":"t","body":"b"}]})", std::nullopt},
      {R"({"announcements":[{"id":1,"kind":"k","severity":"s","title":"t","body":"b"}]})", std::nullopt},
      {R"({"announcements":[{"id":"x","kind":"k","severity":"s","title":"t","body":"b","action_url":7}]})",
       std::nullopt},
      {R"({"announcements":[{"id":"x","id":"y","kind":"k","severity":"s","title":"t","body":"b"}]})", std::nullopt},
      {R"({"announcements":["text"]})", std::nullopt},
      {R"({"announcements":[]} trailing)", std::nullopt},
      {R"({"announcements":[]}{})", std::nullopt},
      {"<html>busy</html>", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto got = parse_active_announcements(c.body);
    ASSERT_EQ(got.has_value(), c.entries.has_value());
    if (got) {
      EXPECT_EQ(got->size(), *c.entries);
    }
  }
}

TEST(AnnouncementParse, ThePayloadCarriesAllEightKeysInOrderAndTextsAsReceived) {
  auto got = parse_active_announcements(std::string(R"({"announcements":[)") + kGood + "," + kBare +
                                        R"(,{"id":" ","kind":"","severity":"odd","title":"\u00e9","body":"","action_label":null}]})");
  ASSERT_TRUE(got);
  EXPECT_EQ(remote_announcements_payload(*got),
            R"([{"id":"a1","kind":"banner","severity":"info","title":"T","body":"B","action_label":"Open",)"
            R"("action_kind":"url","action_url":"https://x.example"},)"
            R"({"id":"a2","kind":"k","severity":"warn","title":"t2","body":"b2","action_label":null,)"
            R"("action_kind":null,"action_url":null},)"
            R"({"id":" ","kind":"","severity":"odd","title":"é","body":"","action_label":null,)"
            R"("action_kind":null,"action_url":null}])");
}

TEST(AnnouncementPath, TheVersionIsPercentEncoded) {
  EXPECT_EQ(announcements_path("1.5.0"), "/api/announcements/active?platform=windows&version=1.5.0");
  EXPECT_EQ(announcements_path("1.5.0-beta.1+build.7"),
            "/api/announcements/active?platform=windows&version=1.5.0-beta.1%2Bbuild.7");
}

// A sleep the test releases one at a time, remembering what was asked.
class StepSleep {
public:
  bool sleep(std::chrono::milliseconds d, std::stop_token stop) {
    std::unique_lock lock(mu_);
    asked_.push_back(d);
    const std::size_t mine = asked_.size();
    cv_.notify_all();
    return cv_.wait(lock, stop, [&] { return released_ >= mine; });
  }
  // Waits until the thread asked for its n-th sleep; then everything before it has run.
  std::vector<std::chrono::milliseconds> wait_asked(std::size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 10s, [&] { return asked_.size() >= n; });
    return asked_;
  }
  void release() {
    std::lock_guard lock(mu_);
    ++released_;
    cv_.notify_all();
  }

private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::vector<std::chrono::milliseconds> asked_;
  std::size_t released_ = 0;
};

class AnnouncementThreadTest : public test::RecordingShell {
protected:
  void SetUp() override {
    auto client = core::HttpClient::create();
    ASSERT_TRUE(client);
    auto api = std::make_shared<CloudApi>(CloudApi{std::move(*client), cloud_.base_url()});
    auto services = std::make_shared<AccountServices>();
    services->app_version = "1.5.0-beta.1+build.7";
    services->sleep = [this](std::chrono::milliseconds d, std::stop_token stop) { return sleep_.sleep(d, stop); };
    start([&](host::ShellBuilder& b) { b.manage(api).manage(services); });
  }
  std::size_t announcement_events() {
    std::size_t n = 0;
    for (auto& e : events()) n += e.first == kRemoteAnnouncementsEvent;
    return n;
  }

  test::FakeCloud cloud_;
  StepSleep sleep_;
};

TEST_F(AnnouncementThreadTest, PollsAfterTwentySecondsThenEveryHalfHourAndEmitsOnlyUsableLists) {
  std::jthread thread([this](std::stop_token stop) { remote_announcements_fetch(h(), stop); });
  auto asked = sleep_.wait_asked(1);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0], 20s);
  EXPECT_EQ(cloud_.server().request_count(), 0u);

  const std::string good = std::string(R"({"announcements":[)") + kGood + "]}";
  struct Poll {
    std::string name;
    test::FakeResponse answer;
    bool emitted;
  };
  const std::vector<Poll> polls = {
      {"a list", test::FakeResponse::json(good), true},
      {"unavailable", test::FakeResponse::json(good, 503), false},
      {"one bad entry", test::FakeResponse::json(R"({"announcements":[{"id":"x","kind":"k","title":"t","body":"b"}]})"),
       false},
      {"empty list", test::FakeResponse::json(R"({"announcements":[]})"), false},
      {"no list", test::FakeResponse::json(R"({})"), false},
      {"not JSON", test::FakeResponse::text("<html>"), false},
      {"the same list again", test::FakeResponse::json(good), true},
  };
  std::size_t expected_events = 0;
  for (std::size_t i = 0; i < polls.size(); ++i) {
    SCOPED_TRACE(polls[i].name);
    cloud_.set_announcements(polls[i].answer);
    sleep_.release();
    asked = sleep_.wait_asked(i + 2);
    ASSERT_EQ(asked.size(), i + 2);
    EXPECT_EQ(asked.back(), 1800s);
    EXPECT_EQ(cloud_.server().request_count(), i + 1);
    expected_events += polls[i].emitted;
    EXPECT_EQ(announcement_events(), expected_events);
  }
  auto all = events();
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.back().second, json::parse(remote_announcements_payload(*parse_active_announcements(good))));
  for (const auto& r : cloud_.server().requests()) {
    EXPECT_EQ(r.target, "/api/announcements/active?platform=windows&version=1.5.0-beta.1%2Bbuild.7");
    EXPECT_EQ(r.query.at("version"), "1.5.0-beta.1+build.7");
    EXPECT_EQ(r.header("Authorization"), "");
  }
  thread.request_stop();
  thread.join();
}

}  // namespace
}  // namespace quelby::account
