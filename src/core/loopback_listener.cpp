#include "core/loopback_listener.h"

#include <algorithm>

#include "core/channel.h"

namespace quelby::core {

struct LoopbackListener::Queue {
  struct Item {
    ServerRequest request;
    Responder responder;
  };
  Channel<Item> items;
};

Result<std::unique_ptr<LoopbackListener>> LoopbackListener::start(const LoopbackListenerOptions& options) {
  auto queue = std::make_shared<Queue>();
  HttpServerOptions server_options;
  server_options.address = "127.0.0.1";
  server_options.port = 0;
  server_options.threads = 1;
  server_options.io_threads = 1;
  server_options.name = options.name;
  server_options.max_body_bytes = options.max_body_bytes;
  server_options.read_timeout = std::chrono::seconds(10);
  server_options.max_connections = 16;
  auto server = HttpServer::start(
      std::move(server_options), HttpServer::DeferredHandler([queue](ServerRequest request, Responder responder) {
        (void)queue->items.try_send(Queue::Item{std::move(request), std::move(responder)});
      }));
  if (!server) return fail(std::move(server.error()));
  return std::unique_ptr<LoopbackListener>(new LoopbackListener(std::move(*server), std::move(queue)));
}

LoopbackListener::LoopbackListener(std::unique_ptr<HttpServer> server, std::shared_ptr<Queue> queue)
    : server_(std::move(server)), queue_(std::move(queue)) {}

LoopbackListener::~LoopbackListener() { close(); }

std::uint16_t LoopbackListener::port() const { return server_->port(); }

LoopbackEnd LoopbackListener::serve(const Answer& answer, const LoopbackWait& wait) {
  LoopbackEnd end = LoopbackEnd::Answered;
  for (;;) {
    if (wait.stop.stop_requested() || (wait.cancelled && wait.cancelled())) {
      end = LoopbackEnd::Cancelled;
      break;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= wait.until) {
      end = LoopbackEnd::TimedOut;
      break;
    }
    auto next = queue_->items.recv(wait.stop, wait.cancelled ? std::min(wait.until, now + wait.poll) : wait.until);
    if (!next) {
      if (next.error() != ChannelError::Closed) continue;  // the checks above tell the stop from the time
      end = LoopbackEnd::Closed;
      break;
    }
    auto reply = answer(next->request);
    (void)next->responder.respond(std::move(reply.response));
    if (reply.ends) break;
  }
  close();
  return end;
}

void LoopbackListener::close() {
  queue_->items.close();
  server_->stop();
}

}  // namespace quelby::core
