#pragma once
// A one-shot listener on 127.0.0.1 for a sign-in's browser callback. Its
// server only queues what arrives; the sign-in's own thread answers one
// request at a time until one ends the attempt, and the listener is closed
// before the attempt's outcome goes anywhere, so nothing reaches an attempt
// that is over.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>

#include "core/http_server.h"
#include "core/result.h"

namespace quelby::core {

struct LoopbackListenerOptions {
  std::string name = "loopback";  // prefix of the server's thread names
  std::size_t max_body_bytes = 16 * 1024;
};

// How a listener's wait for requests ended.
enum class LoopbackEnd { Answered, TimedOut, Cancelled, Closed };

struct LoopbackWait {
  std::chrono::steady_clock::time_point until{};
  std::stop_token stop{};
  // Asked every `poll` when set; true ends the wait as a stop request does.
  std::function<bool()> cancelled{};
  std::chrono::milliseconds poll{1000};
};

// The answer to one request; `ends`: the attempt is over with it.
struct LoopbackReply {
  ServerResponse response;
  bool ends = false;
};

class LoopbackListener {
public:
  using Answer = std::function<LoopbackReply(const ServerRequest&)>;

  // Binds a free port. Errors: those of HttpServer::start.
  static Result<std::unique_ptr<LoopbackListener>> start(const LoopbackListenerOptions& options);
  ~LoopbackListener();  // close()
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  std::uint16_t port() const;
  // Answers each request with `answer` (its reply goes out before the next
  // is taken) until a reply ends the attempt or the wait ends; the listener
  // is closed when it returns. Called once, from one thread.
  LoopbackEnd serve(const Answer& answer, const LoopbackWait& wait);
  // Takes nothing more and stops the server. Idempotent.
  void close();

  struct Queue;

private:
  LoopbackListener(std::unique_ptr<HttpServer> server, std::shared_ptr<Queue> queue);
  std::unique_ptr<HttpServer> server_;
  std::shared_ptr<Queue> queue_;
};

}  // namespace quelby::core
