#pragma once
// Crash reporting: the crash-report client (Sentry envelopes over HTTP) and
// the panic hook that writes the crash line to standard error.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/breadcrumb.h"
#include "core/panic.h"

namespace quelby::telemetry {

// Left blank in this build: the DSN then comes from QUELBY_SENTRY_DSN.
inline constexpr std::string_view kBuiltinSentryDsn = "";
inline constexpr std::string_view kCrashReleaseName = "quelby@1.5.0";
// The breadcrumbs a report carries: the newest this many.
inline constexpr std::size_t kMaxBreadcrumbs = 100;

struct Dsn {
  std::string scheme;      // "http" or "https"
  std::string public_key;  // 32 lower-case hexadecimal digits
  std::string host;
  std::optional<std::uint16_t> port;
  std::string path;        // prefix before the project id, "" or "/sub"
  std::string project_id;
  std::string original;    // the text it was parsed from

  // <scheme>://<host>[:port]<path>/api/<project>/envelope/
  std::string envelope_url() const;
};

// nullopt for anything that is not a valid DSN.
std::optional<Dsn> parse_dsn(std::string_view text);

using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;
std::optional<std::string> process_env(std::string_view name);

// The built-in DSN when it is not blank after trimming, else the trimmed
// QUELBY_SENTRY_DSN when that is not blank, else nothing.
std::optional<std::string> choose_dsn(std::string_view builtin, const EnvLookup& env);

struct CrashReportOptions {
  std::optional<Dsn> dsn;  // nullopt: the client is disabled
  std::string release = std::string(kCrashReleaseName);
  std::string environment = "production";
  double sample_rate = 1.0;
  double traces_sample_rate = 0.1;
  bool debug = false;
  std::optional<std::string> http_proxy;
  std::optional<std::string> https_proxy;
  long send_timeout_ms = 2000;  // a report is sent while the process is crashing
};

CrashReportOptions crash_report_options(std::string_view builtin_dsn, const EnvLookup& env);

// Platform words of the running system, as used in the platform tags.
std::string platform_os_word();    // e.g. "linux"
std::string platform_arch_word();  // e.g. "x86_64"

class CrashReportClient;

// Owns the client for the life of the process. Scope changes go through it.
class CrashReportGuard {
public:
  CrashReportGuard() = default;
  explicit CrashReportGuard(std::shared_ptr<CrashReportClient> client);
  ~CrashReportGuard();  // the client stops sending
  CrashReportGuard(CrashReportGuard&&) noexcept;
  CrashReportGuard& operator=(CrashReportGuard&&) noexcept;
  CrashReportGuard(const CrashReportGuard&) = delete;
  CrashReportGuard& operator=(const CrashReportGuard&) = delete;

  bool enabled() const;
  void set_tag(std::string key, std::string value);
  void set_user_email(std::string email);
  // Start-up, once logging is installed: the tags cloud_api_base,
  // desktop_oauth_url and build_profile "release", and the user's e-mail only
  // when it is not empty.
  void set_startup_scope(std::string_view cloud_api_base, std::string_view desktop_oauth_url,
                         std::string_view cloud_user_email);
  const CrashReportOptions* options() const;  // nullptr without a client
  // Sends a message event; its id in the hyphenated 36-character form, or
  // none when the client is disabled (no usable DSN).
  std::optional<std::string> capture_message(std::string_view text);
  // Kept (the newest kMaxBreadcrumbs) for every event sent from then on;
  // nothing when the client is disabled. Never fails.
  void add_breadcrumb(core::Breadcrumb breadcrumb);
  // add_breadcrumb for the code start-up connects; it keeps the client, so
  // it may outlive this guard (and then does nothing).
  core::BreadcrumbSink breadcrumb_sink() const;

private:
  std::shared_ptr<CrashReportClient> client_;
};

// Builds the options from the built-in DSN and the environment, starts the
// client, sets the two platform tags, and wraps the installed panic hook so
// that at a panic the client's capture runs first, then the previous hook.
CrashReportGuard crash_reporting_init();
CrashReportGuard crash_reporting_init(CrashReportOptions options);

// The envelope the client sends for a panic (exposed for tests). The payload
// and the breadcrumbs' texts are redacted here, before they can leave the
// process.
std::string build_panic_envelope(const CrashReportOptions& options, const std::string& event_id,
                                 const std::optional<std::string>& payload,
                                 const std::vector<std::pair<std::string, std::string>>& tags,
                                 const std::optional<std::string>& user_email,
                                 const std::vector<core::Breadcrumb>& breadcrumbs = {});

// Payload text, fresh crash id, redaction, then one write of
// "Quelby captured a crash (crash_id=<id>, payload=<text>).\n" to standard
// error. A failed write is ignored.
void crash_panic_hook(const core::PanicInfo& info);

// The line crash_panic_hook writes, without its line feed.
std::string crash_line(std::string_view crash_id, const std::optional<std::string>& payload);

// The fatal-signal form of the crash line, written with one write(2) from a
// stack buffer and an id from getrandom: nothing that allocates, locks or
// redacts runs in a signal handler (the payload, "fatal signal SIGSEGV" and
// the like, needs no redaction).
void crash_signal_line(int signal) noexcept;

// The text sentry_test_capture sends for `message`.
std::string sentry_test_text(std::string_view message);

// Start-up step: installs crash_panic_hook in place of the current hook
// (kept only to be released with it, never called), and crash_signal_line
// for fatal signals.
void install_crash_panic_hook();

}  // namespace quelby::telemetry
