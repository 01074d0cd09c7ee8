#include "account/cloud_secret.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "host/keyring.h"
#include "settings/settings_state.h"
#include "support/secret_service_session.h"
#include "support/test_support.h"

namespace quelby::account {
namespace {

using namespace std::chrono_literals;

// A memory store that counts reads, can answer a scripted sequence, and can
// hold a read after it has looked at the store, before it answers.
class SpyKeyring final : public host::Keyring {
public:
  core::Result<std::optional<std::string>> get(std::string_view service, std::string_view account) override {
    ++gets;
    core::Result<std::optional<std::string>> out = [&]() -> core::Result<std::optional<std::string>> {
      std::lock_guard lock(mu_);
      if (!script_.empty()) {
        auto next = std::move(script_.front());
        script_.erase(script_.begin());
        return next;
      }
      return inner.get(service, account);
    }();
    std::unique_lock lock(mu_);
    if (hold_) {
      held_ = true;
      cv_.notify_all();
      cv_.wait(lock, [&] { return !hold_; });
      held_ = false;
    }
    return out;
  }
  core::Status set(std::string_view service, std::string_view account, std::string_view secret) override {
    return inner.set(service, account, secret);
  }
  core::Status remove(std::string_view service, std::string_view account) override {
    return inner.remove(service, account);
  }
  core::Result<bool> erase(std::string_view service, std::string_view account) override {
    return inner.erase(service, account);
  }
  std::string_view backend_name() const override { return "spy"; }
  bool outlives_process() const override { return inner.outlives_process(); }

  // The next reads answer these, in order, whatever the store holds.
  void script(std::vector<core::Result<std::optional<std::string>>> answers) {
    std::lock_guard lock(mu_);
    script_ = std::move(answers);
  }
  void hold() {
    std::lock_guard lock(mu_);
    hold_ = true;
  }
  bool wait_held() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, test::kWaitLimit, [&] { return held_; });
  }
  void release() {
    std::lock_guard lock(mu_);
    hold_ = false;
    cv_.notify_all();
  }

  host::MemoryKeyring inner;
  std::atomic<int> gets{0};

private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<core::Result<std::optional<std::string>>> script_;
  bool hold_ = false;
  bool held_ = false;
};

class CloudSecretTest : public ::testing::Test {
protected:
  std::shared_ptr<SpyKeyring> keyring = std::make_shared<SpyKeyring>();
  std::vector<std::chrono::milliseconds> slept;
  CloudSecretStore store{keyring, [this](std::chrono::milliseconds d) { slept.push_back(d); }};

  void put(const std::string& account, const std::string& secret) {
    ASSERT_TRUE(keyring->inner.set(kCloudKeyringService, account, secret).has_value());
  }
  std::optional<std::string> stored(const std::string& account) {
    return keyring->inner.get(kCloudKeyringService, account).value();
  }
};

TEST_F(CloudSecretTest, TheCacheServesOnlyTheAccountItHoldsByteForByte) {
  put("a@x.com", "tok-a");
  put("A@x.com", "tok-upper");
  put("a@x.com ", "tok-space");

  EXPECT_EQ(store.get("a@x.com"), "tok-a");
  EXPECT_EQ(keyring->gets, 1);
  EXPECT_EQ(store.get("a@x.com"), "tok-a");
  EXPECT_EQ(keyring->gets, 1) << "a cached secret is served without a store read";

  // Another case or a trailing blank is another account.
  EXPECT_EQ(store.get("A@x.com"), "tok-upper");
  EXPECT_EQ(store.get("a@x.com "), "tok-space");
  EXPECT_EQ(keyring->gets, 3);
  // The cache now holds the last one read, so the first is read again.
  EXPECT_EQ(store.get("a@x.com"), "tok-a");
  EXPECT_EQ(keyring->gets, 4);
}

TEST_F(CloudSecretTest, AMissingEntryIsNeverCachedAndAFailureIsNotAbsence) {
  EXPECT_EQ(store.get("nobody@x.com"), std::nullopt);
  EXPECT_EQ(store.get("nobody@x.com"), std::nullopt);
  EXPECT_EQ(keyring->gets, 2);
  auto missing = store.read("nobody@x.com");
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(*missing, std::nullopt);

  put("a@x.com", "tok-a");
  ASSERT_EQ(store.get("a@x.com"), "tok-a");
  keyring->inner.fail_with(core::Error(core::ErrorKind::Unavailable, "store locked"));
  auto failed = store.read("a@x.com");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message, "store locked");
  EXPECT_EQ(store.read_fresh("a@x.com"), std::nullopt);
  // The failures left the cached secret in place.
  EXPECT_EQ(store.get("a@x.com"), "tok-a");
}

TEST_F(CloudSecretTest, ReadFreshBypassesTheCacheAndRefreshesIt) {
  put("a@x.com", "old");
  ASSERT_EQ(store.get("a@x.com"), "old");
  put("a@x.com", "new");  // written behind the store's back (another sign-in)
  EXPECT_EQ(store.get("a@x.com"), "old");
  EXPECT_EQ(store.read_fresh("a@x.com"), "new");
  const int reads = keyring->gets;
  EXPECT_EQ(store.get("a@x.com"), "new");
  EXPECT_EQ(keyring->gets, reads);
}

TEST_F(CloudSecretTest, ABlankSecretIsReturnedAsStored) {
  put("a@x.com", "  ");
  EXPECT_EQ(store.get("a@x.com"), "  ");
}

TEST_F(CloudSecretTest, SetFillsTheCacheAndAFailedSetChangesNothing) {
  ASSERT_TRUE(store.set("a@x.com", "tok-1").has_value());
  EXPECT_EQ(store.get("a@x.com"), "tok-1");
  EXPECT_EQ(keyring->gets, 0);
  EXPECT_EQ(stored("a@x.com"), "tok-1");

  keyring->inner.fail_with(core::Error(core::ErrorKind::Io, "disk full"));
  auto failed = store.set("a@x.com", "tok-2");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message, "disk full");
  keyring->inner.fail_with(std::nullopt);
  EXPECT_EQ(store.get("a@x.com"), "tok-1");
  EXPECT_EQ(stored("a@x.com"), "tok-1");
}

TEST_F(CloudSecretTest, DeletingAMissingEntryFailsAndKeepsTheCache) {
  ASSERT_TRUE(store.set("a@x.com", "tok-a").has_value());
  ASSERT_TRUE(keyring->inner.erase(kCloudKeyringService, "a@x.com").value());  // gone behind our back
  auto r = store.remove("a@x.com");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, core::ErrorKind::NotFound);
  EXPECT_EQ(store.get("a@x.com"), "tok-a");
  EXPECT_EQ(keyring->gets, 0);
}

TEST_F(CloudSecretTest, ASuccessfulDeleteEmptiesTheCacheWhateverAccountItHeld) {
  put("a@x.com", "tok-a");
  ASSERT_TRUE(store.set("b@x.com", "tok-b").has_value());
  ASSERT_TRUE(store.remove("a@x.com").has_value());
  EXPECT_EQ(stored("a@x.com"), std::nullopt);
  EXPECT_EQ(store.get("b@x.com"), "tok-b");
  EXPECT_EQ(keyring->gets, 1) << "the cache held b, yet the delete of a emptied it";
}

TEST_F(CloudSecretTest, CacheClearMakesTheNextGetReadTheStore) {
  ASSERT_TRUE(store.set("a@x.com", "tok-a").has_value());
  store.cache_clear();
  EXPECT_EQ(store.get("a@x.com"), "tok-a");
  EXPECT_EQ(keyring->gets, 1);
}

TEST_F(CloudSecretTest, ReadRetry) {
  using Answer = core::Result<std::optional<std::string>>;
  const Answer none = std::optional<std::string>();
  const Answer blank = std::optional<std::string>(" \t");
  const Answer good = std::optional<std::string>("tok");
  const Answer broken = core::fail(core::ErrorKind::Unavailable, "not yet reachable");
  const std::vector<std::chrono::milliseconds> all_pauses{50ms, 100ms, 150ms, 200ms};
  struct Case {
    const char* name;
    std::vector<Answer> answers;
    int reads;
    std::vector<std::chrono::milliseconds> pauses;
    std::optional<std::string> secret;  // the answer's secret when not an error
    bool error;
  };
  const Case cases[] = {
      {"first read succeeds", {good}, 1, {}, "tok", false},
      {"third read succeeds", {broken, none, good}, 3, {50ms, 100ms}, "tok", false},
      {"store keeps failing", {broken, broken, broken, broken, broken}, 5, all_pauses, std::nullopt, true},
      {"blank every time", {blank, blank, blank, blank, blank}, 5, all_pauses, " \t", false},
      {"fifth outcome as it came", {broken, broken, broken, broken, none}, 5, all_pauses, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    keyring->gets = 0;
    slept.clear();
    keyring->script(c.answers);
    auto r = store.read_retry("a@x.com");
    EXPECT_EQ(keyring->gets, c.reads);
    EXPECT_EQ(slept, c.pauses);
    ASSERT_EQ(r.has_value(), !c.error);
    if (r) {
      EXPECT_EQ(*r, c.secret);
    }
  }
}

// A read that looked at the store before a set, delete or clear must not put
// what it saw into the cache afterwards.
TEST_F(CloudSecretTest, AReadRacingAChangeNeverPutsTheOldSecretBack) {
  struct Case {
    const char* name;
    std::function<void(CloudSecretStore&)> change;
    std::optional<std::string> after;  // what get() answers afterwards
    bool reads_store;                  // and whether it had to read the store
  };
  const Case cases[] = {
      {"delete", [](CloudSecretStore& s) { ASSERT_TRUE(s.remove("a@x.com").has_value()); }, std::nullopt, true},
      {"set", [](CloudSecretStore& s) { ASSERT_TRUE(s.set("a@x.com", "new").has_value()); }, "new", false},
      {"clear", [](CloudSecretStore& s) { s.cache_clear(); }, "old", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    put("a@x.com", "old");
    store.cache_clear();
    keyring->hold();
    std::optional<std::string> raced;
    std::jthread reader([&] { raced = store.get("a@x.com"); });
    ASSERT_TRUE(keyring->wait_held());
    c.change(store);
    keyring->release();
    reader.join();
    EXPECT_EQ(raced, "old");
    const int before = keyring->gets;
    EXPECT_EQ(store.get("a@x.com"), c.after);
    EXPECT_EQ(keyring->gets > before, c.reads_store);
  }
}

TEST_F(CloudSecretTest, SignedInCredentials) {
  struct Case {
    const char* name;
    std::string email;
    std::optional<std::string> secret;
    bool ok;
    int store_reads;
  };
  const Case cases[] = {
      {"signed out", "", std::nullopt, false, 0},
      {"white-space e-mail", " \t ", "tok", false, 0},
      {"no entry", "a@x.com", std::nullopt, false, 1},
      {"blank entry", "a@x.com", "   ", false, 1},
      {"signed in, kept untrimmed", " a@x.com", " tok ", true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto spy = std::make_shared<SpyKeyring>();
    CloudSecretStore secrets(spy);
    if (c.secret) {
      ASSERT_TRUE(spy->inner.set(kCloudKeyringService, c.email, *c.secret).has_value());
    }
    settings::SettingsState state;
    state.value.cloud_user_email = c.email;
    auto r = cloud_signed_in_credentials(state, secrets);
    EXPECT_EQ(spy->gets, c.store_reads);
    ASSERT_EQ(r.has_value(), c.ok);
    if (r) {
      EXPECT_EQ(r->email, c.email);
      EXPECT_EQ(r->secret, *c.secret);
    } else {
      EXPECT_EQ(r.error().message, "not_logged_in");
    }
  }
}

// ---- against a real Secret Service, in child processes ----

constexpr const char* kCloudPhaseVar = "QUELBY_TEST_CLOUD_SECRET_PHASE";

bool cloud_child() {
  const char* v = std::getenv(kCloudPhaseVar);
  return v && std::string(v) == "secret-service";
}

TEST(CloudSecretServiceChild, Writes) {
  if (!cloud_child()) GTEST_SKIP() << "runs only as a child of CloudSecretService";
  auto k = host::SecretServiceKeyring::open();
  ASSERT_TRUE(k.has_value()) << k.error().message;
  CloudSecretStore store(std::shared_ptr<host::Keyring>(std::move(*k)));
  ASSERT_TRUE(store.set("ada@x.com", "device-token-1").has_value());
  auto missing = store.remove("nobody@x.com");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, core::ErrorKind::NotFound);
}

TEST(CloudSecretServiceChild, ReadsAndDeletes) {
  if (!cloud_child()) GTEST_SKIP() << "runs only as a child of CloudSecretService";
  auto k = host::SecretServiceKeyring::open();
  ASSERT_TRUE(k.has_value()) << k.error().message;
  CloudSecretStore store(std::shared_ptr<host::Keyring>(std::move(*k)));
  // A new process: the secret comes from the service itself.
  auto got = store.read_retry("ada@x.com");
  ASSERT_TRUE(got.has_value()) << got.error().message;
  EXPECT_EQ(*got, "device-token-1");
  EXPECT_EQ(store.read("ADA@x.com").value(), std::nullopt);
  ASSERT_TRUE(store.remove("ada@x.com").has_value());
  EXPECT_EQ(store.read("ada@x.com").value(), std::nullopt);
  EXPECT_EQ(store.get("ada@x.com"), std::nullopt);
}

TEST(CloudSecretService, KeepsTheSessionSecretInARealSecretService) {
  if (auto missing = test::SecretServiceSession::missing_program()) {
    GTEST_SKIP() << *missing << " is not installed (scripts/setup installs dbus and gnome-keyring)";
  }
  test::SecretServiceSession session;
  auto r = session.run_children({"CloudSecretServiceChild.Writes", "CloudSecretServiceChild.ReadsAndDeletes"},
                                {{kCloudPhaseVar, "secret-service"}});
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_TRUE(r->status.success()) << r->out << r->err;
  EXPECT_EQ(r->out.find("SKIPPED"), std::string::npos) << r->out;
  EXPECT_NE(r->out.find("[       OK ] CloudSecretServiceChild.Writes"), std::string::npos) << r->out;
  EXPECT_NE(r->out.find("[       OK ] CloudSecretServiceChild.ReadsAndDeletes"), std::string::npos) << r->out;
}

}  // namespace
}  // namespace quelby::account
