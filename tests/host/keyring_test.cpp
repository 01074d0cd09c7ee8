#include "host/keyring.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/process.h"
#include "host/folders.h"
#include "support/secret_service_session.h"
#include "support/test_support.h"

namespace quelby::host {
namespace {

using namespace std::chrono_literals;

// What every backend must do. Names are unique per run so that a store kept
// between runs cannot make a test pass.
void check_contract(Keyring& k, const std::string& tag) {
  const std::string svc = "quelby-test-" + tag;
  const std::string other_svc = svc + "-other";

  auto missing = k.get(svc, "nobody");
  ASSERT_TRUE(missing.has_value()) << missing.error().message;
  EXPECT_FALSE(missing->has_value());

  const std::string secrets[] = {"sk-abc123", std::string("with\0nul", 8), "ünïcødé ✓", std::string(3000, 'x')};
  for (const auto& secret : secrets) {
    SCOPED_TRACE(secret.size());
    ASSERT_TRUE(k.set(svc, "openai", secret).has_value());
    auto got = k.get(svc, "openai");
    ASSERT_TRUE(got.has_value()) << got.error().message;
    ASSERT_TRUE(got->has_value());
    EXPECT_EQ(**got, secret);
  }

  // Same account under another service is another entry, and vice versa.
  ASSERT_TRUE(k.set(other_svc, "openai", "other").has_value());
  ASSERT_TRUE(k.set(svc, "groq", "g").has_value());
  EXPECT_EQ(k.get(svc, "openai").value().value(), std::string(3000, 'x'));
  EXPECT_EQ(k.get(other_svc, "openai").value().value(), "other");
  EXPECT_EQ(k.get(svc, "groq").value().value(), "g");

  ASSERT_TRUE(k.remove(svc, "openai").has_value());
  EXPECT_FALSE(k.get(svc, "openai").value().has_value());
  EXPECT_EQ(k.get(other_svc, "openai").value().value(), "other");
  // Removing what is not there is fine.
  EXPECT_TRUE(k.remove(svc, "openai").has_value());
  EXPECT_TRUE(k.remove("quelby-never-used-" + tag, "x").has_value());
  // erase() tells the two apart.
  ASSERT_TRUE(k.set(svc, "openai", "again").has_value());
  EXPECT_TRUE(k.erase(svc, "openai").value());
  EXPECT_FALSE(k.erase(svc, "openai").value());

  ASSERT_TRUE(k.remove(other_svc, "openai").has_value());
  ASSERT_TRUE(k.remove(svc, "groq").has_value());
}

TEST(MemoryKeyring, KeepsTheContract) {
  MemoryKeyring k;
  check_contract(k, "memory");
  EXPECT_EQ(k.backend_name(), "memory");
}

TEST(MemoryKeyring, AFailureIsAnErrorNeverNotFound) {
  MemoryKeyring k;
  ASSERT_TRUE(k.set("quelby-llm", "groq", "key-1").has_value());
  k.fail_with(core::Error(core::ErrorKind::Unavailable, "store locked"));
  auto got = k.get("quelby-llm", "groq");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind, core::ErrorKind::Unavailable);
  EXPECT_FALSE(k.set("quelby-llm", "groq", "key-2").has_value());
  EXPECT_FALSE(k.remove("quelby-llm", "groq").has_value());
  k.fail_with(std::nullopt);
  // Nothing changed while it failed.
  EXPECT_EQ(k.get("quelby-llm", "groq").value().value(), "key-1");
}

TEST(MemoryKeyring, TellsOnceWhenItFirstHoldsASecret) {
  for (bool before : {false, true}) {
    SCOPED_TRACE(before);
    MemoryKeyring k;
    int told = 0;
    ASSERT_TRUE(k.get("quelby-llm", "groq"));  // reading loses nothing
    if (before) {
      ASSERT_TRUE(k.set("quelby-llm", "groq", "key-1"));
    }
    k.on_first_secret([&] { ++told; });
    EXPECT_EQ(told, before ? 1 : 0);
    ASSERT_TRUE(k.set("quelby-llm", "openai", "key-2"));
    ASSERT_TRUE(k.set("quelby-mcp", "token", "key-3"));
    EXPECT_EQ(told, 1);
  }
}

// ---- the Secret Service, in child processes under a private bus ----

constexpr const char* kPhaseVar = "QUELBY_TEST_KEYRING_PHASE";

bool phase_is(const char* phase) {
  const char* v = std::getenv(kPhaseVar);
  return v && std::string(v) == phase;
}

#define SKIP_UNLESS_PHASE(p) \
  if (!phase_is(p)) GTEST_SKIP() << "runs only as a child of the SecretServiceKeyring tests"

TEST(SecretServiceChild, Store) {
  SKIP_UNLESS_PHASE("store");
  auto k = SecretServiceKeyring::open();
  ASSERT_TRUE(k.has_value()) << k.error().message;
  check_contract(**k, "ss");
  ASSERT_TRUE((*k)->set("quelby-llm", "anthropic", "sk-ant-kept").has_value());
  EXPECT_EQ(open_default_keyring()->backend_name(), "secret-service");
}

TEST(SecretServiceChild, ReadBack) {
  SKIP_UNLESS_PHASE("store");
  // Another process: the value lives in the service, not in this one.
  auto k = SecretServiceKeyring::open();
  ASSERT_TRUE(k.has_value()) << k.error().message;
  EXPECT_EQ((*k)->get("quelby-llm", "anthropic").value().value(), "sk-ant-kept");
  ASSERT_TRUE((*k)->remove("quelby-llm", "anthropic").has_value());
  EXPECT_FALSE((*k)->get("quelby-llm", "anthropic").value().has_value());
}

TEST(SecretServiceChild, BusLost) {
  SKIP_UNLESS_PHASE("bus-lost");
  const char* pid = std::getenv("QUELBY_TEST_BUS_PID");
  ASSERT_NE(pid, nullptr);
  auto k = SecretServiceKeyring::open(3s);
  ASSERT_TRUE(k.has_value()) << k.error().message;
  ASSERT_TRUE((*k)->set("quelby-llm", "groq", "gsk-1").has_value());
  ASSERT_EQ(::kill(std::stoi(pid), SIGTERM), 0);
  // The entry exists; a store that cannot be asked must not say otherwise.
  auto got = (*k)->get("quelby-llm", "groq");
  EXPECT_FALSE(got.has_value()) << "a lost bus was reported as " << (got->has_value() ? "a value" : "not found");
  EXPECT_FALSE((*k)->set("quelby-llm", "groq", "gsk-2").has_value());
  EXPECT_FALSE((*k)->remove("quelby-llm", "groq").has_value());
}

TEST(SecretServiceChild, NoBus) {
  SKIP_UNLESS_PHASE("no-bus");
  auto k = SecretServiceKeyring::open(5s);
  ASSERT_FALSE(k.has_value());
  EXPECT_EQ(k.error().kind, core::ErrorKind::Unavailable);
  auto fallback = open_default_keyring();
  EXPECT_EQ(fallback->backend_name(), "memory");
  check_contract(*fallback, "fallback");
}

class SecretServiceKeyringTest : public ::testing::Test {
protected:
  void SetUp() override {
    if (auto missing = test::SecretServiceSession::missing_program()) {
      GTEST_SKIP() << *missing << " is not installed (scripts/setup installs dbus and gnome-keyring)";
    }
  }

  core::Result<core::CaptureResult> run(const std::string& phase, const std::string& script) {
    return session_.run(script, {{kPhaseVar, phase}});
  }

  static void expect_passed(const core::Result<core::CaptureResult>& r, int tests) {
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_FALSE(r->timed_out);
    EXPECT_TRUE(r->status.success()) << r->out << r->err;
    const std::string passed = "[  PASSED  ] " + std::to_string(tests) + " test";
    size_t count = 0;
    for (size_t pos = r->out.find(passed); pos != std::string::npos; pos = r->out.find(passed, pos + 1)) ++count;
    EXPECT_EQ(count, 1u) << r->out;
    EXPECT_EQ(r->out.find("SKIPPED"), std::string::npos) << r->out;
  }

  test::SecretServiceSession session_;
};

TEST_F(SecretServiceKeyringTest, StoresInARealSecretService) {
  // Two child processes on one private session bus with an unlocked keyring.
  auto r = run("store",
               "exec dbus-run-session -- sh -c '"
               "echo -n pw | gnome-keyring-daemon --unlock --components=secrets >/dev/null || exit 90; "
               "\"$QUELBY_TEST_EXE\" --gtest_filter=SecretServiceChild.Store || exit 91; "
               "\"$QUELBY_TEST_EXE\" --gtest_filter=SecretServiceChild.ReadBack'");
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_TRUE(r->status.success()) << r->out << r->err;
  EXPECT_EQ(r->out.find("SKIPPED"), std::string::npos) << r->out;
  EXPECT_NE(r->out.find("[       OK ] SecretServiceChild.Store"), std::string::npos) << r->out;
  EXPECT_NE(r->out.find("[       OK ] SecretServiceChild.ReadBack"), std::string::npos) << r->out;
}

TEST_F(SecretServiceKeyringTest, ALostBusIsAnErrorNotAMissingEntry) {
  // A bus of our own whose pid we know, so the child can end it mid-use.
  auto r = run("bus-lost",
               "out=$(dbus-daemon --session --fork --print-address=1 --print-pid=1) || exit 90; "
               "DBUS_SESSION_BUS_ADDRESS=$(echo \"$out\" | sed -n 1p); export DBUS_SESSION_BUS_ADDRESS; "
               "QUELBY_TEST_BUS_PID=$(echo \"$out\" | sed -n 2p); export QUELBY_TEST_BUS_PID; "
               "trap 'kill $QUELBY_TEST_BUS_PID 2>/dev/null' EXIT; "
               "echo -n pw | gnome-keyring-daemon --unlock --components=secrets >/dev/null || exit 91; "
               "\"$QUELBY_TEST_EXE\" --gtest_filter=SecretServiceChild.BusLost");
  expect_passed(r, 1);
}

TEST_F(SecretServiceKeyringTest, NoSessionBusMeansMemoryWithAWarning) {
  // No bus address, no X display for autolaunch and an empty runtime folder.
  auto r = run("no-bus",
               "unset DBUS_SESSION_BUS_ADDRESS DISPLAY; "
               "exec \"$QUELBY_TEST_EXE\" --gtest_filter=SecretServiceChild.NoBus");
  expect_passed(r, 1);
}

}  // namespace
}  // namespace quelby::host
