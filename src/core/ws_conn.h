#pragma once
// Inside the WebSocket client: the parsed URL and the stream-type
// independent face of a connection. The Beast code behind it is in
// ws_conn.cpp, apart from the client's own logic.
#include <chrono>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/result.h"
#include "core/ws.h"

namespace boost::asio {
class io_context;
namespace ssl {
class context;
}
}  // namespace boost::asio

namespace quelby::core::ws_detail {

struct WsUrl {
  bool tls = false;
  std::string host;  // without brackets
  std::string port;
  std::string target;
  std::string host_header;
};

// The stream-type independent face of a connection.
class ClientConn {
public:
  virtual ~ClientConn() = default;
  // On failure `failure` says where (its error is the returned one).
  virtual Status connect(const WsUrl& url, std::stop_token stop, WsConnectFailure& failure) = 0;
  virtual void start_reading() = 0;
  virtual Status send(bool binary, std::string_view data) = 0;
  virtual Status ping(std::string_view payload) = 0;
  virtual Result<WsMessage> receive(std::chrono::milliseconds timeout, std::stop_token stop) = 0;
  virtual Status close(std::uint16_t code, std::string_view reason) = 0;
  virtual Status close_without_code() = 0;
  // Before the connection is torn down: lets a close frame still in flight go out.
  virtual void linger() = 0;
  virtual bool is_open() const = 0;
  virtual void drop() = 0;  // any thread
};

std::shared_ptr<ClientConn> make_plain_conn(boost::asio::io_context& ioc, const WsClientOptions& opts);
std::shared_ptr<ClientConn> make_tls_conn(boost::asio::io_context& ioc, boost::asio::ssl::context& tls,
                                          const WsClientOptions& opts);

}  // namespace quelby::core::ws_detail
