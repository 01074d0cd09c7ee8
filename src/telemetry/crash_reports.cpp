/*
 * Builds crash and message reports as Sentry envelopes, posts them over HTTP, and writes a
 * one-line crash notice to standard error. crash_report_options gathers DSN and proxies,
 * crash_reporting_init turns them into a shared CrashReportClient, and a wrapped panic hook calls
 * its capture_panic. The client copies tags, e-mail and breadcrumbs under a mutex and sends the
 * copy after releasing it. CrashReportGuard closes the client on destruction, though hooks and
 * breadcrumb sinks may keep the object alive longer. install_crash_panic_hook replaces the hook in
 * place, so it has to run before crash_reporting_init for both to take effect.
 */
#include "telemetry/crash_reports.h"

#include <signal.h>
#include <sys/random.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cmath>
#include <deque>
#include <type_traits>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <random>

#include <nlohmann/json.hpp>

#include "core/environment.h"
#include "core/fatal_signal.h"
#include "core/http.h"
#include "core/ids.h"
#include "core/log_safety.h"
#include "core/text.h"
#include "core/time.h"

namespace quelby::telemetry {
namespace {

constexpr std::string_view kNonStringPayload = "<non-string panic payload>";
// The service answers with a short id; anything longer is cut off unread.
constexpr std::size_t kMaxAnswerBytes = 64 * 1024;

std::string payload_text(const std::optional<std::string>& payload) {
  return payload ? *payload : std::string(kNonStringPayload);
}

// A write to a closed pipe must fail quietly, not raise SIGPIPE: a program
// without a console would otherwise die on every crash line.
void write_stderr_quietly(const std::string& text) {
  sigset_t pipe_set, old_set, pending;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  sigpending(&pending);
  // Remembers a SIGPIPE that was waiting before the write: signals of this kind do not queue, so
  // it could not be told apart later and must be left in place.
  bool was_pending = sigismember(&pending, SIGPIPE);
  // SIGPIPE from write goes to the writing thread, so blocking it in this thread's mask is enough
  // and other threads keep their handling.
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
  const char* p = text.data();
  std::size_t left = text.size();
  bool broken = false;
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      broken = errno == EPIPE;
      break;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  // Takes the signal this write raised off the pending set, with a zero wait so that it cannot
  // block. This has to come before the old mask returns, because unblocking a pending SIGPIPE
  // would deliver it.
  if (broken && !was_pending) {
    timespec zero{0, 0};
    sigtimedwait(&pipe_set, nullptr, &zero);
  }
  pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
}

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool has_space_or_control(std::string_view s) {
  // Read as unsigned, bytes from 0x80 up pass; as a signed char they would be negative and count
  // as below 0x20.
  for (unsigned char c : s) {
    if (c <= 0x20 || c == 0x7F) return true;
  }
  return false;
}

std::optional<std::string> non_empty_env(const EnvLookup& env, std::string_view name) {
  auto v = env(name);
  if (v && !v->empty()) return v;
  return std::nullopt;
}

// Sends one envelope and waits for the answer, whose body is of no use;
// failures are the client's own concern and are dropped.
void post_envelope(const core::HttpClient& http, const CrashReportOptions& options, std::string body) {
  if (!options.dsn) return;
  const Dsn& dsn = *options.dsn;
  core::HttpRequest req;
  req.method = "POST";
  req.url = dsn.envelope_url();
  req.headers.add("Content-Type", "application/x-sentry-envelope");
  req.headers.add("X-Sentry-Auth", "Sentry sentry_version=7, sentry_key=" + dsn.public_key +
                                       ", sentry_client=quelby/1.5.0");
  req.body = std::move(body);
  req.follow_redirects = false;
  // capture_panic sends from the panicking thread, so this limit is what keeps a slow service from
  // holding up the crash.
  req.timeout = std::chrono::milliseconds(options.send_timeout_ms);
  req.max_response_bytes = kMaxAnswerBytes;
  // Only the proxies chosen in the options, never the client's environment order.
  const std::optional<std::string>& proxy = dsn.scheme == "https" ? options.https_proxy : options.http_proxy;
  req.proxy = proxy.value_or("");
  (void)http.send(req);
}

}  // namespace

// ---- DSN ----------------------------------------------------------------

std::string Dsn::envelope_url() const {
  std::string url = scheme + "://" + host;
  if (port) url += ":" + std::to_string(*port);
  url += path + "/api/" + project_id + "/envelope/";
  return url;
}

// Works from left to right: rest loses the scheme, then the credentials, and is then split at its
// first slash into host with port and path with project id. A part that does not fit ends the
// parse with nullopt, so a half-filled Dsn is not handed out.
std::optional<Dsn> parse_dsn(std::string_view text) {
  Dsn dsn;
  dsn.original = std::string(text);
  auto sep = text.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  dsn.scheme = std::string(text.substr(0, sep));
  if (dsn.scheme != "http" && dsn.scheme != "https") return std::nullopt;
  std::string_view rest = text.substr(sep + 3);
  // Key and host are later copied as they stand into a header and a URL, where a space or line
  // break would split the request.
  if (has_space_or_control(rest)) return std::nullopt;
  if (rest.find_first_of("?#") != std::string_view::npos) return std::nullopt;

  auto at = rest.find('@');
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view credentials = rest.substr(0, at);
  std::string_view key = credentials.substr(0, credentials.find(':'));  // a secret part is ignored
  if (key.empty()) return std::nullopt;
  dsn.public_key = std::string(key);
  rest = rest.substr(at + 1);

  auto slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = rest.substr(slash);  // starts with '/'
  if (authority.empty() || authority.find('@') != std::string_view::npos) return std::nullopt;
  std::string_view host = authority;
  // An address in brackets holds colons of its own, so the port is looked for after the closing
  // bracket. The host keeps its brackets, which lets envelope_url append the port directly. After
  // both branches authority is reused and holds just the port with its colon, or nothing.
  if (authority.front() == '[') {  // IPv6 literal
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(0, close + 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      authority = after;
    } else {
      authority = {};
    }
  } else {
    auto colon = authority.rfind(':');
    host = authority.substr(0, colon);
    authority = colon == std::string_view::npos ? std::string_view{} : authority.substr(colon);
  }
  if (host.empty() || host == "[]") return std::nullopt;
  dsn.host = std::string(host);
  if (!authority.empty()) {
    std::string_view port = authority.substr(1);
    // Five digits at most keep stoul far from overflow; 70000 passes this check and falls to the
    // range test below, while 00080 is read as 80.
    if (!all_digits(port) || port.size() > 5) return std::nullopt;
    unsigned long value = std::stoul(std::string(port));
    if (value == 0 || value > 65535) return std::nullopt;
    dsn.port = static_cast<std::uint16_t>(value);
  }

  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // The path starts with a slash, so one is found. "/sub/42/" has become "/sub/42" by now, which
  // gives project 42 and path "/sub"; "/42" gives an empty path, and "/" an empty project that is
  // refused.
  auto last = path.rfind('/');
  std::string_view project = path.substr(last + 1);
  if (!all_digits(project)) return std::nullopt;
  dsn.project_id = std::string(project);
  dsn.path = std::string(path.substr(0, last));
  return dsn;
}

std::optional<std::string> process_env(std::string_view name) {
  const char* v = core::env_value(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

std::optional<std::string> choose_dsn(std::string_view builtin, const EnvLookup& env) {
  std::string_view trimmed = core::text::trim(builtin);
  if (!trimmed.empty()) return std::string(trimmed);
  if (auto v = env("QUELBY_SENTRY_DSN")) {
    std::string_view t = core::text::trim(*v);
    if (!t.empty()) return std::string(t);
  }
  return std::nullopt;
}

CrashReportOptions crash_report_options(std::string_view builtin_dsn, const EnvLookup& env) {
  CrashReportOptions o;
  // The choice is made on blank or not blank before any parsing: a chosen text that parse_dsn
  // refuses leaves dsn empty and the client disabled, and no other source is tried.
  if (auto text = choose_dsn(builtin_dsn, env)) o.dsn = parse_dsn(*text);
  if (auto e = non_empty_env(env, "SENTRY_ENVIRONMENT")) o.environment = *e;
  o.http_proxy = non_empty_env(env, "HTTP_PROXY");
  if (!o.http_proxy) o.http_proxy = non_empty_env(env, "http_proxy");
  o.https_proxy = non_empty_env(env, "HTTPS_PROXY");
  if (!o.https_proxy) o.https_proxy = non_empty_env(env, "https_proxy");
  // Needs http_proxy settled first. A lone HTTP_PROXY serves both schemes, while a lone
  // HTTPS_PROXY leaves plain HTTP without a proxy.
  if (!o.https_proxy) o.https_proxy = o.http_proxy;
  return o;
}

std::string platform_os_word() {
  utsname u{};
  if (::uname(&u) != 0) return "unknown";
  return core::text::ascii_lower(u.sysname);
}

std::string platform_arch_word() {
  utsname u{};
  if (::uname(&u) != 0) return "unknown";
  return u.machine;
}

// ---- envelope -------------------------------------------------------------

// The service's breadcrumb list, oldest first, texts redacted.
static nlohmann::ordered_json breadcrumbs_json(const std::vector<core::Breadcrumb>& breadcrumbs) {
  using nlohmann::ordered_json;
  ordered_json values = ordered_json::array();
  for (const auto& b : breadcrumbs) {
    ordered_json crumb;
    crumb["timestamp"] = std::chrono::duration<double>(b.timestamp.time_since_epoch()).count();
    crumb["type"] = b.type;
    crumb["category"] = b.category;
    crumb["level"] = b.level;
    crumb["message"] = core::redact_for_log(b.message);
    ordered_json data = ordered_json::object();
    for (const auto& [key, value] : b.data) {
      std::visit(
          [&, &key = key](const auto& v) {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, std::string>) {
              data[key] = core::redact_for_log(v);
            } else if constexpr (std::is_same_v<V, double>) {
              // JSON has no NaN or infinity, so such a value goes out as null.
              data[key] = std::isfinite(v) ? ordered_json(v) : ordered_json(nullptr);
            } else {
              data[key] = v;
            }
          },
          value);
    }
    if (!data.empty()) crumb["data"] = std::move(data);
    values.push_back(std::move(crumb));
  }
  return ordered_json{{"values", std::move(values)}};
}

// One event of `level` with `body` (exception or message) between the
// common members, wrapped as an envelope.
static std::string build_envelope(const CrashReportOptions& options, const std::string& event_id, const char* level,
                                  const char* body_key, nlohmann::ordered_json body,
                                  const std::vector<std::pair<std::string, std::string>>& tags,
                                  const std::optional<std::string>& user_email,
                                  const std::vector<core::Breadcrumb>& breadcrumbs) {
  using nlohmann::ordered_json;
  auto now = std::chrono::system_clock::now();
  ordered_json event;
  event["event_id"] = event_id;
  event["timestamp"] = std::chrono::duration<double>(now.time_since_epoch()).count();
  event["platform"] = "native";
  event["level"] = level;
  event["release"] = options.release;
  event["environment"] = options.environment;
  event[body_key] = std::move(body);
  ordered_json tag_obj = ordered_json::object();
  for (const auto& [k, v] : tags) tag_obj[k] = v;
  event["tags"] = tag_obj;
  if (user_email) event["user"] = {{"email", *user_email}};
  if (!breadcrumbs.empty()) event["breadcrumbs"] = breadcrumbs_json(breadcrumbs);
  event["sdk"] = {{"name", "quelby.crash-report"}, {"version", "1.5.0"}};

  // Invalid UTF-8 in a tag or a breadcrumb becomes U+FFFD; the default handler would throw, here
  // possibly in the middle of a panic. The indent of -1 keeps the item on one line.
  std::string item = event.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  ordered_json header{{"event_id", event_id}, {"sent_at", core::format_rfc3339_millis(now)}};
  if (options.dsn) header["dsn"] = options.dsn->original;
  // length is the byte count of the finished text, so the event has to be dumped before this
  // header is built and left unchanged afterwards.
  ordered_json item_header{{"type", "event"}, {"length", item.size()}, {"content_type", "application/json"}};
  // Envelope header, item header and item are told apart by line feeds; those inside strings are
  // escaped by dump and cannot break the framing.
  return header.dump() + "\n" + item_header.dump() + "\n" + item + "\n";
}

std::string build_panic_envelope(const CrashReportOptions& options, const std::string& event_id,
                                 const std::optional<std::string>& payload,
                                 const std::vector<std::pair<std::string, std::string>>& tags,
                                 const std::optional<std::string>& user_email,
                                 const std::vector<core::Breadcrumb>& breadcrumbs) {
  using nlohmann::ordered_json;
  // Redacted here: nothing of the raw payload leaves the process.
  ordered_json exception;
  exception["values"] = ordered_json::array({ordered_json{
      {"type", "panic"},
      {"value", core::redact_for_log(payload_text(payload))},
      {"mechanism", {{"type", "panic"}, {"handled", false}}},
  }});
  return build_envelope(options, event_id, "fatal", "exception", std::move(exception), tags, user_email, breadcrumbs);
}

// A message event (level info), as sentry_test_capture sends it.
static std::string build_message_envelope(const CrashReportOptions& options, const std::string& event_id,
                                          std::string_view text,
                                          const std::vector<std::pair<std::string, std::string>>& tags,
                                          const std::optional<std::string>& user_email,
                                          const std::vector<core::Breadcrumb>& breadcrumbs) {
  return build_envelope(options, event_id, "info", "message", {{"formatted", std::string(text)}}, tags, user_email,
                        breadcrumbs);
}

// ---- client -----------------------------------------------------------------

class CrashReportClient {
public:
  // `http` is made at start-up, not while crashing; without one nothing is sent.
  CrashReportClient(CrashReportOptions options, std::optional<core::HttpClient> http)
      : options_(std::move(options)), http_(std::move(http)) {}

  // The DSN is fixed at construction and closed_ goes from false to true only, so a client that is
  // once disabled stays so.
  bool enabled() const { return options_.dsn.has_value() && !closed_.load(); }
  const CrashReportOptions& options() const { return options_; }
  void close() { closed_.store(true); }

  // Replaces the value in place when the key is known, so keys stay unique and keep their first
  // position. It works on a disabled client too.
  void set_tag(std::string key, std::string value) {
    std::lock_guard lock(mutex_);
    for (auto& [k, v] : tags_) {
      if (k == key) {
        v = std::move(value);
        return;
      }
    }
    tags_.emplace_back(std::move(key), std::move(value));
  }

  void set_user_email(std::string email) {
    std::lock_guard lock(mutex_);
    user_email_ = std::move(email);
  }

  void add_breadcrumb(core::Breadcrumb breadcrumb) {
    if (!enabled()) return;
    std::lock_guard lock(mutex_);
    // Drops the oldest before adding, so the list never exceeds the limit: with 100 kept, the
    // 101st pushes out the first.
    if (breadcrumbs_.size() == kMaxBreadcrumbs) breadcrumbs_.pop_front();
    breadcrumbs_.push_back(std::move(breadcrumb));
  }

  // Not subject to the sample rate, unlike capture_panic. The envelope carries the id without
  // hyphens, 32 characters, and the caller gets the hyphenated form. An id in return means that
  // the client was enabled, not that the event arrived, since post_envelope drops failures.
  std::optional<std::string> capture_message(std::string_view text) {
    if (!enabled()) return std::nullopt;
    const Scope scope = scope_copy();
    const std::string uuid = core::new_uuid_v4();
    std::string id = uuid;
    std::erase(id, '-');
    if (http_) {
      post_envelope(*http_, options_,
                    build_message_envelope(options_, id, text, scope.tags, scope.email, scope.breadcrumbs));
    }
    return uuid;
  }

  // Does not return until the post has ended or timed out. The sampling draw comes first, so a
  // report left out costs no copy and no request.
  void capture_panic(const core::PanicInfo& info) {
    if (!enabled() || !sampled()) return;
    const Scope scope = scope_copy();
    std::string id = core::new_uuid_v4();
    std::erase(id, '-');
    if (http_) {
      post_envelope(*http_, options_,
                    build_panic_envelope(options_, id, info.payload, scope.tags, scope.email, scope.breadcrumbs));
    }
  }

private:
  // What an event carries, copied under the lock and sent without it.
  struct Scope {
    std::vector<std::pair<std::string, std::string>> tags;
    std::optional<std::string> email;
    std::vector<core::Breadcrumb> breadcrumbs;
  };
  // One lock for the three parts gives a picture of a single moment, and releasing it before the
  // post lets other threads change the scope during a slow send.
  Scope scope_copy() {
    std::lock_guard lock(mutex_);
    return Scope{tags_, user_email_, {breadcrumbs_.begin(), breadcrumbs_.end()}};
  }

  // The two ends are settled without a draw. In between, a rate of 0.25 keeps about one event in
  // four, since the draw lies from 0 up to but not including 1.
  bool sampled() const {
    if (options_.sample_rate >= 1.0) return true;
    if (options_.sample_rate <= 0.0) return false;
    thread_local std::mt19937_64 rng{std::random_device{}()};
    return std::uniform_real_distribution<double>(0.0, 1.0)(rng) < options_.sample_rate;
  }

  const CrashReportOptions options_;
  const std::optional<core::HttpClient> http_;
  std::atomic<bool> closed_{false};
  // Guards tags_, user_email_ and breadcrumbs_; closed_ is atomic and stands outside it.
  std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> tags_;
  std::optional<std::string> user_email_;
  std::deque<core::Breadcrumb> breadcrumbs_;
};

CrashReportGuard::CrashReportGuard(std::shared_ptr<CrashReportClient> client) : client_(std::move(client)) {}
// Closing is needed because the panic hook holds its own shared_ptr: letting go of this one does
// not end the client.
CrashReportGuard::~CrashReportGuard() {
  if (client_) client_->close();
}
// The moved-from guard is left with a null client_, so its destructor does not close the client it
// gave away.
CrashReportGuard::CrashReportGuard(CrashReportGuard&&) noexcept = default;
CrashReportGuard& CrashReportGuard::operator=(CrashReportGuard&& other) noexcept {
  // Moving onto itself would otherwise close the client that is being kept.
  if (this != &other) {
    if (client_) client_->close();
    client_ = std::move(other.client_);
  }
  return *this;
}

bool CrashReportGuard::enabled() const { return client_ && client_->enabled(); }
void CrashReportGuard::set_tag(std::string key, std::string value) {
  if (client_) client_->set_tag(std::move(key), std::move(value));
}
void CrashReportGuard::set_user_email(std::string email) {
  if (client_) client_->set_user_email(std::move(email));
}
void CrashReportGuard::set_startup_scope(std::string_view cloud_api_base, std::string_view desktop_oauth_url,
                                         std::string_view cloud_user_email) {
  set_tag("cloud_api_base", std::string(cloud_api_base));
  set_tag("desktop_oauth_url", std::string(desktop_oauth_url));
  set_tag("build_profile", "release");
  if (!cloud_user_email.empty()) set_user_email(std::string(cloud_user_email));
}
const CrashReportOptions* CrashReportGuard::options() const { return client_ ? &client_->options() : nullptr; }
std::optional<std::string> CrashReportGuard::capture_message(std::string_view text) {
  return client_ ? client_->capture_message(text) : std::nullopt;
}

void CrashReportGuard::add_breadcrumb(core::Breadcrumb breadcrumb) {
  if (client_) client_->add_breadcrumb(std::move(breadcrumb));
}
core::BreadcrumbSink CrashReportGuard::breadcrumb_sink() const {
  return [client = client_](core::Breadcrumb breadcrumb) {
    if (client) client->add_breadcrumb(std::move(breadcrumb));
  };
}

CrashReportGuard crash_reporting_init() { return crash_reporting_init(crash_report_options(kBuiltinSentryDsn, process_env)); }

CrashReportGuard crash_reporting_init(CrashReportOptions options) {
  std::optional<core::HttpClient> http;
  if (options.dsn) {
    if (auto made = core::HttpClient::create()) http = std::move(*made);
  }
  auto client = std::make_shared<CrashReportClient>(std::move(options), std::move(http));
  // Set before the hook goes in, so that the first panic reported already carries both tags.
  client->set_tag("os", platform_os_word());
  client->set_tag("arch", platform_arch_word());
  if (client->enabled()) {
    // The callback receives the hook in force and returns its replacement. A disabled client
    // leaves the hook untouched.
    core::wrap_panic_hook([client](core::PanicHook previous) -> core::PanicHook {
      return [client, previous = std::move(previous)](const core::PanicInfo& info) {
        client->capture_panic(info);
        if (previous) previous(info);
      };
    });
  }
  return CrashReportGuard(std::move(client));
}

// ---- panic hook ---------------------------------------------------------------

std::string crash_line(std::string_view crash_id, const std::optional<std::string>& payload) {
  return "Quelby captured a crash (crash_id=" + std::string(crash_id) +
         ", payload=" + core::redact_for_log(payload_text(payload)) + ").";
}

void crash_panic_hook(const core::PanicInfo& info) {
  // This id is made here and is not the event id that capture_panic sends for the same panic.
  std::string line = crash_line(core::new_uuid_v4(), info.payload);
  line += '\n';
  write_stderr_quietly(line);
}

void crash_signal_line(int signal) noexcept {
  unsigned char bytes[16] = {};
  std::size_t got = 0;
  // Collects up to 16 random bytes without waiting for the system's pool. On an error the rest
  // stay zero; with none at all the id reads 00000000-0000-4000-8000-000000000000.
  while (got < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, GRND_NONBLOCK);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  // Sets the version 4 and variant bits of a UUID: 0xAB becomes 0x4B here, and 0xFF becomes 0xBF
  // on the next line.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  char line[160];
  std::size_t at = 0;
  auto put = [&](const char* s) {
    while (*s && at < sizeof line) line[at++] = *s++;
  };
  put("Quelby captured a crash (crash_id=");
  // A pass adds at most three characters, a hyphen and two digits, hence the room for three.
  // Hyphens before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 form.
  for (std::size_t i = 0; i < 16 && at + 3 < sizeof line; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) line[at++] = '-';
    line[at++] = kHex[bytes[i] >> 4];
    line[at++] = kHex[bytes[i] & 0x0F];
  }
  // The text before the signal name takes 34 + 36 + 23 = 93 of the 160 bytes.
  put(", payload=fatal signal ");
  put(core::fatal_signal_name(signal));
  put(").\n");
  (void)!::write(STDERR_FILENO, line, at);
}

std::string sentry_test_text(std::string_view message) {
  const std::string_view trimmed = core::text::trim(message);
  if (!trimmed.empty()) return "Quelby Sentry test: " + std::string(trimmed);
  return "Quelby Sentry test (sent from the native side of the program)";
}

void install_crash_panic_hook() {
  core::set_fatal_signal_writer(crash_signal_line);
  // The previous hook is held only to be released with ours; it is never
  // called, so the default panic message is not printed as well.
  core::wrap_panic_hook([](core::PanicHook previous) -> core::PanicHook {
    auto held = std::make_shared<core::PanicHook>(std::move(previous));
    return [held](const core::PanicInfo& info) { crash_panic_hook(info); };
  });
}

}  // namespace quelby::telemetry
