#pragma once
// The front-end bridge: a loopback HTTP server standing in for the web view.
//
//   GET  /<asset>          the front end's files (public)
//   POST /invoke/<command> body: the camelCase argument object (empty: {}),
//                          or raw bytes with Content-Type
//                          application/octet-stream; answered
//                          200 {"ok": <value>} or 200 {"error": "<text>"},
//                          503 {"error": "the bridge is stopping"} when the
//                          bridge stops before the answer.
//                          A name holding ':' ("window:show") is one of the
//                          shell's own facility operations.
//   POST /emit/<event>     body: the payload; delivered to the shell's listeners
//   WS   /events           every emitted event as {"event": name, "payload": value}
//   GET  /asset/<path>     a file of a folder in the asset scope (asset_scope.h),
//                          the absolute path percent-encoded; the token as
//                          for invoke, or the query parameter "token"; one
//                          byte range (206) when asked
//
// invoke, emit and events need the token (Authorization: Bearer TOKEN, or for
// the WebSocket, which a browser cannot give headers, the query parameter
// "token"), an Origin equal to the bridge's own, and the calling window's
// label (header X-Quelby-Window; for the WebSocket also the query parameter
// "window"). Refusals: 401 token, 403 Origin, 400 window label, 413 size.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"
#include "host/shell.h"

namespace quelby::host {

struct Asset {
  std::string content_type;
  std::string bytes;
  std::string content_encoding;  // "" when the bytes are not encoded
  // Further answer headers (Content-Security-Policy, ...).
  std::vector<std::pair<std::string, std::string>> headers;
};

// raw_target: the request target as sent, query included ("/?token=x",
// "/assets/a%20b.js").
using AssetProvider = std::function<std::optional<Asset>(std::string_view raw_target)>;

// Runs one of the shell's facility operations for a window ("window:show"):
// the JSON text of the result, or the refusal or failure as its error.
using FacilityHandler = std::function<core::Result<std::string>(
    std::string_view operation, std::string_view args_json, std::string_view window_label)>;

// Decides whether the window may use one of the shell's own operations that
// the bridge serves itself: "event:emit" for /emit, "event:listen" for the
// /events stream.
using OperationCheck = std::function<core::Status(std::string_view operation, std::string_view window_label)>;

// Deeper JSON is refused before anything parses it into a tree: copying,
// printing and freeing such trees recurse once per level.
inline constexpr std::size_t kMaxJsonDepth = 128;

struct BridgeOptions {
  std::uint16_t port = 0;  // 0: a free port
  AssetProvider assets;    // unset: every asset is 404
  // Unset: every facility call answers "Command <name> not allowed by ACL".
  FacilityHandler facility;
  // Unset: every window may emit and listen.
  OperationCheck check_operation;
  // Where "bridge-url" is written (mode 0600) and removed at stop; unset:
  // no file.
  std::optional<std::filesystem::path> runtime_dir;
  // Print "bridge: URL" on standard output once up.
  bool print_url = false;
  std::size_t max_body_bytes = 16 * 1024 * 1024;
  // Runs the commands that do not block, and the slow ones while the
  // answers of others are still to come (those hold no thread here).
  std::size_t threads = 16;
  // 0: two, or more where the process may use many processors.
  std::size_t io_threads = 0;
  // Open connections; at the cap the one idle longest is closed first.
  std::size_t max_connections = 1024;
  // True for a command whose invocation returns at once (answers from
  // memory, or hands its work to a task or thread): it is run on the
  // connection's I/O thread. Unset: every command runs on a pool thread.
  std::function<bool(std::string_view command)> quick_command;
  // True for a command whose invocation may block the thread that delivers
  // it for a while (files, locks): it is run on the connection's I/O thread
  // as long as another I/O thread stays free of such calls, else on a pool
  // thread. Either way no thread passes it to another before it runs.
  std::function<bool(std::string_view command)> inline_command;
};

class Bridge {
public:
  static constexpr std::string_view kUrlFileName = "bridge-url";
  static constexpr std::string_view kWindowHeader = "X-Quelby-Window";

  // Binds 127.0.0.1, makes a fresh token, subscribes to the app's emitted
  // events, then writes and prints the URL as configured.
  static core::Result<std::unique_ptr<Bridge>> start(AppHandle app, BridgeOptions options);
  ~Bridge();  // stop()
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  std::uint16_t port() const;
  const std::string& token() const;
  std::string origin() const;  // "http://127.0.0.1:PORT"
  std::string url() const;     // "http://127.0.0.1:PORT/?token=TOKEN"
  std::optional<std::filesystem::path> url_file() const;
  std::size_t event_sessions() const;  // open /events WebSockets
  std::size_t io_threads() const;
  std::size_t open_connections() const;

  // Closes every connection, unsubscribes, removes the URL file. Idempotent.
  void stop();

private:
  struct Impl;
  explicit Bridge(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// 32 random bytes from the system's CSPRNG, as 64 lowercase hex digits
// (core::random_hex).
core::Result<std::string> make_bridge_token();

// Equal texts, in time independent of where they differ.
bool tokens_equal(std::string_view a, std::string_view b);

}  // namespace quelby::host
