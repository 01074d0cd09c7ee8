#include "host/bridge.h"

#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <limits>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "core/fs.h"
#include "host/asset_scope.h"
#include "core/hash.h"
#include "core/http_auth.h"
#include "core/http_server.h"
#include "core/json_check.h"
#include "core/log.h"
#include "core/processors.h"
#include "core/random.h"
#include "core/text.h"

namespace quelby::host {
namespace fs = std::filesystem;
using core::ErrorKind;
using core::fail;
using core::ServerRequest;
using core::ServerResponse;

namespace {

constexpr std::string_view kBridgeLog = "quelby_lib::host::bridge";
// The prefixes end in a slash, so cutting one off leaves the bare name: "/invoke/save" gives
// "save". The events path is compared whole instead.
constexpr std::string_view kInvokePrefix = "/invoke/";
constexpr std::string_view kEmitPrefix = "/emit/";
constexpr std::string_view kEventsPath = "/events";
constexpr std::string_view kAssetPrefix = "/asset/";

// Returns the text with its quotes and escapes. The replace handler matters: by default dump
// throws on invalid UTF-8, and messages from elsewhere may contain it.
std::string json_string(std::string_view s) {
  return nlohmann::json(std::string(s)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The status and the error member are independent: a command that ran and failed goes out as 200
// with an error, so the front end has to look at the body too.
ServerResponse error_response(int status, std::string_view message) {
  return ServerResponse::json(status, "{\"error\":" + json_string(message) + "}");
}


// The depth limit applies to what comes in; answers going out are checked in answer() without one.
bool json_acceptable(std::string_view text) { return core::json_well_formed(text, kMaxJsonDepth); }

// Returns a view into the argument, so the underlying text must outlive the result. Line breaks
// are not stripped.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The credentials of "Bearer TOKEN" (scheme in any case), or "".
std::string bearer_token(std::string_view header) {
  // An absent credential becomes an empty string, so callers need one comparison with the token
  // and no separate case.
  return std::string(core::bearer_credentials(header).value_or(std::string_view()));
}

// Held by its own shared_ptr so that close callbacks and the event subscription can keep weak
// pointers; once the map is gone their lock() fails and they do nothing. The mutex guards the map,
// which is keyed by session id.
struct Sessions {
  std::mutex m;
  std::map<std::uint64_t, std::shared_ptr<core::WsSession>> open;
};


}  // namespace

// An error is passed on, and Bridge::start then gives up before it has started a server.
core::Result<std::string> make_bridge_token() { return core::random_hex(32); }

bool tokens_equal(std::string_view a, std::string_view b) { return core::bearer_token_matches(a, b); }

namespace {

// Bodies up to this size may be read on an I/O thread; larger ones go to the pool.
constexpr std::size_t kQuickBodyBytes = 64 * 1024;

// What the request handlers use.
struct Gate : std::enable_shared_from_this<Gate> {
  AppHandle app;
  // Options and token are filled in before the server starts and only read afterwards, which is
  // why the handlers need no lock for them.
  BridgeOptions options;
  std::string token;
  std::shared_ptr<Sessions> sessions = std::make_shared<Sessions>();
  // Written once, when the port is known, before origin_set; read without a
  // lock on every call (a lock here makes the I/O threads queue behind one
  // another when the machine is busy).
  std::string origin;
  std::atomic<bool> origin_set{false};

  explicit Gate(AppHandle a) : app(std::move(a)) {}

  // Call this once only: current_origin() hands out views into the string without a lock, and a
  // second assignment would change the bytes under them.
  void set_origin(std::string o) {
    origin = std::move(o);
    // The string must be complete before the flag goes up. This release store pairs with the
    // acquire load in current_origin(), so a thread that sees true also sees the whole string.
    origin_set.store(true, std::memory_order_release);
  }
  // "" until the port is known.
  std::string_view current_origin() const {
    return origin_set.load(std::memory_order_acquire) ? std::string_view(origin) : std::string_view();
  }

  // Token, then Origin, then the window label. nullopt: allowed, with the
  // label in `label`.
  std::optional<ServerResponse> check_access(const ServerRequest& req, bool websocket, std::string& label) const {
    std::string presented;
    const auto auth = core::request_authorization(req.header_list);
    // Any count other than one or none leaves the presented token empty, so a request with several
    // Authorization headers does not get to choose which one counts.
    if (auth.count == core::RequestAuthorization::Count::One) {
      presented = bearer_token(auth.value);
    } else if (auth.count == core::RequestAuthorization::Count::None && websocket) {
      // The browser's WebSocket API cannot set request headers, so the handshake may carry the
      // token in the query. An ordinary call that does the same is still answered 401.
      presented = req.query_param("token").value_or("");
    }
    if (!tokens_equal(presented, token)) {
      auto r = error_response(401, "missing or wrong token");
      r.headers["WWW-Authenticate"] = "Bearer";
      return r;
    }
    const std::string_view o = current_origin();
    if (o.empty() || req.header("Origin") != o) return error_response(403, "foreign or missing Origin");
    label = req.header(Bridge::kWindowHeader);
    if (label.empty() && websocket) label = req.query_param("window").value_or("");
    if (label.empty()) return error_response(400, "missing window label (X-Quelby-Window)");
    return std::nullopt;
  }

  // A quick command's invocation runs on the connection's I/O thread, an
  // inline one there too while another I/O thread stays free.
  core::HandlerPlace place(const ServerRequest& req) const {
    // This only picks a thread; handle() still checks token and method afterwards. A body of
    // exactly 65536 bytes may still stay on the I/O thread.
    if (req.body.size() > kQuickBodyBytes) return core::HandlerPlace::Pool;
    const std::string_view path = req.path;
    if (!path.starts_with(kInvokePrefix)) return core::HandlerPlace::Pool;
    const std::string_view command = path.substr(kInvokePrefix.size());
    // A colon marks a facility operation and a slash a path that handle_invoke refuses, so the two
    // predicates below see plain command names only.
    if (command.empty() || command.find_first_of(":/") != std::string_view::npos) return core::HandlerPlace::Pool;
    // Asked before inline_command, so a command that both accept takes the I/O thread without the
    // condition that another stays free.
    if (options.quick_command && options.quick_command(command)) return core::HandlerPlace::IoThread;
    if (options.inline_command && options.inline_command(command)) return core::HandlerPlace::IoThreadSparingOne;
    return core::HandlerPlace::Pool;
  }

  void handle(ServerRequest& req, const core::Responder& responder) {
    const std::string_view path = req.path;
    const bool invoke = path.starts_with(kInvokePrefix);
    const bool emit = path.starts_with(kEmitPrefix);
    if (invoke || emit || path == kEventsPath) {
      std::string label;
      // Access comes before the method check: a GET on an invoke path without the token gets 401,
      // not 405.
      if (auto refused = check_access(req, path == kEventsPath, label)) {
        return (void)responder.respond(std::move(*refused));
      }
      // WebSocket handshakes are handled by the route registered in Bridge::start; a plain HTTP
      // request for the same path ends here.
      if (path == kEventsPath) return (void)responder.respond(error_response(426, "the event stream is a WebSocket"));
      if (req.method != "POST") {
        auto r = error_response(405, "use POST");
        r.headers["Allow"] = "POST";
        return (void)responder.respond(std::move(r));
      }
      if (invoke) return handle_invoke(req, path.substr(kInvokePrefix.size()), label, responder);
      return (void)responder.respond(handle_emit(req, path.substr(kEmitPrefix.size()), label));
    }
    if (path.starts_with(kAssetPrefix)) return (void)responder.respond(handle_granted_file(req));
    responder.respond(handle_asset(req));
  }

  // A file of a folder in the asset scope: the token (header or query) is
  // needed, as a media element cannot send headers. One byte range is served
  // as asked, so a player can seek in a long recording.
  ServerResponse handle_granted_file(const ServerRequest& req) const {
    std::string presented;
    const auto auth = core::request_authorization(req.header_list);
    if (auth.count == core::RequestAuthorization::Count::One) {
      presented = bearer_token(auth.value);
    } else if (auth.count == core::RequestAuthorization::Count::None) {
      presented = req.query_param("token").value_or("");
    }
    if (!tokens_equal(presented, token)) return error_response(401, "missing or wrong token");
    if (req.method != "GET" && req.method != "HEAD") {
      auto r = error_response(405, "use GET");
      r.headers["Allow"] = "GET, HEAD";
      return r;
    }
    // The rest must itself be an absolute path, so its leading slash follows the prefix's own:
    // "/asset//home/u/a.wav" gives "/home/u/a.wav", while "/asset/a.wav" gives a relative path and
    // 403.
    const fs::path file(req.path.substr(kAssetPrefix.size()));
    auto scope = app.state<AssetScope>();
    // Tested before the file is looked at, so a path outside the scope gets the same 403 whether
    // or not it exists.
    if (!file.is_absolute() || !scope || !scope->allows(file)) return ServerResponse::text(403, "not in the asset scope");
    std::error_code ec;
    const std::uint64_t size = fs::file_size(file, ec);
    if (ec) return ServerResponse::text(404, "not found");
    std::uint64_t first = 0;
    // Both ends are inclusive. For an empty file size - 1 would wrap around to a huge number,
    // hence the special case.
    std::uint64_t last = size == 0 ? 0 : size - 1;
    bool partial = false;
    if (const std::string range = req.header("Range"); !range.empty()) {
      auto parsed = parse_byte_range(range, size);
      if (!parsed) {
        auto r = ServerResponse::text(416, "range not satisfiable");
        r.headers["Content-Range"] = "bytes */" + std::to_string(size);
        return r;
      }
      std::tie(first, last) = *parsed;
      partial = true;
    }
    ServerResponse r;
    r.status = partial ? 206 : 200;
    r.headers["Content-Type"] = granted_content_type(file);
    r.headers["Accept-Ranges"] = "bytes";
    // From 100 to 199 is 100 bytes. An empty file has first and last both 0, which the formula
    // alone would count as one byte.
    const std::uint64_t length = size == 0 ? 0 : last - first + 1;
    r.headers["Content-Length"] = std::to_string(length);
    if (partial) {
      r.headers["Content-Range"] = "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(size);
    }
    // HEAD leaves with the same headers, Content-Length included, but without a body.
    if (req.method == "HEAD" || length == 0) return r;
    // The writer runs after this function has returned, so it captures copies and neither the
    // request nor the Gate.
    r.stream = [file, first, length](core::ResponseWriter& w) {
      std::ifstream in(file, std::ios::binary);
      in.seekg(std::streamoff(first));
      // Blocks of 64 KiB keep memory use independent of the length of the recording.
      std::string block(std::size_t(1) << 16, '\0');
      std::uint64_t left = length;
      while (left > 0 && in) {
        const auto n = std::size_t(std::min<std::uint64_t>(left, block.size()));
        in.read(block.data(), std::streamsize(n));
        const auto got = std::size_t(in.gcount());
        // The file may have shrunk since its size was taken; the read then yields nothing and the
        // loop must end. A failed write ends it as well.
        if (got == 0 || !w.write(std::string_view(block.data(), got))) return;
        left -= got;
      }
    };
    return r;
  }

  // "bytes=a-b", "bytes=a-" or "bytes=-n" within a file of `size` bytes.
  static std::optional<std::pair<std::uint64_t, std::uint64_t>> parse_byte_range(std::string_view header,
                                                                                 std::uint64_t size) {
    // An empty file has no byte to serve, and refusing it here keeps size - 1 below from wrapping.
    if (!header.starts_with("bytes=") || size == 0) return std::nullopt;
    const std::string_view spec = header.substr(6);
    const auto dash = spec.find('-');
    // A comma means several ranges, which the single pair returned here cannot express.
    if (dash == std::string_view::npos || spec.find(',') != std::string_view::npos) return std::nullopt;
    auto number = [](std::string_view t) -> std::optional<std::uint64_t> {
      // Nineteen digits are the bound because the largest such number, 9999999999999999999, still
      // fits in 64 bits, so stoull cannot throw for overflow.
      if (t.empty() || t.size() > 19 || !std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
      }
      return std::stoull(std::string(t));
    };
    const auto a = number(spec.substr(0, dash));
    const auto b = number(spec.substr(dash + 1));
    if (!a) {
      if (!b || *b == 0) return std::nullopt;
      // The last n bytes: for a file of 1000, "bytes=-200" gives 800 to 999, and "bytes=-5000" is
      // cut to the whole file, 0 to 999.
      return std::pair{size - std::min(*b, size), size - 1};
    }
    if (*a >= size || (b && *b < *a)) return std::nullopt;
    // An end past the file is cut, not refused: for a file of 1000, "bytes=900-5000" and
    // "bytes=900-" both give 900 to 999, while a start of 1000 was turned away above.
    return std::pair{*a, b ? std::min(*b, size - 1) : size - 1};
  }

  // The extension is compared in lower case, so "TAKE.WAV" is audio/wav too.
  static std::string granted_content_type(const fs::path& file) {
    const std::string ext = core::text::ascii_lower(file.extension().string());
    if (ext == ".wav") return "audio/wav";
    if (ext == ".mp3") return "audio/mpeg";
    if (ext == ".ogg") return "audio/ogg";
    if (ext == ".json") return "application/json";
    return "application/octet-stream";
  }

  static bool is_octet_stream(std::string_view content_type) {
    auto semi = content_type.find(';');
    // Parameters after a semicolon are ignored. Without one, find returns npos and substr keeps
    // the whole value.
    return core::text::ascii_iequals(trim(content_type.substr(0, semi)), "application/octet-stream");
  }

  void handle_invoke(ServerRequest& req, std::string_view command, const std::string& label,
                     const core::Responder& responder) {
    if (command.empty() || command.find('/') != std::string_view::npos) {
      return (void)responder.respond(error_response(404, "no such command path"));
    }
    InvokePayload payload;
    if (is_octet_stream(req.header("Content-Type"))) {
      payload.raw = true;
      // The body is moved, not copied, so req.body must not be read after this branch.
      payload.data = std::move(req.body);
    } else {
      // No body counts as no arguments, so a command receives an empty object and never empty
      // text.
      payload.data = req.body.empty() ? std::string("{}") : std::move(req.body);
      if (!json_acceptable(payload.data)) {
        return (void)responder.respond(error_response(400, "request body is not JSON (or nested too deeply)"));
      }
    }
    // Facility operations are answered synchronously on the current thread; place() sends them to
    // the pool, so a slow one does not hold up an I/O thread.
    if (command.find(':') != std::string_view::npos) {
      return (void)responder.respond(handle_facility(command, payload, label));
    }
    // No thread waits here: the answer goes out whenever and wherever the
    // command gives it.
    std::string name(command);
    // The name is a copy because command is a view into the request, which is gone once the
    // handler returns, while the callback may run much later. The Responder is captured by value
    // for the same reason.
    app.invoke_async(name, std::move(payload), label, [responder, name](core::Result<std::string> r) {
      responder.respond(answer(name, std::move(r)));
    });
  }

  ServerResponse handle_facility(std::string_view name, const InvokePayload& payload, const std::string& label) {
    // Without a facility callback all such operations are refused, in the same form as a command's
    // own failure: 200 with an error.
    if (!options.facility) return error_response(200, "Command " + std::string(name) + " not allowed by ACL");
    if (payload.raw) return error_response(400, "shell operations take JSON arguments");
    return answer(name, options.facility(name, payload.data, label));
  }

  // Expects the result to be JSON text already, not a plain string. It is static so that the late
  // callback in handle_invoke needs no Gate.
  static ServerResponse answer(std::string_view command, core::Result<std::string> result) {
    if (!result) return error_response(200, result.error().message);
    // Answers are checked, not parsed: the check costs a small share of a
    // parse, which a large answer (a whole board list) would pay in full.
    if (!core::json_well_formed(*result, std::numeric_limits<std::size_t>::max())) {
      // Malformed text put inside the wrapper would make the whole reply unreadable, so the
      // command is named in the log and the caller gets a 500.
      core::log::error(kBridgeLog, "[bridge] command {} answered malformed JSON", std::string(command));
      return error_response(500, "the command answered malformed JSON");
    }
    // Wrapped where it lies: a large answer is not copied once more.
    constexpr std::string_view kOk = "{\"ok\":";
    std::string& body = *result;
    // Reserving for prefix and closing brace means one reallocation at most. For the answer [1]
    // that is 3 + 6 + 1 = 10 bytes, {"ok":[1]}.
    body.reserve(body.size() + kOk.size() + 1);
    body.insert(0, kOk);
    body.push_back('}');
    return ServerResponse::json(200, std::move(body));
  }

  ServerResponse handle_emit(const ServerRequest& req, std::string_view event, const std::string& label) {
    if (event.empty()) return error_response(404, "no event name");
    // An event without a body carries the JSON value null, so the payload passed on is JSON text
    // in either case.
    const std::string_view payload = req.body.empty() ? std::string_view("null") : std::string_view(req.body);
    if (options.check_operation) {
      if (auto st = options.check_operation("event:emit", label); !st) return error_response(200, st.error().message);
    }
    if (!json_acceptable(payload)) return error_response(400, "event payload is not JSON (or nested too deeply)");
    if (auto st = app.deliver_frontend_event(event, payload, label); !st) {
      return error_response(400, st.error().message);
    }
    return ServerResponse::json(200, "{\"ok\":null}");
  }

  ServerResponse handle_asset(const ServerRequest& req) {
    if (req.method != "GET" && req.method != "HEAD") {
      auto r = error_response(405, "use GET");
      r.headers["Allow"] = "GET, HEAD";
      return r;
    }
    std::optional<Asset> asset;
    if (options.assets) asset = options.assets(req.target);
    if (!asset) return ServerResponse::text(404, "not found");
    ServerResponse r;
    r.status = 200;
    r.headers["Content-Type"] = asset->content_type;
    if (!asset->content_encoding.empty()) r.headers["Content-Encoding"] = asset->content_encoding;
    // Applied last, so a header supplied with the asset replaces a Content-Type or
    // Content-Encoding of the same name set above.
    for (auto& [name, value] : asset->headers) r.headers[name] = std::move(value);
    r.body = std::move(asset->bytes);
    return r;
  }

  // Runs before the session opens; nullopt lets the handshake proceed. A refused operation is 403
  // here, not 200 as in handle_emit, because a browser's WebSocket shows its script only that the
  // handshake failed, not the body.
  std::optional<ServerResponse> accept_events(const ServerRequest& req) const {
    std::string label;
    if (auto refused = check_access(req, true, label)) return refused;
    if (options.check_operation) {
      if (auto st = options.check_operation("event:listen", label); !st) return error_response(403, st.error().message);
    }
    return std::nullopt;
  }

  void open_session(const std::shared_ptr<core::WsSession>& session) {
    // The map owns the session and the session owns this callback; a shared pointer here would
    // close a cycle that keeps them all alive. For the same reason the id is captured, not the
    // session.
    std::weak_ptr<Sessions> weak = sessions;
    const auto id = session->id();
    // The front end has nothing to say on this stream; whatever it sends is
    // read and dropped so a chatty or hostile client cannot pile it up.
    session->set_on_message([](const core::WsServerMessage&) {});
    session->set_on_close([weak, id](std::uint16_t, const std::string&) {
      if (auto s = weak.lock()) {
        std::lock_guard lock(s->m);
        s->open.erase(id);
      }
    });
    std::lock_guard lock(sessions->m);
    sessions->open[id] = session;
  }
};

void broadcast(const std::shared_ptr<Sessions>& sessions, const Event& ev) {
  // The name is escaped but the payload is inserted as it stands, so it must already be JSON text:
  // "saved" with {"id":7} gives {"event":"saved","payload":{"id":7}}.
  const std::string text = "{\"event\":" + json_string(ev.name) + ",\"payload\":" + ev.payload + "}";
  // The sessions are copied under the lock and sent to without it. A send that led to a close
  // would run the close callback, which takes the same non-recursive mutex. The copies also keep a
  // session alive if it is erased meanwhile.
  std::vector<std::shared_ptr<core::WsSession>> targets;
  {
    std::lock_guard lock(sessions->m);
    for (const auto& [id, s] : sessions->open) targets.push_back(s);
  }
  for (auto& s : targets) s->send_text(text);
}

}  // namespace

struct Bridge::Impl {
  std::shared_ptr<Gate> gate;
  std::unique_ptr<core::HttpServer> server;
  std::optional<AppHandle::ListenerId> subscription;
  // Set only after the file was written, so stop() knows whether there is one to remove.
  std::optional<fs::path> url_file;
  std::string url;
  // Held for the whole of stop(), so a second caller returns only when the first has finished.
  std::mutex stop_mu;
  bool stopped = false;
};

core::Result<std::unique_ptr<Bridge>> Bridge::start(AppHandle app, BridgeOptions options) {
  auto impl = std::make_unique<Impl>();
  auto gate = std::make_shared<Gate>(app);
  impl->gate = gate;
  auto token = make_bridge_token();
  if (!token) return fail(token.error());
  gate->token = std::move(*token);
  gate->options = std::move(options);

  core::HttpServerOptions so;
  so.address = "127.0.0.1";
  so.port = gate->options.port;
  so.threads = gate->options.threads;
  so.name = "bridge";
  so.max_body_bytes = gate->options.max_body_bytes;
  // Half the processors, kept between 2 and 4: 2 processors give 2 threads, 6 give 3 and 16 give
  // 4.
  so.io_threads = gate->options.io_threads > 0 ? gate->options.io_threads
                                                : std::clamp<std::size_t>(core::usable_processor_count() / 2, 2, 4);
  so.max_connections = gate->options.max_connections;
  // A page keeps its connections between calls; a client that holds one
  // open without sending, or sends its head byte by byte, is let go.
  so.idle_timeout = std::chrono::seconds(60);
  so.header_timeout = std::chrono::seconds(10);
  so.read_timeout = std::chrono::seconds(30);
  so.stop_response = error_response(503, "the bridge is stopping");
  // Each callback holds the Gate by shared pointer, so it lives as long as the server may still
  // call into it.
  so.handler_place = [gate](const ServerRequest& req) { return gate->place(req); };

  core::WsRoute events;
  events.path = std::string(kEventsPath);
  events.accept = [gate](const ServerRequest& req) { return gate->accept_events(req); };
  events.on_open = [gate](const std::shared_ptr<core::WsSession>& s, const ServerRequest&) { gate->open_session(s); };

  std::vector<core::WsRoute> routes;
  routes.push_back(std::move(events));
  core::HttpServer::DeferredHandler handler = [gate](ServerRequest req, core::Responder responder) {
    gate->handle(req, responder);
  };
  auto server = core::HttpServer::start(std::move(so), std::move(handler), std::move(routes));
  if (!server) return fail(server.error());
  impl->server = std::move(*server);
  // The port is known only from the running server. A call that slips in before this line finds an
  // empty origin and is refused.
  gate->set_origin("http://127.0.0.1:" + std::to_string(impl->server->port()));
  // This string contains the token, which is why the log line further down names only the origin.
  impl->url = std::string(gate->current_origin()) + "/?token=" + gate->token;

  // Weak, so that the subscription held by the app does not keep the session map alive.
  std::weak_ptr<Sessions> weak = gate->sessions;
  impl->subscription = gate->app.subscribe_emitted([weak](const Event& ev) {
    if (auto s = weak.lock()) broadcast(s, ev);
  });

  if (gate->options.runtime_dir) {
    const fs::path target = *gate->options.runtime_dir / kUrlFileName;
    // stop() compares the file with exactly this text, newline included, so change both together.
    // A failed write is only logged, since the bridge already runs and url() still gives the
    // address.
    if (auto st = core::write_file_atomic(target, impl->url + "\n", core::FileAccess::OwnerOnly); st) {
      impl->url_file = target;
    } else {
      core::log::warn(kBridgeLog, "[bridge] could not write the bridge URL file: {}", st.error().message);
    }
  }
  core::log::info(kBridgeLog, "[bridge] listening on {}", gate->current_origin());
  if (gate->options.print_url) {
    const std::string line = "bridge: " + impl->url + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    // Standard output is usually block-buffered when it is a pipe; without the flush, a program
    // waiting for this line might not get it.
    std::fflush(stdout);
  }
  return std::unique_ptr<Bridge>(new Bridge(std::move(impl)));
}

Bridge::Bridge(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// After an explicit stop() this second call returns at once.
Bridge::~Bridge() { stop(); }

std::uint16_t Bridge::port() const { return impl_->server ? impl_->server->port() : 0; }
// The reference points into the Gate, so it must not be kept beyond the Bridge.
const std::string& Bridge::token() const { return impl_->gate->token; }
std::string Bridge::origin() const { return std::string(impl_->gate->current_origin()); }
std::string Bridge::url() const { return impl_->url; }
std::optional<fs::path> Bridge::url_file() const { return impl_->url_file; }

std::size_t Bridge::io_threads() const { return impl_->server ? impl_->server->io_threads() : 0; }
std::size_t Bridge::open_connections() const { return impl_->server ? impl_->server->open_connections() : 0; }

// Sessions leave this count through their close callback or when stop() clears the map.
std::size_t Bridge::event_sessions() const {
  std::lock_guard lock(impl_->gate->sessions->m);
  return impl_->gate->sessions->open.size();
}

void Bridge::stop() {
  std::lock_guard lock(impl_->stop_mu);
  if (impl_->stopped) return;
  impl_->stopped = true;
  // First, so that events emitted during the shutdown are no longer passed to the sessions.
  if (impl_->subscription) impl_->gate->app.unsubscribe_emitted(*impl_->subscription);
  // Calls still running are answered 503 here; their late answers go nowhere.
  if (impl_->server) impl_->server->stop();
  {
    // Taken only after the server has stopped: close callbacks need this mutex, and holding it
    // across the server's stop could block them.
    std::lock_guard s(impl_->gate->sessions->m);
    impl_->gate->sessions->open.clear();
  }
  if (impl_->url_file) {
    // Only our own file: a later instance may have written its URL since.
    std::ifstream in(*impl_->url_file);
    std::stringstream content;
    content << in.rdbuf();
    // Each start makes a new token, so the URL of a later instance differs and its file stays. A
    // file that is already gone reads as empty and does not match either.
    if (content.str() == impl_->url + "\n") ::unlink(impl_->url_file->c_str());
  }
}

}  // namespace quelby::host
