// WebSocket client connections over TCP.
#include "core/ws_conn_impl.h"

namespace quelby::core::ws_detail {

std::shared_ptr<ClientConn> make_plain_conn(boost::asio::io_context& ioc, const WsClientOptions& opts) {
  return std::make_shared<ClientConnT<beast::tcp_stream>>(ioc, nullptr, opts);
}

}  // namespace quelby::core::ws_detail
