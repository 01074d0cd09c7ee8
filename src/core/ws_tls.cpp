// WebSocket client connections over TLS.
#include "core/ws_conn_impl.h"

namespace quelby::core::ws_detail {

std::shared_ptr<ClientConn> make_tls_conn(boost::asio::io_context& ioc, boost::asio::ssl::context& tls,
                                          const WsClientOptions& opts) {
  return std::make_shared<ClientConnT<beast::ssl_stream<beast::tcp_stream>>>(ioc, &tls, opts);
}

}  // namespace quelby::core::ws_detail
