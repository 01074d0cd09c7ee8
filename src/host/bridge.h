#pragma once
// The front-end bridge: a loopback HTTP server standing in for the web view.
//
//   GET  /<asset>          the front end's files (public)
//   POST /invoke/<command> body: the camelCase argument object; answered
//                          200 {"ok": <value>} or 200 {"error": "<text>"}
//   POST /emit/<event>     body: the payload; delivered to the shell's listeners
//   WS   /events           every emitted event as {"event": name, "payload": value}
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

#include "core/result.h"
#include "host/shell.h"

namespace quelby::host {

struct Asset {
  std::string content_type;
  std::string bytes;
  std::string content_encoding;  // "" when the bytes are not encoded
};

// path: the percent-decoded request path without the query ("/", "/assets/x.js").
using AssetProvider = std::function<std::optional<Asset>(std::string_view path)>;

// Decides whether the window may call the command; an error is answered as
// the command's error text.
using CommandAuthorizer = std::function<core::Status(std::string_view command, std::string_view window_label)>;

struct BridgeOptions {
  std::uint16_t port = 0;  // 0: a free port
  AssetProvider assets;    // unset: every asset is 404
  CommandAuthorizer authorize;  // unset: every command goes to the handler
  // Where "bridge-url" is written (mode 0600) and removed at stop; unset:
  // no file.
  std::optional<std::filesystem::path> runtime_dir;
  // Print "bridge: URL" on standard output once up.
  bool print_url = false;
  std::size_t max_body_bytes = 16 * 1024 * 1024;
  std::size_t threads = 4;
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

  // Closes every connection, unsubscribes, removes the URL file. Idempotent.
  void stop();

private:
  struct Impl;
  explicit Bridge(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// 32 random bytes from the system's CSPRNG, as 64 lowercase hex digits.
core::Result<std::string> make_bridge_token();

// Equal texts, in time independent of where they differ.
bool tokens_equal(std::string_view a, std::string_view b);

}  // namespace quelby::host
