#pragma once
// Blocking HTTP client over libcurl (kept out of this header).
//
// Errors: time-outs answer ErrorKind::Timeout, a stop request on the cancel
// token or on the calling thread's own (core::this_thread_stop_token: its
// owner stopping it, as the program's quit does) ErrorKind::Cancelled, an answer over its size limit ErrorKind::TooLarge,
// connection failures and bodies cut short ErrorKind::Network, bad requests
// ErrorKind::Invalid. An HTTP status of 400 or more is NOT an error here: the
// caller reads `status` (check_status maps it when wanted).
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"
#include "core/sse.h"

namespace quelby::core {

struct HttpHeader {
  std::string name;
  std::string value;
};

// Header list in order; lookups ignore the case of names.
class HttpHeaders {
public:
  HttpHeaders() = default;
  HttpHeaders(std::initializer_list<HttpHeader> headers) : entries_(headers) {}

  void add(std::string name, std::string value);
  // Replaces every header of that name by one.
  void set(std::string name, std::string value);
  void remove(std::string_view name);
  // The first value of that name.
  std::optional<std::string_view> get(std::string_view name) const;
  std::vector<std::string_view> get_all(std::string_view name) const;
  bool contains(std::string_view name) const { return get(name).has_value(); }

  const std::vector<HttpHeader>& entries() const { return entries_; }
  bool empty() const { return entries_.empty(); }
  std::size_t size() const { return entries_.size(); }
  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }

private:
  std::vector<HttpHeader> entries_;
};

// One part of a multipart/form-data body: either `data` from memory or the
// contents of `file`.
struct MultipartPart {
  std::string name;
  std::string data;
  std::optional<std::filesystem::path> file;  // when set, `data` is unused
  std::string filename;                       // empty: none (a file part gets its base name)
  std::string content_type;                   // empty: none given

  static MultipartPart text(std::string name, std::string value);
  static MultipartPart file_data(std::string name, std::string filename, std::string data,
                                 std::string content_type = {});
  static MultipartPart file_path(std::string name, std::filesystem::path path,
                                 std::string filename = {}, std::string content_type = {});
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;  // http or https only
  HttpHeaders headers;
  std::string body;
  // When set, the body is multipart/form-data from these parts (`body` must be
  // empty); the boundary and the Content-Type header are made here.
  std::optional<std::vector<MultipartPart>> multipart;
  // Sends `body` gzip-compressed with "Content-Encoding: gzip".
  bool gzip_body = false;
  bool follow_redirects = true;  // up to 10, http and https only
  // Overrides the client's total time-out for this request.
  std::optional<std::chrono::milliseconds> timeout;
  // Streaming only: the longest wait for more body data once the head has
  // arrived (default: the total time-out in force).
  std::optional<std::chrono::milliseconds> idle_timeout;
  // Overrides the client's limit on a buffered body (send, and error bodies of
  // send_sse). Applies to send_streaming only when set here.
  std::optional<std::size_t> max_response_bytes;
  // When set, exactly this proxy URL ("" for a direct connection) in place of
  // the client's environment proxies, for callers with their own proxy order.
  std::optional<std::string> proxy;
  std::stop_token cancel;
};

struct HttpResponse {
  int status = 0;
  std::string reason;  // the status line's reason phrase, may be empty
  HttpHeaders headers;
  std::string body;    // decoded (gzip/deflate) body; empty when streamed
  std::string effective_url;  // after redirects

  bool success() const { return status >= 200 && status < 300; }
};

// Whether a failed exchange had its answer's head (a final status) before it
// failed: the body was cut short, timed out or could not be decoded.
bool failed_after_head(const Error& error);

// An Http error "HTTP <status> <reason>" for a status of 400 or more.
Status check_status(const HttpResponse& response);

enum class StreamAction { Continue, Stop };

// The head of a streamed answer (status, reason and headers; no body).
using HttpHeadCallback = std::function<StreamAction(const HttpResponse& head)>;
using HttpChunkCallback = std::function<StreamAction(std::string_view chunk)>;
using HttpSseCallback = std::function<StreamAction(const SseEvent& event)>;

struct HttpClientOptions {
  // Bounds a whole blocking exchange, and the wait for the head of a streamed one.
  std::chrono::milliseconds total_timeout{std::chrono::seconds(30)};
  // Connections idle longer than this are not reused.
  std::chrono::milliseconds idle_connection_timeout{std::chrono::seconds(90)};
  // Unset: the connect phase is bounded by the total time-out only.
  std::optional<std::chrono::milliseconds> connect_timeout;
  std::size_t max_response_bytes = std::size_t{256} << 20;
  // Trust these CAs instead of the system store (tests with their own CA).
  std::optional<std::filesystem::path> ca_file;
};

// Proxy settings from the environment: http_proxy (else HTTP_PROXY),
// https_proxy (else HTTPS_PROXY), all_proxy (else ALL_PROXY), no_proxy (else
// NO_PROXY). Empty values count as unset.
struct ProxyEnv {
  std::string http;
  std::string https;
  std::string all;
  std::string no_proxy;

  using Lookup = std::function<std::optional<std::string>(std::string_view name)>;
  static ProxyEnv from_lookup(const Lookup& lookup);
  static ProxyEnv from_environment();

  // The proxy for `url`, or empty for a direct connection. no_proxy is a comma
  // list of host names (matching the host and its subdomains, a leading dot
  // allowed), IP addresses, or "*" for every host.
  std::string proxy_for(std::string_view url) const;
};

class HttpClient {
public:
  // Fails (Unavailable) only when libcurl cannot provide HTTP and TLS.
  static Result<HttpClient> create(HttpClientOptions options = {});

  // Copies share the connection pool and the options.
  HttpClient(const HttpClient&) = default;
  HttpClient& operator=(const HttpClient&) = default;
  HttpClient(HttpClient&&) noexcept = default;
  HttpClient& operator=(HttpClient&&) noexcept = default;
  ~HttpClient();

  // Sends and waits for the whole answer.
  Result<HttpResponse> send(const HttpRequest& request) const;

  // Hands the body over as it arrives. The total time-out bounds the wait for
  // the head; after that only `idle_timeout` (a gap without data) ends it, so a
  // long answer is never cut while data keeps coming. on_head runs once, before
  // the first chunk (also when the body is empty). Either callback may answer
  // Stop, which ends the exchange successfully. The answer holds status and
  // headers, no body.
  Result<HttpResponse> send_streaming(const HttpRequest& request, const HttpHeadCallback& on_head,
                                      const HttpChunkCallback& on_chunk) const;

  // Streaming for text/event-stream answers. A 2xx body is parsed into events;
  // any other status has its body collected into the answer instead (bounded
  // by the size limit) and on_event never runs. An event left without its
  // blank line at the end of the stream is dropped unless `flush_pending`.
  Result<HttpResponse> send_sse(const HttpRequest& request, const HttpHeadCallback& on_head,
                                const HttpSseCallback& on_event, bool flush_pending = false,
                                SseParserOptions parser_options = {}) const;

  const HttpClientOptions& options() const;

private:
  friend struct HttpTransferRunner;
  struct Shared;
  explicit HttpClient(std::shared_ptr<Shared> shared);
  std::shared_ptr<Shared> shared_;
};

// Percent-encodes everything but the unreserved characters A-Z a-z 0-9 - . _ ~
// so outside text can stand in any URL path segment or query value; "." and
// ".." are encoded too, so they never act as dot segments.
std::string url_encode_component(std::string_view text);

// "a=1&b=two%20words" (no leading '?'), names and values encoded.
std::string build_query(const std::vector<std::pair<std::string, std::string>>& params);

}  // namespace quelby::core
