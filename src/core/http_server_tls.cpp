// TLS connections and their WebSocket sessions.
#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "core/http_server_conn.h"

namespace quelby::core::http_server_detail {

// Needs srv.tls to be set, as it is dereferenced unchecked; accept_ready comes here only when it
// is. TLS is layered over the same tcp_stream that plain connections use.
void serve_tls(ServerCore& srv, tcp::socket socket, std::string peer, std::uint16_t peer_port) {
  using S = beast::ssl_stream<beast::tcp_stream>;
  auto c = std::make_shared<HttpConn<S>>(srv, S(beast::tcp_stream(std::move(socket)), *srv.tls), std::move(peer),
                                         peer_port);
  c->start();
}

}  // namespace quelby::core::http_server_detail
