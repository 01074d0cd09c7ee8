/*
 * An accept thread takes loopback connections and gives each one a thread, where a peer object
 * reads the upgrade request and then passes itself to the test's script. The socket calls block,
 * so the io_context is never run. stop() frees blocked threads by shutting down the descriptors
 * registered in Impl, and held ones through the condition variable. Impl's mutex guards the stop
 * flag, the descriptors, the thread list and the connection count; the script, certificate and
 * port are set before the accept thread starts and need no lock.
 */
#include "fakes/ws_peer.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "core/text.h"
#include "fakes/test_cert.h"

namespace quelby::test {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;

std::string WsUpgrade::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (core::text::ascii_iequals(n, name)) return v;
  }
  return {};
}

std::string ws_text_frame(std::string_view payload) {
  std::string out;
  // 0x80 marks the final fragment and 0x01 is the text opcode.
  out.push_back(static_cast<char>(0x81));
  const std::size_t n = payload.size();
  // Lengths up to 125 fit in the second byte itself. Its top bit, the mask flag, stays clear
  // because servers send unmasked frames.
  if (n < 126) {
    out.push_back(static_cast<char>(n));
  } else if (n <= 0xFFFF) {
    // 126 announces a 16-bit length, high byte first: 300 bytes give 126, 0x01, 0x2C.
    out.push_back(static_cast<char>(126));
    out.push_back(static_cast<char>((n >> 8) & 0xFF));
    out.push_back(static_cast<char>(n & 0xFF));
  } else {
    // 127 announces a 64-bit length, high byte first: 65536 gives 127 and then 0, 0, 0, 0, 0, 1,
    // 0, 0.
    out.push_back(static_cast<char>(127));
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((n >> shift) & 0xFF));
  }
  out.append(payload);
  return out;
}

struct FakeWsServer::Impl {
  net::io_context ioc;
  std::optional<ssl::context> tls;
  std::string ca;
  tcp::acceptor acceptor{ioc};
  std::uint16_t port = 0;
  Script script;

  std::mutex mu;
  std::condition_variable cv;
  bool stopping = false;
  std::set<int> open_fds;
  std::vector<std::thread> threads;
  std::size_t accepted = 0;
  std::thread accept_thread;

  // The predicate also covers a stop that came before the wait, which then returns at once.
  void hold() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return stopping; });
  }
  void serve(tcp::socket socket);
};

namespace {

// One implementation for both transports: Next is the plain socket or the TLS stream around it.
// HTTP and raw bytes go through next_layer(), so under TLS they are encrypted too. accepted_ and
// closed_ decide whether messages may still pass.
template <class Next>
class PeerT final : public WsPeer {
public:
  template <class... Args>
  PeerT(FakeWsServer::Impl& server, Args&&... args) : server_(server), ws_(std::forward<Args>(args)...) {}

  // Runs before the script, so upgrade() is already filled when the script looks at it. On false
  // the script never runs, though the connection has been counted.
  bool start() {
    beast::error_code ec;
    // A plain socket has no handshake(), so this branch has to vanish at compile time.
    if constexpr (!std::is_same_v<Next, tcp::socket>) {
      ws_.next_layer().handshake(ssl::stream_base::server, ec);
      if (ec) return false;
    }
    http::read(ws_.next_layer(), buffer_, request_, ec);
    if (ec) return false;
    up_.target = std::string(request_.target());
    const auto q = up_.target.find('?');
    // "/v1?x=1" gives path "/v1" and query "x=1". Without a '?', q is npos and substr takes the
    // whole target.
    up_.path = up_.target.substr(0, q);
    up_.query = q == std::string::npos ? std::string() : up_.target.substr(q + 1);
    for (const auto& field : request_) {
      up_.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    return true;
  }

  const WsUpgrade& upgrade() const override { return up_; }

  bool accept() override {
    beast::error_code ec;
    // A message above 64 MiB makes read() fail, which the script sees as none.
    ws_.read_message_max(64 * 1024 * 1024);
    // Uses the request start() has already taken off the stream; the overload without it would
    // wait for another one.
    ws_.accept(request_, ec);
    accepted_ = !ec;
    return accepted_;
  }

  void refuse(int status, std::string body) override {
    http::response<http::string_body> res{static_cast<http::status>(status), 11};
    res.set(http::field::content_type, "text/plain");
    res.set(http::field::connection, "close");
    res.body() = std::move(body);
    // Sets Content-Length from the body, so it must follow the body assignment.
    res.prepare_payload();
    beast::error_code ec;
    http::write(ws_.next_layer(), res, ec);
  }

  std::optional<WsFrame> read() override {
    if (!accepted_ || closed_) return std::nullopt;
    beast::flat_buffer buf;
    beast::error_code ec;
    ws_.read(buf, ec);
    // Beast answers the client's close frame inside read() and then reports this error. It becomes
    // one Close frame; closed_ makes the next call return none.
    if (ec == websocket::error::closed) {
      closed_ = true;
      WsFrame f;
      f.kind = WsFrame::Kind::Close;
      const auto reason = ws_.reason();
      if (reason.code != websocket::close_code::none) f.close_code = static_cast<std::uint16_t>(reason.code);
      f.data = std::string(reason.reason.data(), reason.reason.size());
      return f;
    }
    if (ec) {
      closed_ = true;
      return std::nullopt;
    }
    WsFrame f;
    f.kind = ws_.got_text() ? WsFrame::Kind::Text : WsFrame::Kind::Binary;
    f.data = beast::buffers_to_string(buf.data());
    return f;
  }

  bool send_text(std::string_view text) override { return write(false, text); }
  bool send_binary(std::string_view bytes) override { return write(true, bytes); }

  // Bypasses the framing and checks neither flag, so a script can send half a frame, or write
  // before it has accepted.
  bool send_raw(std::string_view bytes) override {
    beast::error_code ec;
    net::write(ws_.next_layer(), net::buffer(bytes.data(), bytes.size()), ec);
    return !ec;
  }

  bool close(std::optional<std::uint16_t> code) override {
    if (!accepted_ || closed_) return false;
    beast::error_code ec;
    websocket::close_reason reason;
    if (code) reason.code = static_cast<websocket::close_code>(*code);
    // Sends the close frame and then blocks until the client's own arrives or the connection
    // fails, so nothing is left to read afterwards.
    ws_.close(reason, ec);
    closed_ = true;
    return !ec;
  }

  // Sends neither a close frame nor a TLS goodbye. The descriptor is shut down but stays open, so
  // its number remains valid in open_fds until run_peer removes it.
  void drop() override {
    beast::error_code ec;
    beast::get_lowest_layer(ws_).shutdown(tcp::socket::shutdown_both, ec);
    closed_ = true;
  }

  void hold() override { server_.hold(); }

  int fd() { return beast::get_lowest_layer(ws_).native_handle(); }

private:
  bool write(bool binary, std::string_view data) {
    if (!accepted_ || closed_) return false;
    beast::error_code ec;
    // The stream keeps this setting between messages, so it is set before each write.
    ws_.binary(binary);
    ws_.write(net::buffer(data.data(), data.size()), ec);
    return !ec;
  }

  FakeWsServer::Impl& server_;
  websocket::stream<Next> ws_;
  beast::flat_buffer buffer_;
  http::request<http::string_body> request_;
  WsUpgrade up_;
  bool accepted_ = false;
  bool closed_ = false;
};

// Checking the stop flag and registering the descriptor share one lock: either stop() finds the
// descriptor and shuts it down, or this sees the flag and leaves.
template <class Peer>
void run_peer(FakeWsServer::Impl& server, Peer& peer) {
  const int fd = peer.fd();
  {
    std::lock_guard lock(server.mu);
    if (server.stopping) return;
    server.open_fds.insert(fd);
  }
  // The mutex is free while the script runs, because hold() and stop() both need it.
  if (peer.start()) server.script(peer);
  std::lock_guard lock(server.mu);
  server.open_fds.erase(fd);  // before the socket closes, so stop() never touches a reused fd
}

}  // namespace

void FakeWsServer::Impl::serve(tcp::socket socket) {
  if (tls) {
    PeerT<ssl::stream<tcp::socket>> peer(*this, std::move(socket), *tls);
    run_peer(*this, peer);
  } else {
    PeerT<tcp::socket> peer(*this, std::move(socket));
    run_peer(*this, peer);
  }
}

// A failure returns before the accept thread exists, leaving port 0; stop() copes through its
// joinable() check.
FakeWsServer::FakeWsServer(Script script, bool tls) : impl_(std::make_shared<Impl>()) {
  impl_->script = std::move(script);
  if (tls) {
    auto cert = make_self_signed_cert();
    if (!cert) {
      ADD_FAILURE() << "test certificate: " << cert.error().message;
      return;
    }
    // The certificate is self-signed, so the one the server presents is also the one a client has
    // to trust.
    impl_->ca = cert->cert_pem;
    impl_->tls.emplace(ssl::context::tls_server);
    impl_->tls->use_certificate_chain(net::buffer(cert->cert_pem));
    impl_->tls->use_private_key(net::buffer(cert->key_pem), ssl::context::pem);
  }
  beast::error_code ec;
  // Port 0 lets the system pick a free port, which is read back after listen().
  const tcp::endpoint at(net::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(at.protocol(), ec);
  // Each step runs only while ec is clear, so the first error survives for the message.
  if (!ec) impl_->acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) impl_->acceptor.bind(at, ec);
  if (!ec) impl_->acceptor.listen(16, ec);
  if (ec) {
    ADD_FAILURE() << "fake WebSocket server: " << ec.message();
    return;
  }
  impl_->port = impl_->acceptor.local_endpoint().port();
  impl_->accept_thread = std::thread([impl = impl_.get()] {
    for (;;) {
      tcp::socket socket(impl->ioc);
      beast::error_code aec;
      impl->acceptor.accept(socket, aec);
      std::lock_guard lock(impl->mu);
      // Tested before aec, because stop() wakes accept() with an error that must end the loop
      // rather than retry. Under the same lock, no thread is added once the flag is set.
      if (impl->stopping) return;
      if (aec) continue;
      ++impl->accepted;
      impl->threads.emplace_back([impl, s = std::move(socket)]() mutable { impl->serve(std::move(s)); });
    }
  });
}

FakeWsServer::~FakeWsServer() { stop(); }

// A second call returns at once. A script must not call this, since it would join its own thread.
void FakeWsServer::stop() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->stopping) return;
    impl_->stopping = true;
    // Shutting down, unlike closing, wakes a blocked read while the peer still owns the
    // descriptor.
    for (int fd : impl_->open_fds) ::shutdown(fd, SHUT_RDWR);
  }
  impl_->cv.notify_all();
  ::shutdown(impl_->acceptor.native_handle(), SHUT_RDWR);
  // Once this thread has ended the list can't grow, so the swap below takes every script thread.
  if (impl_->accept_thread.joinable()) impl_->accept_thread.join();
  {
    std::lock_guard lock(impl_->mu);
    threads.swap(impl_->threads);
  }
  // Joined without the lock: run_peer needs it to remove its descriptor, and holding it here would
  // deadlock.
  for (auto& t : threads) t.join();
}

std::string FakeWsServer::url(std::string_view path) const {
  return std::string(impl_->tls ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(impl_->port) + std::string(path);
}

std::uint16_t FakeWsServer::port() const { return impl_->port; }
const std::string& FakeWsServer::ca_pem() const { return impl_->ca; }

std::size_t FakeWsServer::connections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->accepted;
}

}  // namespace quelby::test
