// The one stream type of the HTTP server's connections and the WebSocket
// client: the TCP and TLS layers' operations, instantiated here once.
#include "core/beast_stream.h"

#include <openssl/ssl.h>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/teardown.hpp>

namespace quelby::core::beast_glue {

// Defined here because the header only declares it, which keeps the TLS stream's templates out of
// the files that include the header.
struct AnyStream::Tls {
  Tls(beast::tcp_stream tcp, net::ssl::context& context) : stream(std::move(tcp), context) {}
  beast::ssl_stream<beast::tcp_stream> stream;
};

AnyStream AnyStream::plain(beast::tcp_stream tcp) {
  AnyStream s;
  s.tcp_ = std::make_unique<beast::tcp_stream>(std::move(tcp));
  s.lowest_ = s.tcp_.get();
  return s;
}

AnyStream AnyStream::tls(beast::tcp_stream tcp, net::ssl::context& context) {
  AnyStream s;
  s.tls_ = std::make_unique<Tls>(std::move(tcp), context);
  // Points into the heap object that tls_ owns, so moving the AnyStream leaves the address valid.
  s.lowest_ = &s.tls_->stream.next_layer();
  return s;
}

AnyStream::AnyStream(AnyStream&& other) noexcept
    : tcp_(std::move(other.tcp_)), tls_(std::move(other.tls_)), lowest_(std::exchange(other.lowest_, nullptr)) {}

AnyStream& AnyStream::operator=(AnyStream&& other) noexcept {
  tcp_ = std::move(other.tcp_);
  tls_ = std::move(other.tls_);
  lowest_ = std::exchange(other.lowest_, nullptr);
  return *this;
}
// Has to be defined where Tls is complete, because unique_ptr deletes it here.
AnyStream::~AnyStream() = default;

// Call it on a TLS stream before the handshake: the name goes out with the client's first message
// and the certificate is checked during the handshake.
void AnyStream::verify_server_name(const std::string& host) {
  auto& s = tls_->stream;
  beast::error_code ec;
  net::ip::make_address(host, ec);
  if (ec) SSL_set_tlsext_host_name(s.native_handle(), host.c_str());
  s.set_verify_mode(net::ssl::verify_peer);
  s.set_verify_callback(net::ssl::host_name_verification(host));
}

void AnyStream::async_tls_handshake(bool as_server, DoneHandler done) {
  tls_->stream.async_handshake(as_server ? net::ssl::stream_base::server : net::ssl::stream_base::client,
                               std::move(done));
}

// A stream made by plain() or tls() has exactly one of tcp_ and tls_, so tls_ alone decides the
// route, here and in write_some and teardown.
void AnyStream::read_some(const ReadBuffers& buffers, IoHandler done) {
  if (tls_) return tls_->stream.async_read_some(buffers, std::move(done));
  tcp_->async_read_some(buffers, std::move(done));
}

void AnyStream::write_some(const WriteBuffers& buffers, IoHandler done) {
  if (tls_) return tls_->stream.async_write_some(buffers, std::move(done));
  tcp_->async_write_some(buffers, std::move(done));
}

void AnyStream::teardown(beast::role_type role, DoneHandler done) {
  using beast::async_teardown;
  // The unqualified call lets overload resolution pick the teardown that fits the stream's type.
  if (tls_) return async_teardown(role, tls_->stream, std::move(done));
  async_teardown(role, *tcp_, std::move(done));
}

}  // namespace quelby::core::beast_glue
