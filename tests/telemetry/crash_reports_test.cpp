#include "telemetry/crash_reports.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <signal.h>

#include <map>
#include <nlohmann/json.hpp>

#include "core/process.h"
#include "fakes/http_fake.h"
#include "test_paths.h"

namespace quelby::telemetry {
namespace {

using namespace std::chrono_literals;

constexpr const char* kKey = "0123456789abcdef0123456789abcdef";
constexpr const char* kSecret = "abcdefghijklmnop123456";

EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(Dsn, ParsesValidFormsIntoTheEnvelopeUrl) {
  struct Case {
    std::string dsn, url, key;
  };
  const Case cases[] = {
      {std::string("https://") + kKey + "@o1.ingest.example.com/42", "https://o1.ingest.example.com/api/42/envelope/", kKey},
      {"http://pub:secret@127.0.0.1:9000/7", "http://127.0.0.1:9000/api/7/envelope/", "pub"},
      {"https://k@host.example/sub/path/15/", "https://host.example/sub/path/api/15/envelope/", "k"},
      {"http://k@[::1]:8080/3", "http://[::1]:8080/api/3/envelope/", "k"},
  };
  for (const auto& c : cases) {
    auto d = parse_dsn(c.dsn);
    ASSERT_TRUE(d) << c.dsn;
    EXPECT_EQ(d->envelope_url(), c.url);
    EXPECT_EQ(d->public_key, c.key);
  }
}

TEST(Dsn, RefusesInvalidTexts) {
  for (std::string_view bad : {"", "not a dsn", "ftp://k@h/1", "https://h/1", "https://@h/1", "https://k@/1",
                               "https://k@h", "https://k@h/", "https://k@h/abc", "https://k@h:0/1",
                               "https://k@h:99999/1", "https://k@h:x/1", "https://k@h/1?x=1", "https://k@h o/1"}) {
    EXPECT_FALSE(parse_dsn(bad)) << bad;
  }
}

TEST(CrashOptions, DsnChoiceAndEnvironment) {
  struct Case {
    std::string builtin;
    std::map<std::string, std::string> env;
    std::optional<std::string> dsn;
  };
  const Case cases[] = {
      {"", {}, std::nullopt},
      {"  \t", {{"QUELBY_SENTRY_DSN", "   "}}, std::nullopt},
      {"", {{"QUELBY_SENTRY_DSN", "  http://k@h/1 \n"}}, "http://k@h/1"},
      {" http://b@h/2 ", {{"QUELBY_SENTRY_DSN", "http://k@h/1"}}, "http://b@h/2"},  // built-in wins
  };
  for (const auto& c : cases) EXPECT_EQ(choose_dsn(c.builtin, env_of(c.env)), c.dsn);

  auto plain = crash_report_options("", env_of({}));
  EXPECT_FALSE(plain.dsn);
  EXPECT_EQ(plain.environment, "production");
  EXPECT_EQ(plain.release, "quelby@1.5.0");
  EXPECT_EQ(plain.sample_rate, 1.0);
  EXPECT_EQ(plain.traces_sample_rate, 0.1);
  EXPECT_FALSE(plain.debug);
  EXPECT_EQ(crash_report_options("", env_of({{"SENTRY_ENVIRONMENT", "staging"}})).environment, "staging");
  // An invalid DSN leaves the client disabled.
  EXPECT_FALSE(crash_report_options("", env_of({{"QUELBY_SENTRY_DSN", "garbage"}})).dsn);
}

TEST(CrashOptions, ProxyPrecedence) {
  struct Case {
    std::map<std::string, std::string> env;
    std::optional<std::string> http, https;
  };
  const Case cases[] = {
      {{}, std::nullopt, std::nullopt},
      {{{"HTTP_PROXY", "http://U:1"}, {"http_proxy", "http://l:1"}}, "http://U:1", "http://U:1"},
      {{{"http_proxy", "http://l:1"}}, "http://l:1", "http://l:1"},
      {{{"http_proxy", "http://l:1"}, {"https_proxy", "http://s:2"}}, "http://l:1", "http://s:2"},
      {{{"HTTPS_PROXY", "http://S:2"}, {"https_proxy", "http://s:2"}}, std::nullopt, "http://S:2"},
  };
  for (const auto& c : cases) {
    auto o = crash_report_options("", env_of(c.env));
    EXPECT_EQ(o.http_proxy, c.http);
    EXPECT_EQ(o.https_proxy, c.https);
  }
}

TEST(CrashEnvelope, CarriesTheRedactedPayloadOnly) {
  CrashReportOptions o;
  o.dsn = parse_dsn(std::string("http://") + kKey + "@127.0.0.1:1/42");
  std::string env = build_panic_envelope(o, "00112233445566778899aabbccddeeff",
                                         std::string("failed with Bearer ") + kSecret, {{"os", "linux"}},
                                         std::string("a@b.example"));
  EXPECT_EQ(env.find(kSecret), std::string::npos);
  auto first = env.find('\n'), second = env.find('\n', first + 1);
  auto header = nlohmann::json::parse(env.substr(0, first));
  auto item_header = nlohmann::json::parse(env.substr(first + 1, second - first - 1));
  std::string item = env.substr(second + 1, env.size() - second - 2);
  EXPECT_EQ(header["event_id"], "00112233445566778899aabbccddeeff");
  EXPECT_EQ(item_header["type"], "event");
  EXPECT_EQ(item_header["length"], item.size());
  auto event = nlohmann::json::parse(item);
  EXPECT_EQ(event["exception"]["values"][0]["value"], "failed with Bearer [redacted]");
  EXPECT_EQ(event["user"]["email"], "a@b.example");
  EXPECT_EQ(event["tags"]["os"], "linux");
  EXPECT_EQ(event["level"], "fatal");
}

// ---- the crash path, in a child process --------------------------------------

struct CrashLine {
  std::string id, payload;
};

// Parses every line of stderr as a crash line; fails the test on anything else.
std::vector<CrashLine> crash_lines(const std::string& err) {
  static const std::string prefix = "Quelby captured a crash (crash_id=";
  std::vector<CrashLine> out;
  std::size_t pos = 0;
  while (pos < err.size()) {
    auto nl = err.find('\n', pos);
    EXPECT_NE(nl, std::string::npos) << "line without line feed: " << err.substr(pos);
    if (nl == std::string::npos) break;
    std::string line = err.substr(pos, nl - pos);
    pos = nl + 1;
    bool framed = line.starts_with(prefix) && line.ends_with(").") && line.size() > prefix.size() + 36 + 10 &&
                  line.compare(prefix.size() + 36, 10, ", payload=") == 0;
    EXPECT_TRUE(framed) << line;
    if (!framed) continue;
    CrashLine c{line.substr(prefix.size(), 36), line.substr(prefix.size() + 46, line.size() - prefix.size() - 48)};
    for (std::size_t i = 0; i < 36; ++i) {
      char ch = c.id[i];
      bool ok = (i == 8 || i == 13 || i == 18 || i == 23) ? ch == '-' : ((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'));
      EXPECT_TRUE(ok) << "crash id " << c.id;
    }
    EXPECT_EQ(c.id[14], '4') << "not a version 4 UUID: " << c.id;
    out.push_back(c);
  }
  return out;
}

core::CaptureResult run_child(std::vector<std::string> args, std::vector<std::pair<std::string, std::string>> env = {}) {
  core::ProcessOptions o;
  o.argv = {QUELBY_CRASH_CHILD};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.env = std::move(env);
  o.env.emplace_back("ASAN_OPTIONS", "detect_leaks=0");
  if (std::none_of(o.env.begin(), o.env.end(), [](const auto& kv) { return kv.first == "QUELBY_SENTRY_DSN"; })) {
    o.env.emplace_back("QUELBY_SENTRY_DSN", "");
  }
  auto r = core::run_capture(o, 60s);
  EXPECT_TRUE(r) << r.error().message;
  EXPECT_FALSE(r->timed_out);
  return *r;
}

TEST(CrashHook, PlainTextPanicWritesOneLineAndEndsOnlyItsThread) {
  auto r = run_child({"thread", "disk full while saving"});
  auto lines = crash_lines(r.err);
  ASSERT_EQ(lines.size(), 1u) << r.err;
  EXPECT_EQ(lines[0].payload, "disk full while saving");
  EXPECT_EQ(r.out, "alive disabled\n");
  EXPECT_EQ(r.status.code, 0);
}

TEST(CrashHook, EachPanicGetsAFreshId) {
  auto r = run_child({"twice", "again"});
  auto lines = crash_lines(r.err);
  ASSERT_EQ(lines.size(), 2u) << r.err;
  EXPECT_NE(lines[0].id, lines[1].id);
}

TEST(CrashHook, PayloadTable) {
  struct Case {
    std::vector<std::string> args;
    std::string payload;
  };
  const Case cases[] = {
      {{"nonstring"}, "<non-string panic payload>"},
      {{"thread", std::string("request failed: Bearer ") + kSecret}, "request failed: Bearer [redacted]"},
      {{"thread", "line one\nline two"}, "line one line two"},
  };
  for (const auto& c : cases) {
    auto r = run_child(c.args);
    auto lines = crash_lines(r.err);
    ASSERT_EQ(lines.size(), 1u) << r.err;
    EXPECT_EQ(lines[0].payload, c.payload);
  }
}

TEST(CrashHook, PanicOnTheMainThreadEndsTheProcess) {
  auto r = run_child({"main", "start-up broke"});
  auto lines = crash_lines(r.err);
  ASSERT_EQ(lines.size(), 1u) << r.err;
  EXPECT_EQ(lines[0].payload, "start-up broke");
  EXPECT_EQ(r.status.code, core::kPanicExitCode);
  EXPECT_EQ(r.out, "");
}

TEST(CrashHook, AFatalSignalWritesTheFixedLineFromTheHandler) {
  auto r = run_child({"segv"}, {{"ASAN_OPTIONS", "handle_segv=0:detect_leaks=0"}});
  auto lines = crash_lines(r.err);
  ASSERT_EQ(lines.size(), 1u) << r.err;
  EXPECT_EQ(lines[0].payload, "fatal signal SIGSEGV");
  EXPECT_EQ(lines[0].id.size(), 36u);
  EXPECT_EQ(lines[0].id[14], '4');  // version 4
  EXPECT_EQ(r.status.signal, SIGSEGV);
}

TEST(CrashHook, AFailedWriteToStandardErrorDoesNotEndTheProcess) {
  for (const char* mode : {"broken-stderr", "closed-stderr"}) {
    auto r = run_child({mode, "nobody is listening"});
    EXPECT_EQ(r.out, "alive disabled\n") << mode;
    EXPECT_EQ(r.status.code, 0) << mode;
    EXPECT_FALSE(r.status.signal) << mode;
  }
}

std::string dsn_for(std::uint16_t port) {
  return std::string("http://") + kKey + "@127.0.0.1:" + std::to_string(port) + "/42";
}

TEST(CrashReport, EnvelopeArrivesWithTheRedactedPayload) {
  test::FakeHttpServer server;
  server.respond("POST", "/api/42/envelope/", 200, "{}");
  auto r = run_child({"thread", std::string("upload failed with Bearer ") + kSecret},
                     {{"QUELBY_SENTRY_DSN", "  " + dsn_for(server.port()) + " "},
                      {"CRASH_CHILD_UNSET", "SENTRY_ENVIRONMENT"},
                      {"CRASH_CHILD_EMAIL", "user@example.com"}});
  EXPECT_EQ(r.out, "alive enabled\n");
  auto lines = crash_lines(r.err);
  ASSERT_EQ(lines.size(), 1u) << r.err;
  EXPECT_EQ(lines[0].payload, "upload failed with Bearer [redacted]");

  ASSERT_TRUE(server.wait_for_requests(1, 10s));
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  const auto& req = reqs[0];
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.header("Content-Type"), "application/x-sentry-envelope");
  EXPECT_EQ(req.header("Expect"), "");
  EXPECT_EQ(req.body.find(kSecret), std::string::npos) << "raw payload left the process";
  std::string auth = req.header("X-Sentry-Auth");
  EXPECT_NE(auth.find("sentry_version=7"), std::string::npos) << auth;
  EXPECT_NE(auth.find(std::string("sentry_key=") + kKey), std::string::npos) << auth;

  auto first = req.body.find('\n'), second = req.body.find('\n', first + 1);
  ASSERT_NE(second, std::string::npos);
  auto event = nlohmann::json::parse(req.body.substr(second + 1));
  EXPECT_EQ(event["exception"]["values"][0]["value"], "upload failed with Bearer [redacted]");
  EXPECT_EQ(event["release"], "quelby@1.5.0");
  EXPECT_EQ(event["environment"], "production");
  EXPECT_EQ(event["tags"]["os"], platform_os_word());
  EXPECT_EQ(event["tags"]["arch"], platform_arch_word());
  EXPECT_EQ(event["tags"]["build_profile"], "release");
  EXPECT_EQ(event["tags"]["cloud_api_base"], "https://api.quelby.test");
  EXPECT_EQ(event["tags"]["desktop_oauth_url"], "https://quelby.test/desktop-login");
  EXPECT_EQ(event["user"]["email"], "user@example.com");
  // The client's event id is not the crash id.
  EXPECT_EQ(event["event_id"].get<std::string>().size(), 32u);
}

// The breadcrumbs go with the crash: the newest 100, oldest first, their
// texts redacted.
TEST(CrashReport, TheCrashCarriesTheNewestBreadcrumbsRedacted) {
  test::FakeHttpServer server;
  server.respond("POST", "/api/42/envelope/", 200, "{}");
  run_child({"thread", "after the breadcrumbs"},
            {{"QUELBY_SENTRY_DSN", dsn_for(server.port())}, {"CRASH_CHILD_BREADCRUMBS", "105"}});
  ASSERT_TRUE(server.wait_for_requests(1, 10s));
  const auto body = server.requests()[0].body;
  EXPECT_EQ(body.find("sk-live-secret"), std::string::npos);
  auto event = nlohmann::json::parse(body.substr(body.find('\n', body.find('\n') + 1) + 1));
  const auto& crumbs = event["breadcrumbs"]["values"];
  ASSERT_EQ(crumbs.size(), kMaxBreadcrumbs);
  EXPECT_EQ(crumbs.front()["message"], "crumb 5");
  const auto& last = crumbs.back();
  EXPECT_EQ(last["message"], "crumb 104");
  EXPECT_EQ(last["type"], "default");
  EXPECT_EQ(last["category"], "crash_child");
  EXPECT_EQ(last["level"], "info");
  EXPECT_EQ(last["data"]["index"], 104.0);
  EXPECT_EQ(last["data"]["odd"], false);
  EXPECT_EQ(last["data"]["note"], "key Bearer [redacted]");
  EXPECT_TRUE(last["timestamp"].is_number_float());
  EXPECT_EQ(crumbs.front()["level"], "warning");
}

TEST(CrashReport, WithoutBreadcrumbsTheEventHasNone) {
  test::FakeHttpServer server;
  server.respond("POST", "/api/42/envelope/", 200, "{}");
  run_child({"thread", "x"}, {{"QUELBY_SENTRY_DSN", dsn_for(server.port())}});
  ASSERT_TRUE(server.wait_for_requests(1, 10s));
  const auto body = server.requests()[0].body;
  auto event = nlohmann::json::parse(body.substr(body.find('\n', body.find('\n') + 1) + 1));
  EXPECT_FALSE(event.contains("breadcrumbs"));
}

TEST(CrashReport, EnvironmentVariableNamesTheEnvironment) {
  test::FakeHttpServer server;
  server.respond("POST", "/api/42/envelope/", 200, "{}");
  run_child({"thread", "x"},
            {{"QUELBY_SENTRY_DSN", dsn_for(server.port())}, {"SENTRY_ENVIRONMENT", "staging"}, {"CRASH_CHILD_EMAIL", ""}});
  ASSERT_TRUE(server.wait_for_requests(1, 10s));
  const auto body = server.requests()[0].body;
  auto event = nlohmann::json::parse(body.substr(body.find('\n', body.find('\n') + 1) + 1));
  EXPECT_EQ(event["environment"], "staging");
  EXPECT_FALSE(event.contains("user"));  // an empty e-mail sets no user
}

TEST(CrashReport, EnvelopeGoesThroughTheCrashReportProxy) {
  // The upper-case name wins here, where the usual order would take http_proxy.
  test::FakeHttpServer upper, lower;
  run_child({"thread", "x"}, {{"QUELBY_SENTRY_DSN", std::string("http://") + kKey + "@sentry.invalid/42"},
                              {"HTTP_PROXY", upper.base_url()},
                              {"http_proxy", lower.base_url()},
                              {"NO_PROXY", ""},
                              {"no_proxy", ""}});
  ASSERT_TRUE(upper.wait_for_requests(1, 10s));
  EXPECT_EQ(upper.requests()[0].target, "http://sentry.invalid/api/42/envelope/");
  EXPECT_EQ(lower.request_count(), 0u);
}

TEST(CrashReport, UnreachableOrStalledServerStillLeavesTheLine) {
  // A port that was free a moment ago: nothing listens there.
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
  std::uint16_t closed_port = ntohs(addr.sin_port);
  ::close(s);

  test::FakeHttpServer stalled;
  stalled.on("POST", "/api/42/envelope/", test::Route::of(test::Behaviour::Stall));

  for (std::uint16_t port : {closed_port, stalled.port()}) {
    auto r = run_child({"thread", "still reported"}, {{"QUELBY_SENTRY_DSN", dsn_for(port)}});
    auto lines = crash_lines(r.err);
    ASSERT_EQ(lines.size(), 1u) << r.err;
    EXPECT_EQ(lines[0].payload, "still reported");
    EXPECT_EQ(r.out, "alive enabled\n");
  }
}

TEST(CrashReport, InvalidDsnStartsADisabledClientSilently) {
  auto r = run_child({"thread", "x"}, {{"QUELBY_SENTRY_DSN", "https://not-a-valid-dsn"}});
  EXPECT_EQ(r.out, "alive disabled\n");
  EXPECT_EQ(crash_lines(r.err).size(), 1u);  // and nothing else on stderr
}

}  // namespace
}  // namespace quelby::telemetry
