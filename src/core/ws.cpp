/*
 * Parses a WebSocket URL, makes the connection on the calling thread, then hands its event loop to
 * a background thread. The connect call drives the io_context itself until the handshake has
 * succeeded or failed; the work guard, the thread and the first read follow in that order. After
 * that the public methods simply forward to the connection object held by Impl. Impl owns the
 * loop, the TLS context, the connection and the thread, so its destructor decides the order in
 * which they go away.
 */
#include "core/ws.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>

#include <cctype>
#include <optional>
#include <thread>

#include "core/log.h"
#include "core/thread.h"
#include "core/ws_conn.h"

namespace quelby::core {

namespace {

namespace net = boost::asio;
namespace ssl = net::ssl;
using ws_detail::ClientConn;
using ws_detail::WsUrl;

constexpr std::string_view kWsLog = "quelby::ws";

Result<WsUrl> parse_ws_url(std::string_view url) {
  WsUrl u;
  auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return fail(ErrorKind::Invalid, "not a WebSocket URL: " + std::string(url));
  std::string scheme(url.substr(0, scheme_end));
  for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme == "wss") {
    u.tls = true;
  } else if (scheme != "ws") {
    return fail(ErrorKind::Invalid, "not a WebSocket URL: " + std::string(url));
  }
  auto rest = url.substr(scheme_end + 3);
  auto path_start = rest.find_first_of("/?#");
  auto authority = rest.substr(0, path_start);
  u.target = path_start == std::string_view::npos ? "/" : std::string(rest.substr(path_start));
  if (auto hash = u.target.find('#'); hash != std::string::npos) u.target.erase(hash);
  if (u.target.empty() || u.target[0] == '?') u.target.insert(0, "/");
  if (authority.find('@') != std::string_view::npos || authority.empty()) {
    return fail(ErrorKind::Invalid, "not a WebSocket URL: " + std::string(url));
  }
  std::string_view port;
  if (authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return fail(ErrorKind::Invalid, "not a WebSocket URL: " + std::string(url));
    u.host = std::string(authority.substr(1, close - 1));
    auto after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return fail(ErrorKind::Invalid, "not a WebSocket URL: " + std::string(url));
      port = after.substr(1);
    }
  } else {
    auto colon = authority.rfind(':');
    u.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  if (u.host.empty()) return fail(ErrorKind::Invalid, "not a WebSocket URL: " + std::string(url));
  for (char c : port) {
    if (c < '0' || c > '9') return fail(ErrorKind::Invalid, "not a WebSocket URL: " + std::string(url));
  }
  if (!port.empty() && (port.size() > 5 || std::stoul(std::string(port)) > 65535)) {
    return fail(ErrorKind::Invalid, "not a WebSocket URL: " + std::string(url));
  }
  u.port = port.empty() ? (u.tls ? "443" : "80") : std::string(port);
  bool v6 = u.host.find(':') != std::string::npos;
  u.host_header = v6 ? "[" + u.host + "]" : u.host;
  if (!port.empty()) u.host_header += ":" + u.port;
  return u;
}

}  // namespace

struct WsClient::Impl {
  net::io_context ioc{1};  // first: destroyed last
  std::optional<ssl::context> tls;
  std::shared_ptr<ClientConn> conn;
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work;
  std::jthread io;

  // Waits first for a close_without_code still in progress, since dropping the socket would cut
  // its handshake short. The drop is posted before the stop, and the single loop thread runs them
  // in that order. After a failed connect there is no thread, so the join is skipped.
  ~Impl() {
    if (conn) conn->linger();
    if (conn) conn->drop();
    work.reset();
    if (io.joinable()) {
      // Let the drop run, then end the loop whatever is left.
      net::post(ioc, [this] { ioc.stop(); });
      io.join();
    }
    conn.reset();
  }
};

WsClient::WsClient(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
WsClient::~WsClient() = default;

Result<std::unique_ptr<WsClient>> WsClient::connect(std::string_view url, WsClientOptions options,
                                                    std::stop_token stop) {
  auto client = connect_staged(url, std::move(options), std::move(stop));
  if (!client) return fail(std::move(client.error().error));
  return std::move(*client);
}

std::expected<std::unique_ptr<WsClient>, WsConnectFailure> WsClient::connect_staged(std::string_view url,
                                                                                   WsClientOptions options,
                                                                                   std::stop_token stop) {
  WsConnectFailure failure;
  // Moves the collected failure out, so it is called only as the last step of a failing path.
  auto failed = [&](Error e) {
    failure.error = std::move(e);
    return std::unexpected<WsConnectFailure>(std::move(failure));
  };
  auto parsed = parse_ws_url(url);
  if (!parsed) {
    failure.stage = WsConnectStage::Url;
    return failed(parsed.error());
  }
  auto impl = std::make_shared<Impl>();
  try {
    if (parsed->tls) {
      impl->tls.emplace(ssl::context::tls_client);
      impl->tls->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                             ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
      if (options.system_store) impl->tls->set_default_verify_paths();
      if (!options.extra_ca_pem.empty()) impl->tls->add_certificate_authority(net::buffer(options.extra_ca_pem));
      if (!options.extra_ca_file.empty()) impl->tls->load_verify_file(options.extra_ca_file.string());
      impl->tls->set_verify_mode(ssl::verify_peer);
      impl->conn = ws_detail::make_tls_conn(impl->ioc, *impl->tls, options);
    } else {
      impl->conn = ws_detail::make_plain_conn(impl->ioc, options);
    }
    auto st = impl->conn->connect(*parsed, stop, failure);
    if (!st) return failed(st.error());
  } catch (const std::exception& e) {
    // Exceptions from setting up the TLS context, such as an unreadable extra_ca_file, end up here
    // too and are reported as the Handshake stage.
    failure.stage = WsConnectStage::Handshake;
    return failed(Error(ErrorKind::Network, std::string("WebSocket connect failed: ") + e.what()));
  }
  // Without the guard, run() could return for lack of work before start_reading posts the first
  // read, and the thread would be gone.
  impl->work.emplace(net::make_work_guard(impl->ioc));
  // The thread gets a plain pointer because a shared one would keep Impl alive for as long as the
  // loop runs. The pointer stays valid because the destructor joins the thread before the members
  // go.
  auto* raw = impl.get();
  auto thread = try_spawn_named("ws-client", [raw] {
    // An exception leaves run() with the loop still usable, so it is entered again without a
    // restart. A normal return means the loop was stopped or ran out of work, and ends the thread.
    for (;;) {
      try {
        raw->ioc.run();
        return;
      } catch (const std::exception& e) {
        log::error(kWsLog, "[ws] I/O handler threw: {}", e.what());
      }
    }
  });
  if (!thread) return failed(thread.error());
  impl->io = std::move(*thread);
  impl->conn->start_reading();
  return std::unique_ptr<WsClient>(new WsClient(std::move(impl)));
}

Status WsClient::send_text(std::string_view text) { return impl_->conn->send(false, text); }
Status WsClient::send_binary(std::string_view bytes) { return impl_->conn->send(true, bytes); }
Status WsClient::send_ping(std::string_view payload) { return impl_->conn->ping(payload); }
Result<WsMessage> WsClient::receive(std::chrono::milliseconds timeout, std::stop_token stop) {
  return impl_->conn->receive(timeout, std::move(stop));
}
Status WsClient::close(std::uint16_t code, std::string_view reason) { return impl_->conn->close(code, reason); }
Status WsClient::close_without_code() { return impl_->conn->close_without_code(); }
bool WsClient::is_open() const { return impl_->conn->is_open(); }

}  // namespace quelby::core
