/*
 * Sends HTTP requests over libcurl, either buffering the body or streaming it to callbacks, with
 * server-sent events parsed on top of streaming. Each send method leads to
 * HttpTransferRunner::perform, which checks the request, builds headers and body, borrows a pooled
 * handle, sets its options, drives run_loop and lets outcome form the Result. During the loop curl
 * calls on_header_line and on_body_bytes, which record their findings in a Transfer that the loop
 * and outcome read. Concurrent requests of one client share its idle handles and its DNS and TLS
 * caches, under locks.
 */
#include "core/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <mutex>
#include <utility>

#include "core/compress.h"
#include "core/environment.h"
#include "core/text.h"
#include "core/thread.h"

namespace quelby::core {
namespace {

using SteadyClock = std::chrono::steady_clock;

using text::ascii_lower;
using text::ascii_iequals;

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

// RFC 9110 token characters (methods and header names).
bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (std::isalnum(c)) continue;
    if (std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) == std::string_view::npos) return false;
  }
  return true;
}

// A CR or LF would end the header line and let the rest pass as another header, and a NUL would
// cut the value at c_str(). The length 3 is given because a view of the bare literal would stop at
// its NUL.
bool safe_header_value(std::string_view v) {
  return v.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

Status global_init() {
  // Thread-safe one-time initialisation: the first caller runs it, the rest wait.
  static const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
  // A failed initialisation stays in rc, so later calls report the same error instead of trying
  // again.
  if (rc != CURLE_OK) return fail(ErrorKind::Unavailable, std::string("libcurl: ") + curl_easy_strerror(rc));
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  bool https = false;
  for (const char* const* p = info->protocols; p && *p; ++p) {
    if (std::string_view(*p) == "https") https = true;
  }
  if (!(info->features & CURL_VERSION_SSL) || !https) {
    return fail(ErrorKind::Unavailable, "libcurl has no TLS support");
  }
  return ok();
}

// Name lookup, connection and TLS failures fall to the default, Network. CURLE_READ_ERROR is Io
// because it concerns reading upload data on this side. An ftp URL ends as Invalid, since
// set_connection allows just http and https.
ErrorKind kind_of(CURLcode rc) {
  switch (rc) {
    case CURLE_OPERATION_TIMEDOUT:
      return ErrorKind::Timeout;
    case CURLE_FILESIZE_EXCEEDED:
      return ErrorKind::TooLarge;
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
      return ErrorKind::Invalid;
    case CURLE_READ_ERROR:
      return ErrorKind::Io;
    case CURLE_BAD_CONTENT_ENCODING:
      return ErrorKind::Parse;
    case CURLE_OUT_OF_MEMORY:
      return ErrorKind::Internal;
    default:
      return ErrorKind::Network;
  }
}

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct MimeDeleter {
  void operator()(curl_mime* m) const { curl_mime_free(m); }
};

// The mark of a failure that came after the answer's head.
constexpr std::string_view kAfterHead = "the answer's head had arrived";

}  // namespace

// Looks for the mark that after_head_if puts into cause. Kind and text must both match, so another
// cause does not count; true means that a final head had arrived before the failure.
bool failed_after_head(const Error& error) {
  return error.cause && error.cause->kind == ErrorKind::Http && error.cause->message == kAfterHead;
}

// ---- Headers ---------------------------------------------------------------

void HttpHeaders::add(std::string name, std::string value) {
  entries_.push_back({std::move(name), std::move(value)});
}

void HttpHeaders::set(std::string name, std::string value) {
  // Removal comes before the moves, while name still holds its text. All entries of that name go,
  // whatever their case, and the new one lands at the end.
  remove(name);
  add(std::move(name), std::move(value));
}

void HttpHeaders::remove(std::string_view name) {
  std::erase_if(entries_, [&](const HttpHeader& h) { return ascii_iequals(h.name, name); });
}

// Returns the first match. The view points into the entry, so it must not be used after a later
// add, set or remove.
std::optional<std::string_view> HttpHeaders::get(std::string_view name) const {
  for (const auto& h : entries_) {
    if (ascii_iequals(h.name, name)) return std::string_view(h.value);
  }
  return std::nullopt;
}

std::vector<std::string_view> HttpHeaders::get_all(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& h : entries_) {
    if (ascii_iequals(h.name, name)) out.emplace_back(h.value);
  }
  return out;
}

// ---- Multipart ---------------------------------------------------------------

MultipartPart MultipartPart::text(std::string name, std::string value) {
  MultipartPart p;
  p.name = std::move(name);
  p.data = std::move(value);
  return p;
}

MultipartPart MultipartPart::file_data(std::string name, std::string filename, std::string data,
                                       std::string content_type) {
  MultipartPart p;
  p.name = std::move(name);
  p.filename = std::move(filename);
  p.data = std::move(data);
  p.content_type = std::move(content_type);
  return p;
}

MultipartPart MultipartPart::file_path(std::string name, std::filesystem::path path, std::string filename,
                                       std::string content_type) {
  MultipartPart p;
  p.name = std::move(name);
  p.file = std::move(path);
  p.filename = std::move(filename);
  p.content_type = std::move(content_type);
  return p;
}

// An unfollowed redirect passes, since errors start at 400. HTTP/2 carries no reason, so a 404
// gives "HTTP 404" there and "HTTP 404 Not Found" over HTTP/1.1.
Status check_status(const HttpResponse& response) {
  if (response.status < 400) return ok();
  std::string msg = "HTTP " + std::to_string(response.status);
  if (!response.reason.empty()) msg += " " + response.reason;
  return fail(ErrorKind::Http, std::move(msg));
}

// ---- Proxies -------------------------------------------------------------------

ProxyEnv ProxyEnv::from_lookup(const Lookup& lookup) {
  // The lower-case name wins, and an empty variable counts as unset, so an empty http_proxy still
  // lets HTTP_PROXY apply.
  auto pick = [&](std::string_view lower_name, std::string_view upper_name) -> std::string {
    for (auto name : {lower_name, upper_name}) {
      if (auto v = lookup(name); v && !v->empty()) return *v;
    }
    return {};
  };
  ProxyEnv env;
  env.http = pick("http_proxy", "HTTP_PROXY");
  env.https = pick("https_proxy", "HTTPS_PROXY");
  env.all = pick("all_proxy", "ALL_PROXY");
  env.no_proxy = pick("no_proxy", "NO_PROXY");
  return env;
}

ProxyEnv ProxyEnv::from_environment() {
  return from_lookup([](std::string_view name) -> std::optional<std::string> {
    const char* v = core::env_value(name);
    if (!v) return std::nullopt;
    return std::string(v);
  });
}

// Returns an empty string for a direct connection. The proxy for the scheme comes first, then all;
// a URL that curl cannot parse has no scheme and also falls to all. The no_proxy list is read once
// a proxy has been found.
std::string ProxyEnv::proxy_for(std::string_view url) const {
  std::string scheme, host;
  if (CURLU* u = curl_url()) {
    const std::string s(url);
    if (curl_url_set(u, CURLUPART_URL, s.c_str(), 0) == CURLUE_OK) {
      char* part = nullptr;
      if (curl_url_get(u, CURLUPART_SCHEME, &part, 0) == CURLUE_OK) scheme = lower(part);
      curl_free(part);
      part = nullptr;
      if (curl_url_get(u, CURLUPART_HOST, &part, 0) == CURLUE_OK) host = lower(part);
      curl_free(part);
    }
    curl_url_cleanup(u);
  }
  // curl gives an IPv6 host in brackets. They are dropped here and from the entries below, so
  // [::1] and ::1 match.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  while (!host.empty() && host.back() == '.') host.pop_back();

  std::string proxy;
  if (scheme == "http") proxy = http;
  if (scheme == "https") proxy = https;
  if (proxy.empty()) proxy = all;
  if (proxy.empty()) return {};

  std::string_view list = no_proxy;
  while (!list.empty()) {
    const auto comma = list.find(',');
    std::string entry = lower(trim(list.substr(0, comma)));
    list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
    if (entry == "*") return {};
    if (entry.size() >= 2 && entry.front() == '[' && entry.back() == ']') entry = entry.substr(1, entry.size() - 2);
    while (!entry.empty() && entry.front() == '.') entry.erase(0, 1);
    while (!entry.empty() && entry.back() == '.') entry.pop_back();
    if (entry.empty()) continue;
    if (host == entry) return {};
    // A suffix counts at a label boundary. With the entry example.com (11 characters),
    // api.example.com (15) has a dot at index 15 - 11 - 1 = 3 and goes direct, while
    // notexample.com (14) has a t at index 2 and keeps the proxy. The size test keeps the index
    // from wrapping below zero.
    if (host.size() > entry.size() && host.ends_with(entry) && host[host.size() - entry.size() - 1] == '.') return {};
  }
  return proxy;
}

// ---- URLs ------------------------------------------------------------------------

std::string url_encode_component(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // "." and ".." would be taken as dot segments of the path.
  if (text == "." || text == "..") return text.size() == 1 ? "%2E" : "%2E%2E";
  std::string out;
  out.reserve(text.size());
  // Works byte by byte, so a UTF-8 character becomes several escapes. A slash is 0x2F, which gives
  // the digits 2 and 15, hence %2F. The unsigned type keeps the index into kHex from going
  // negative.
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string build_query(const std::vector<std::pair<std::string, std::string>>& params) {
  std::string out;
  for (const auto& [name, value] : params) {
    // After the first pair out holds at least its equals sign, so this test also works for an
    // empty name. The pairs (q, "a b") and (n, empty) give q=a%20b&n=.
    if (!out.empty()) out.push_back('&');
    out += url_encode_component(name);
    out.push_back('=');
    out += url_encode_component(value);
  }
  return out;
}

// ---- The client --------------------------------------------------------------------

struct HttpClient::Shared {
  // The two stay paired for life, because open connections belong to the multi. A handle serves
  // one transfer at a time.
  struct Handle {
    CURL* easy = nullptr;
    CURLM* multi = nullptr;  // holds this handle's connection cache
  };

  HttpClientOptions options;
  ProxyEnv proxy;
  CURLSH* share = nullptr;  // DNS cache and TLS sessions, shared by every handle
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
  std::mutex pool_mutex;
  std::vector<Handle> idle;

  static constexpr std::size_t kMaxIdleHandles = 16;

  ~Shared() {
    // The handles go first, because curl refuses to clean up a share that an easy handle still
    // uses.
    for (auto& h : idle) destroy(h);
    if (share) curl_share_cleanup(share);
  }

  static void destroy(Handle& h) {
    if (h.easy) curl_easy_cleanup(h.easy);
    if (h.multi) curl_multi_cleanup(h.multi);
  }

  // Takes the handle put back last, whose connections are the likeliest to be still open. New
  // handles are made outside the lock, so other threads need not wait for that.
  Result<Handle> acquire() {
    {
      std::lock_guard lock(pool_mutex);
      if (!idle.empty()) {
        Handle h = idle.back();
        idle.pop_back();
        return h;
      }
    }
    Handle h{curl_easy_init(), curl_multi_init()};
    if (!h.easy || !h.multi) {
      destroy(h);
      return fail(ErrorKind::Unavailable, "libcurl could not create a handle");
    }
    return h;
  }

  void release(Handle h) {
    // The reset drops the pointers to the finished request's body, headers and callbacks but keeps
    // open connections. It must come before the handle enters idle, where another thread may take
    // it at once.
    curl_easy_reset(h.easy);
    std::lock_guard lock(pool_mutex);
    // A handle beyond the limit is closed with its connections, so a burst of 40 parallel requests
    // leaves 16 idle handles behind.
    if (idle.size() < kMaxIdleHandles) {
      idle.push_back(h);
    } else {
      destroy(h);
    }
  }
};

namespace {

enum class Mode { Buffered, Streamed };

// State of one transfer, filled by curl's callbacks on the thread that runs run_loop, so it needs
// no lock. abort holds a refusal by this code, stopped records a caller's Stop, and exception
// keeps what a callback threw; each of them ends the loop.
struct Transfer {
  Mode mode = Mode::Buffered;
  const HttpHeadCallback* on_head = nullptr;
  const HttpChunkCallback* on_chunk = nullptr;
  bool limited = false;
  std::size_t limit = 0;

  HttpResponse head;
  std::vector<HttpHeader> head_lines;
  bool in_head = false;
  bool head_done = false;       // a final (non-1xx) head has fully arrived
  bool head_delivered = false;  // on_head has run
  std::size_t received = 0;
  std::string body;
  SteadyClock::time_point last_data;

  std::optional<Error> abort;
  bool stopped = false;
  std::exception_ptr exception;

  // Runs a caller's callback; an exception is kept and rethrown once curl is out of the way.
  template <class Fn>
  bool call(Fn&& fn) {
    // An exception must not unwind through libcurl's C frames, hence the catch-all. A false result
    // makes on_body_bytes return 0, which tells curl to give up the transfer.
    try {
      if (fn() == StreamAction::Stop) stopped = true;
    } catch (...) {
      exception = std::current_exception();
    }
    return !stopped && !exception;
  }

  void finish_head() {
    head.headers = HttpHeaders{};
    for (const auto& h : head_lines) head.headers.add(h.name, h.value);
  }

  bool deliver_head() {
    if (head_delivered) return true;
    // Marked before the callback runs, so on_head runs at most once, even if it throws.
    head_delivered = true;
    finish_head();
    if (!on_head || !*on_head) return true;
    return call([&] { return (*on_head)(head); });
  }
};

// curl passes one header line at a time, without a closing NUL, and takes a return value other
// than the full length as an error.
std::size_t on_header_line(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t len = size * count;
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  t.last_data = SteadyClock::now();

  if (line.starts_with("HTTP/")) {
    // A new head: after a 1xx or a followed redirect, only the last one counts.
    t.head = HttpResponse{};
    t.head_lines.clear();
    t.in_head = true;
    t.head_done = false;
    // "HTTP/1.1 404 Not Found", "HTTP/2 200"
    const auto first = line.find(' ');
    // For "HTTP/1.1 404 Not Found" first is 8, rest starts at 404, sp is 3 and the reason is what
    // follows. "HTTP/2 200" has no second space, so code is all of rest and the reason stays
    // empty. A code that is no number leaves status at 0, and such a head does not count as final.
    const auto rest = first == std::string_view::npos ? std::string_view{} : line.substr(first + 1);
    const auto sp = rest.find(' ');
    const auto code = rest.substr(0, sp);
    int status = 0;
    std::from_chars(code.data(), code.data() + code.size(), status);
    t.head.status = status;
    if (sp != std::string_view::npos) t.head.reason = std::string(trim(rest.substr(sp + 1)));
  } else if (line.empty()) {
    // The empty line ends a head. After a 1xx head_done stays false, so waiting for the final
    // answer still counts against the total time-out. Clearing in_head makes trailer lines after a
    // chunked body go unused.
    if (t.in_head && t.head.status >= 200) t.head_done = true;
    t.in_head = false;
  } else if (t.in_head) {
    if ((line.front() == ' ' || line.front() == '\t') && !t.head_lines.empty()) {
      // Obsolete line folding: continues the previous value.
      t.head_lines.back().value += " ";
      t.head_lines.back().value += trim(line);
    } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
      // The split is at the first colon, so a value such as a URL keeps its own. A line without a
      // colon is dropped.
      t.head_lines.push_back({std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1)))});
    }
  }
  return len;
}

std::size_t on_body_bytes(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t len = size * count;
  t.last_data = SteadyClock::now();
  // The first body bytes deliver the head, so on_head runs before any chunk. Returning 0 for a
  // non-empty block makes curl end with a write error, which outcome tells from a real failure by
  // the flags in t.
  if (t.mode == Mode::Streamed && !t.deliver_head()) return 0;
  t.received += len;
  // Checked before the append, so the buffer stays within the limit: with a limit of 100 and 60
  // bytes stored, a block of 50 makes 110 and is refused.
  if (t.limited && t.received > t.limit) {
    t.abort = Error(ErrorKind::TooLarge, "response larger than " + std::to_string(t.limit) + " bytes");
    return 0;
  }
  if (t.mode == Mode::Buffered) {
    t.body.append(data, len);
    return len;
  }
  if (!t.on_chunk || !*t.on_chunk) return len;
  return t.call([&] { return (*t.on_chunk)(std::string_view(data, len)); }) ? len : 0;
}

// ---- The steps of one transfer ----------------------------------------------------

// What can be refused before a handle is taken.
Status check_request(const HttpRequest& req) {
  // Cancellation comes first, so a cancelled request reports Cancelled even if it is also
  // malformed.
  if (req.cancel.stop_requested() || this_thread_stop_token().stop_requested()) {
    return fail(ErrorKind::Cancelled, "request cancelled");
  }
  if (!is_token(req.method)) return fail(ErrorKind::Invalid, "invalid HTTP method");
  if (req.multipart && !req.body.empty()) {
    return fail(ErrorKind::Invalid, "a request cannot carry both a body and multipart parts");
  }
  for (const auto& h : req.headers) {
    if (!is_token(h.name) || !safe_header_value(h.value)) {
      return fail(ErrorKind::Invalid, "invalid HTTP header: " + h.name);
    }
  }
  return ok();
}

// With total 30000 and idle 5000, a stream may run for an hour if data comes at least every 5
// seconds once its head is in. Up to the head, and for a buffered request throughout, the 30
// seconds hold.
struct Deadlines {
  std::chrono::milliseconds total;
  std::chrono::milliseconds idle;  // streamed bodies, once the head is in
};

// The body as sent and the header list curl gets. `post` points into the
// request or into `packed`, so this outlives neither.
struct OutgoingRequest {
  std::string packed;
  const std::string* post = nullptr;
  bool has_body = false;
  std::unique_ptr<curl_slist, SlistDeleter> headers;
};

// Fills the caller's object instead of returning one: post may point at out.packed, and a moved
// object would still point into the old one.
Status build_outgoing(const HttpRequest& req, OutgoingRequest& out) {
  out.post = &req.body;
  if (req.gzip_body) {
    auto packed = gzip_compress(req.body);
    if (!packed) return fail(packed.error());
    out.packed = std::move(*packed);
    out.post = &out.packed;
  }

  // Header list: the caller's, plus the suppression of curl's own additions
  // that would change what the caller asked for.
  curl_slist* raw_headers = nullptr;
  // curl_slist_append returns the head of the list, which is the same pointer from the second call
  // on. Releasing before the reset keeps the deleter from freeing the list still being built. On
  // failure the lines so far stay owned by out.
  auto add_header = [&](const std::string& line) -> bool {
    curl_slist* next = curl_slist_append(raw_headers, line.c_str());
    if (!next) return false;
    raw_headers = next;
    out.headers.release();
    out.headers.reset(raw_headers);
    return true;
  };
  bool headers_ok = true;
  for (const auto& h : req.headers) {
    // curl reads "Name:" with nothing after it as an order to leave that header out. An empty
    // value is therefore written as "Name;", which sends the header empty.
    headers_ok &= add_header(h.value.empty() ? h.name + ";" : h.name + ": " + h.value);
  }
  // Otherwise curl may add Expect: 100-continue to an upload and wait for the interim answer.
  if (!req.headers.contains("Expect")) headers_ok &= add_header("Expect:");
  // POST, PUT and PATCH count as having a body even when it is empty, so a length of 0 is sent;
  // other methods need actual bytes.
  out.has_body = !req.multipart && (!out.post->empty() || req.method == "POST" || req.method == "PUT" ||
                                    req.method == "PATCH");
  // By default curl labels such a body as a URL-encoded form, a type the caller did not ask for.
  if (out.has_body && !req.headers.contains("Content-Type")) headers_ok &= add_header("Content-Type:");
  if (req.gzip_body && !req.headers.contains("Content-Encoding")) headers_ok &= add_header("Content-Encoding: gzip");
  if (!headers_ok) return fail(ErrorKind::Internal, "out of memory building headers");
  return ok();
}

using Form = std::unique_ptr<curl_mime, MimeDeleter>;

Result<Form> build_form(CURL* e, const std::vector<MultipartPart>& parts) {
  Form mime(curl_mime_init(e));
  if (!mime) return fail(ErrorKind::Internal, "out of memory building a form");
  for (const auto& part : parts) {
    curl_mimepart* p = curl_mime_addpart(mime.get());
    if (!p) return fail(ErrorKind::Internal, "out of memory building a form");
    curl_mime_name(p, part.name.c_str());
    if (part.file) {
      // curl reads the file during the transfer, so the probe reports an unreadable one before any
      // connection is made. A directory can open as a stream on Linux, hence the second test.
      std::ifstream probe(*part.file, std::ios::binary);
      if (!probe || std::filesystem::is_directory(*part.file)) {
        return fail(ErrorKind::Io, "cannot read file to upload: " + part.file->string());
      }
      if (curl_mime_filedata(p, part.file->c_str()) != CURLE_OK) {
        return fail(ErrorKind::Io, "cannot read file to upload: " + part.file->string());
      }
    } else {
      curl_mime_data(p, part.data.data(), part.data.size());
    }
    // curl_mime_filedata sets the remote name to the file's base name, so this must come after it
    // to win. With an empty filename the base name stays.
    if (!part.filename.empty()) curl_mime_filename(p, part.filename.c_str());
    if (!part.content_type.empty()) curl_mime_type(p, part.content_type.c_str());
  }
  return mime;
}

// Where and how to connect: URL, protocols, redirects, TLS, proxy, time-outs.
void set_connection(CURL* e, const HttpRequest& req, const HttpClientOptions& opt, CURLSH* share,
                    const std::string& proxy, const Deadlines& limits) {
  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects have their own list, so a server's answer cannot lead the transfer to a scheme such
  // as file.
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, req.follow_redirects ? 1L : 0L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_SHARE, share);
  curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(e, CURLOPT_MAXAGE_CONN,
                   static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(opt.idle_connection_timeout).count()));
  // Without a limit of its own, connecting may use up the whole total time-out. The total itself
  // is kept by run_loop and not by a curl option.
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(opt.connect_timeout.value_or(limits.total).count()));
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  if (opt.ca_file) curl_easy_setopt(e, CURLOPT_CAINFO, opt.ca_file->c_str());
  // The proxy is chosen before curl sees the request; stop curl from choosing again.
  curl_easy_setopt(e, CURLOPT_PROXY, proxy.c_str());
  curl_easy_setopt(e, CURLOPT_NOPROXY, "");
  // Hides a proxy's answer to CONNECT from on_header_line, which would otherwise take it for the
  // server's head.
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
}

// Where the answer goes: the head and body callbacks, the size limit, the error text.
void set_receivers(CURL* e, Transfer& t, curl_slist* headers, char* errbuf) {
  // Lets curl refuse at once when the announced length is too large; on_body_bytes counts what
  // arrives, for answers that announce none.
  if (t.limited) curl_easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(t.limit));
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &on_header_line);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_body_bytes);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
}

void set_method_and_body(CURL* e, const HttpRequest& req, const OutgoingRequest& out, curl_mime* form) {
  // NOBODY makes curl finish after the head. HEAD as a custom method would leave it waiting for a
  // body that does not come.
  if (req.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (form) {
    curl_easy_setopt(e, CURLOPT_MIMEPOST, form);
    if (req.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  } else if (out.has_body) {
    // curl does not copy POSTFIELDS, so req and out must live until the transfer ends. The
    // explicit size lets the body contain NUL bytes.
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(out.post->size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, out.post->data());
    // POSTFIELDS implies POST; the custom name changes the verb that is sent and leaves the body
    // handling alone.
    if (req.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  } else {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    if (req.method != "GET") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
}

// How the multi loop ended: an error of the loop itself (cancelled, timed
// out, libcurl failing), curl's result for the transfer, or neither when a
// callback ended it (the Transfer says which).
struct LoopEnd {
  std::optional<Error> error;
  std::optional<CURLcode> result;
};

// Drives the transfer until curl is done, a callback stops or fails it, the
// cancel token or the calling thread's own stop token fires, or a deadline
// passes: the total time-out, and for a streamed body once its head is in,
// the longest gap without data.
LoopEnd run_loop(CURLM* m, CURL* e, Transfer& t, const std::stop_token& request_cancel, const Deadlines& limits) {
  // A stop request wakes the wait below at once.
  std::stop_source stopping;
  using Wake = std::stop_callback<std::function<void()>>;
  // Declared after stopping, so they are destroyed before it. Their destructors wait for a
  // callback running on another thread, so none can touch m once this function has returned.
  std::optional<Wake> by_request, by_thread;
  const std::stop_token owner = this_thread_stop_token();
  for (auto [token, wake] : {std::pair{&request_cancel, &by_request}, std::pair{&owner, &by_thread}}) {
    if (token->stop_possible()) wake->emplace(*token, std::function<void()>([m, &stopping] {
      // The stop is recorded before the wake-up, so the loop finds it when the poll returns.
      // curl_multi_wakeup may be called from another thread, and a call made between two polls
      // makes the next one return at once.
      stopping.request_stop();
      curl_multi_wakeup(m);
    }));
  }
  const std::stop_token cancel = stopping.get_token();

  const auto start = SteadyClock::now();
  t.last_data = start;
  if (curl_multi_add_handle(m, e) != CURLM_OK) return {Error(ErrorKind::Internal, "libcurl refused the transfer"), {}};

  LoopEnd end;
  for (;;) {
    int running = 0;
    // Does what is possible without blocking; the header and body callbacks run inside this call.
    if (curl_multi_perform(m, &running) != CURLM_OK) {
      end.error = Error(ErrorKind::Internal, "libcurl transfer loop failed");
      break;
    }
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(m, &queued)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) end.result = msg->data.result;
    }
    // Comes before the cancel and deadline tests, so an answer completed in this round is kept
    // even if a stop request or the time limit arrived with it.
    if (t.exception || t.abort || t.stopped || end.result) break;
    if (cancel.stop_requested()) {
      end.error = Error(ErrorKind::Cancelled, "request cancelled");
      break;
    }
    const auto now = SteadyClock::now();
    // Header lines and body blocks move last_data, so the streamed deadline slides: with idle 5000
    // ms and data 12 s after the start, it lies at 17 s, whatever the total is.
    const bool body_phase = t.mode == Mode::Streamed && t.head_done;
    const auto deadline = body_phase ? t.last_data + limits.idle : start + limits.total;
    if (now >= deadline) {
      end.error = Error(ErrorKind::Timeout, body_phase
                                                ? "no data from the server for " + std::to_string(limits.idle.count()) + " ms"
                                                : "request timed out after " + std::to_string(limits.total.count()) + " ms");
      break;
    }
    // The cast drops fractions, so 0.4 ms would become a zero wait and a busy loop; adding 1
    // prevents that. With 2500.7 ms left the sum is 2501, and the cap makes it 1000, which also
    // fits the int.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
    curl_multi_poll(m, nullptr, 0, static_cast<int>(std::min<long long>(left, 1000)), nullptr);
  }
  // Each way out of the loop needs this, since the pair goes back to the pool for other requests.
  // An unfinished transfer is dropped here.
  curl_multi_remove_handle(m, e);
  return end;
}

// The Result of a finished loop: a callback's exception goes on to the
// caller, then a callback's refusal, the loop's error, curl's error, and
// otherwise the answer with its head (and buffered body).
Error after_head_if(const Transfer& t, Error error) {
  if (t.head_done) error.cause = std::make_shared<const Error>(ErrorKind::Http, std::string(kAfterHead));
  return error;
}

Result<HttpResponse> outcome(CURL* e, Transfer& t, const LoopEnd& end, const char* errbuf) {
  // A callback that refused may also have left a write error in end.result, so these flags come
  // first and the real reason is reported.
  if (t.exception) std::rethrow_exception(t.exception);
  if (t.abort) return fail(*t.abort);
  if (end.error) return fail(after_head_if(t, *end.error));

  char* effective = nullptr;
  // The string belongs to the handle and is copied; after redirects it names the last URL. A head
  // delivered with the first body bytes did not have it yet.
  curl_easy_getinfo(e, CURLINFO_EFFECTIVE_URL, &effective);
  if (effective) t.head.effective_url = effective;

  // A caller's Stop is a normal end: the write error it provokes is passed over and the answer so
  // far is returned.
  if (!t.stopped && end.result && *end.result != CURLE_OK) {
    const CURLcode rc = *end.result;
    std::string msg;
    switch (rc) {
      case CURLE_PARTIAL_FILE:
        msg = "the connection closed before the whole response arrived";
        break;
      case CURLE_FILESIZE_EXCEEDED:
        msg = "response larger than " + std::to_string(t.limit) + " bytes";
        break;
      default:
        // errbuf holds curl's detailed text but may stay empty, in which case the general text for
        // the code is used.
        msg = std::string("HTTP request failed: ") + (errbuf[0] ? errbuf : curl_easy_strerror(rc));
    }
    return fail(after_head_if(t, Error(kind_of(rc), std::move(msg))));
  }
  if (t.mode == Mode::Streamed && !t.stopped) {
    // An answer without a body still gets its head callback.
    t.deliver_head();
    // on_head may have thrown in this late call, after the first test for an exception.
    if (t.exception) std::rethrow_exception(t.exception);
  }
  // A buffered transfer still has its headers as raw lines; a streamed one converted them in
  // deliver_head.
  if (!t.head_delivered) t.finish_head();
  HttpResponse response = std::move(t.head);
  if (t.mode == Mode::Buffered) response.body = std::move(t.body);
  return response;
}

}  // namespace

HttpClient::HttpClient(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
HttpClient::~HttpClient() = default;

const HttpClientOptions& HttpClient::options() const { return shared_->options; }

Result<HttpClient> HttpClient::create(HttpClientOptions options) {
  if (auto st = global_init(); !st) return fail(st.error());
  auto shared = std::make_shared<Shared>();
  shared->options = std::move(options);
  // Read once, so later changes to the environment do not reach an existing client.
  shared->proxy = ProxyEnv::from_environment();
  shared->share = curl_share_init();
  if (!shared->share) return fail(ErrorKind::Unavailable, "libcurl could not create a share handle");
  // Without captures these lambdas convert to the C function pointers curl wants, and Shared
  // arrives as the user pointer. Its address is fixed, and its destructor cleans up the share
  // before the mutexes used here are destroyed.
  auto lock = [](CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Shared*>(user)->locks[static_cast<std::size_t>(data)].lock();
  };
  auto unlock = [](CURL*, curl_lock_data data, void* user) {
    static_cast<Shared*>(user)->locks[static_cast<std::size_t>(data)].unlock();
  };
  curl_share_setopt(shared->share, CURLSHOPT_LOCKFUNC, static_cast<curl_lock_function>(lock));
  curl_share_setopt(shared->share, CURLSHOPT_UNLOCKFUNC, static_cast<curl_unlock_function>(unlock));
  curl_share_setopt(shared->share, CURLSHOPT_USERDATA, shared.get());
  curl_share_setopt(shared->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(shared->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  return HttpClient(std::move(shared));
}

struct HttpTransferRunner {
  static Result<HttpResponse> perform(HttpClient::Shared& sh, const HttpRequest& req, Mode mode,
                                      const HttpHeadCallback* on_head, const HttpChunkCallback* on_chunk);
};

Result<HttpResponse> HttpClient::send(const HttpRequest& request) const {
  auto keep = shared_;
  return HttpTransferRunner::perform(*keep, request, Mode::Buffered, nullptr, nullptr);
}

Result<HttpResponse> HttpClient::send_streaming(const HttpRequest& request, const HttpHeadCallback& on_head,
                                                const HttpChunkCallback& on_chunk) const {
  // Keeps Shared alive to the end of the transfer, even if a callback destroys or replaces this
  // client.
  auto keep = shared_;
  return HttpTransferRunner::perform(*keep, request, Mode::Streamed, &on_head, &on_chunk);
}

Result<HttpResponse> HttpClient::send_sse(const HttpRequest& request, const HttpHeadCallback& on_head,
                                          const HttpSseCallback& on_event, bool flush_pending,
                                          SseParserOptions parser_options) const {
  SseParser parser(parser_options);
  bool events = false;
  std::string error_body;
  // Bounds the collected body of an unsuccessful answer. An event stream is held to a byte limit
  // when the request itself names one.
  const std::size_t error_limit = request.max_response_bytes.value_or(shared_->options.max_response_bytes);
  std::optional<Error> failure;
  std::exception_ptr sink_exception;

  const SseSink sink = [&](const SseEvent& e) {
    if (!on_event) return true;
    return on_event(e) == StreamAction::Continue;
  };
  HttpHeadCallback head = [&](const HttpResponse& h) {
    // The head callback runs before any chunk, so events is settled when the first bytes arrive.
    events = h.success();
    return on_head ? on_head(h) : StreamAction::Continue;
  };
  HttpChunkCallback chunk = [&](std::string_view bytes) {
    if (!events) {
      if (error_body.size() + bytes.size() > error_limit) {
        failure = Error(ErrorKind::TooLarge, "response larger than " + std::to_string(error_limit) + " bytes");
        return StreamAction::Stop;
      }
      error_body.append(bytes);
      return StreamAction::Continue;
    }
    if (auto st = parser.feed(bytes, sink); !st) {
      failure = st.error();
      return StreamAction::Stop;
    }
    return parser.stopped() ? StreamAction::Stop : StreamAction::Continue;
  };

  auto keep = shared_;
  auto res = HttpTransferRunner::perform(*keep, request, Mode::Streamed, &head, &chunk);
  // chunk ended the transfer with Stop after noting a failure, and outcome reports a Stop as a
  // normal end. Without this test the failure would pass for an answer.
  if (failure) return fail(*failure);
  if (!res) return res;
  if (!events) {
    res->body = std::move(error_body);
    return res;
  }
  // When the stream ended by itself, the parser deals with what is still pending, as flush_pending
  // directs. After a stop nothing more goes to the callback.
  if (!parser.stopped()) {
    if (auto st = parser.finish(sink, flush_pending); !st) return fail(st.error());
  }
  return res;
}

Result<HttpResponse> HttpTransferRunner::perform(HttpClient::Shared& sh, const HttpRequest& req, Mode mode,
                                                 const HttpHeadCallback* on_head,
                                                 const HttpChunkCallback* on_chunk) {
  if (auto st = check_request(req); !st) return fail(st.error());
  const auto& opt = sh.options;
  const auto total = req.timeout.value_or(opt.total_timeout);
  const Deadlines limits{total, req.idle_timeout.value_or(total)};

  Transfer t;
  t.mode = mode;
  t.on_head = on_head;
  t.on_chunk = on_chunk;
  // A buffered body is held in memory and so has a limit in any case; a stream has one when its
  // request asks for it.
  t.limited = mode == Mode::Buffered || req.max_response_bytes.has_value();
  t.limit = req.max_response_bytes.value_or(opt.max_response_bytes);

  // Declared before Release, like t, so both are still there when the handle that points into them
  // is reset.
  OutgoingRequest out;
  if (auto st = build_outgoing(req, out); !st) return fail(st.error());

  auto handle = sh.acquire();
  if (!handle) return fail(handle.error());
  CURL* e = handle->easy;
  // Back to the pool on every way out; the form below is freed first.
  struct Release {
    HttpClient::Shared& sh;
    HttpClient::Shared::Handle h;
    ~Release() { sh.release(h); }
  } release{sh, *handle};

  Form form;
  if (req.multipart) {
    auto built = build_form(e, *req.multipart);
    if (!built) return fail(built.error());
    form = std::move(*built);
  }

  char errbuf[CURL_ERROR_SIZE] = {0};
  // A proxy set in the request wins, even an empty one, which means a direct connection; otherwise
  // the environment's settings decide.
  const std::string proxy = req.proxy ? *req.proxy : sh.proxy.proxy_for(req.url);
  set_connection(e, req, opt, sh.share, proxy, limits);
  set_receivers(e, t, out.headers.get(), errbuf);
  set_method_and_body(e, req, out, form.get());

  const LoopEnd end = run_loop(handle->multi, e, t, req.cancel, limits);
  return outcome(e, t, end, errbuf);
}

}  // namespace quelby::core
