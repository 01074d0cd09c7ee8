// Plain-TCP connections and their WebSocket sessions.
#include "core/http_server_conn.h"

namespace quelby::core::http_server_detail {

// The local pointer goes on return, so the connection then lasts only while something still holds
// it after start().
void serve_plain(ServerCore& srv, tcp::socket socket, std::string peer, std::uint16_t peer_port) {
  auto c = std::make_shared<HttpConn<beast::tcp_stream>>(srv, beast::tcp_stream(std::move(socket)), std::move(peer),
                                                         peer_port);
  c->start();
}

}  // namespace quelby::core::http_server_detail
