#include "fakes/http_fake.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "fakes/test_cert.h"

namespace quelby::test {

namespace {

std::string gzip(const std::string& in) {
  z_stream zs{};
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return {};
  std::string out;
  out.resize(deflateBound(&zs, static_cast<uLong>(in.size())) + 32);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

std::string format_event(const SseEvent& ev) {
  if (ev.raw) return *ev.raw;
  std::string out;
  if (!ev.event.empty()) out += "event: " + ev.event + "\n";
  if (!ev.id.empty()) out += "id: " + ev.id + "\n";
  std::size_t start = 0;
  for (;;) {
    auto nl = ev.data.find('\n', start);
    out += "data: " + ev.data.substr(start, nl == std::string::npos ? std::string::npos : nl - start) + "\n";
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return out + "\n";
}

constexpr std::chrono::hours kForever{24};

}  // namespace

std::string CapturedRequest::header(const std::string& name) const {
  auto it = headers.find(name);
  return it == headers.end() ? std::string{} : it->second;
}

FakeResponse FakeResponse::json(std::string body, int status) {
  FakeResponse r;
  r.status = status;
  r.headers["Content-Type"] = "application/json";
  r.body = std::move(body);
  return r;
}

FakeResponse FakeResponse::text(std::string body, int status) {
  FakeResponse r;
  r.status = status;
  r.headers["Content-Type"] = "text/plain; charset=utf-8";
  r.body = std::move(body);
  return r;
}

FakeResponse FakeResponse::of(Behaviour behaviour) {
  FakeResponse r;
  r.behaviour = behaviour;
  return r;
}

Route Route::answer(FakeResponse r) {
  Route route;
  route.response = std::move(r);
  return route;
}

Route Route::computed(std::function<FakeResponse(const CapturedRequest&)> fn) {
  Route route;
  route.compute = std::move(fn);
  return route;
}

Route Route::of(Behaviour b) {
  Route route;
  route.behaviour = b;
  return route;
}

Route Route::events(std::vector<SseEvent> events) {
  Route route;
  route.sse = std::move(events);
  return route;
}

struct FakeHttpServer::Impl {
  FakeHttpServerOptions opts;
  std::string ca_pem;
  std::unique_ptr<core::HttpServer> server;

  struct Entry {
    std::string method;
    std::string path;
    bool prefix = false;
    Route route;
  };

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  bool stopping = false;
  std::vector<Entry> routes;
  std::map<std::string, WsScript> ws_scripts;
  std::map<std::uint64_t, std::shared_ptr<core::WsSession>> ws_sessions;
  std::vector<CapturedRequest> captured;
  std::vector<WsReceived> ws_got;

  void record(CapturedRequest c) {
    {
      std::lock_guard lk(mu);
      captured.push_back(std::move(c));
    }
    cv.notify_all();
  }

  std::optional<Route> match(const std::string& method, const std::string& path) const {
    std::lock_guard lk(mu);
    const Entry* best = nullptr;
    auto rank = [](const Entry& e) { return std::pair<int, std::size_t>(e.prefix ? 0 : 1, e.path.size()); };
    for (const auto& e : routes) {
      if (e.method != "*" && e.method != method) continue;
      bool hit = e.prefix ? path.starts_with(e.path) : path == e.path;
      if (!hit) continue;
      if (!best || rank(e) >= rank(*best)) best = &e;
    }
    if (!best) return std::nullopt;
    return best->route;
  }

  // false when the fake is stopping.
  bool pause(std::chrono::milliseconds d) {
    std::unique_lock lk(mu);
    return !cv.wait_for(lk, d, [&] { return stopping; });
  }

  core::ServerResponse serve(const core::ServerRequest& req) {
    CapturedRequest cap{req.method, req.target, req.path, req.query, req.headers, req.body, req.peer_port};
    if (opts.keep_bodies) {
      record(cap);
    } else {
      record({req.method, req.target, req.path, req.query, req.headers, {}, req.peer_port});
    }
    auto route = match(req.method, req.path);
    if (!route) return core::ServerResponse::text(404, "no route for " + req.method + " " + req.path);
    if (route->delay.count() > 0 && !pause(route->delay)) return core::ServerResponse::text(503, "stopping");

    core::ServerResponse res;
    switch (route->behaviour) {
      case Behaviour::Drop:
        res.stream = [](core::ResponseWriter& w) { w.abort(); };
        return res;
      case Behaviour::Stall:
        res.stream = [](core::ResponseWriter& w) {
          while (w.wait_for(kForever)) {
          }
          w.abort();
        };
        return res;
      case Behaviour::Answer:
      case Behaviour::CloseMidBody:
        break;
    }

    FakeResponse fr = route->compute ? route->compute(cap) : route->response;
    if (fr.behaviour == Behaviour::Drop || fr.behaviour == Behaviour::Stall) {
      const bool drop = fr.behaviour == Behaviour::Drop;
      res.stream = [drop](core::ResponseWriter& w) {
        while (!drop && w.wait_for(kForever)) {
        }
        w.abort();
      };
      return res;
    }
    res.status = fr.status;
    res.headers = fr.headers;
    std::string body = route->gzip ? gzip(fr.body) : std::move(fr.body);
    if (route->gzip) res.headers["Content-Encoding"] = "gzip";

    if (route->behaviour == Behaviour::CloseMidBody) {
      std::size_t full = std::max<std::size_t>(body.size(), 1);
      std::size_t part = route->mid_body_bytes ? std::min(route->mid_body_bytes, full - 1) : full / 2;
      res.headers["Content-Length"] = std::to_string(full);
      res.stream = [body = std::move(body), part](core::ResponseWriter& w) {
        w.flush_headers();
        w.write(std::string_view(body).substr(0, part));
        w.abort();
      };
      return res;
    }
    if (!route->sse.empty()) {
      if (!res.headers.contains(std::string_view("Content-Type"))) res.headers["Content-Type"] = "text/event-stream";
      res.headers["Cache-Control"] = "no-cache";
      res.stream = [events = route->sse, hold = route->sse_hold_open](core::ResponseWriter& w) {
        if (!w.flush_headers()) return;
        for (const auto& ev : events) {
          if (ev.pause_before.count() > 0 && !w.wait_for(ev.pause_before)) return;
          if (!w.write(format_event(ev))) return;
        }
        if (hold) {
          while (w.wait_for(kForever)) {
          }
        }
      };
      return res;
    }
    if (route->chunk_size > 0) {
      res.stream = [body = std::move(body), size = route->chunk_size, gap = route->chunk_pause](core::ResponseWriter& w) {
        if (!w.flush_headers()) return;
        for (std::size_t at = 0; at < body.size(); at += size) {
          if (at > 0 && gap.count() > 0 && !w.wait_for(gap)) return;
          if (!w.write(std::string_view(body).substr(at, size))) return;
        }
      };
      return res;
    }
    res.body = std::move(body);
    return res;
  }

  std::optional<core::ServerResponse> ws_accept(const core::ServerRequest& req) {
    CapturedRequest cap{req.method, req.target, req.path, req.query, req.headers, req.body, req.peer_port};
    record(cap);
    std::lock_guard lk(mu);
    auto it = ws_scripts.find(req.path);
    if (it == ws_scripts.end()) return core::ServerResponse::text(404, "no WebSocket route for " + req.path);
    if (it->second.refuse) {
      const auto& r = *it->second.refuse;
      core::ServerResponse res;
      res.status = r.status;
      res.headers = r.headers;
      res.body = r.body;
      return res;
    }
    return std::nullopt;
  }

  void ws_open(const std::shared_ptr<core::WsSession>& session, const core::ServerRequest& req) {
    WsScript script;
    {
      std::lock_guard lk(mu);
      auto it = ws_scripts.find(req.path);
      if (it == ws_scripts.end()) {
        session->close(1011, "no route");
        return;
      }
      script = it->second;
      ws_sessions[session->id()] = session;
    }
    std::weak_ptr<core::WsSession> weak = session;
    auto id = session->id();
    session->set_on_message([this, weak, id, script](const core::WsServerMessage& m) {
      {
        std::lock_guard lk(mu);
        ws_got.push_back(WsReceived{id, m.binary, m.data});
      }
      cv.notify_all();
      auto raw = weak.lock();
      if (!raw) return;
      if (script.on_message) {
        script.on_message(*raw, m);
      } else if (script.echo) {
        if (m.binary) {
          raw->send_binary(m.data);
        } else {
          raw->send_text(m.data);
        }
      }
    });
    session->set_on_close([this, id](std::uint16_t, const std::string&) {
      std::lock_guard lk(mu);
      ws_sessions.erase(id);
    });
    for (const auto& g : script.greeting) session->send_text(g);
    if (script.close_after_greeting) session->close(script.close_after_greeting->first, script.close_after_greeting->second);
  }
};

FakeHttpServer::FakeHttpServer() : FakeHttpServer(FakeHttpServerOptions{}) {}

FakeHttpServer::FakeHttpServer(FakeHttpServerOptions options) : impl_(std::make_shared<Impl>()) {
  impl_->opts = options;
  core::HttpServerOptions so;
  so.threads = options.threads;
  so.name = "fake-http";
  so.max_body_bytes = options.max_body_bytes;
  so.stop_deadline = std::chrono::milliseconds(3000);
  if (options.tls) {
    auto cert = make_self_signed_cert();
    if (!cert) {
      ADD_FAILURE() << "test certificate: " << cert.error().message;
      return;
    }
    so.tls_cert_pem = cert->cert_pem;
    so.tls_key_pem = cert->key_pem;
    impl_->ca_pem = cert->cert_pem;
  }
  Impl* impl = impl_.get();
  core::WsRoute ws;
  ws.path = "/";
  ws.prefix = true;
  ws.accept = [impl](const core::ServerRequest& r) { return impl->ws_accept(r); };
  ws.on_open = [impl](const std::shared_ptr<core::WsSession>& s, const core::ServerRequest& r) { impl->ws_open(s, r); };
  auto started = core::HttpServer::start(
      so, [impl](const core::ServerRequest& r) { return impl->serve(r); }, {ws});
  if (!started) {
    ADD_FAILURE() << "fake server did not start: " << started.error().message;
    return;
  }
  impl_->server = std::move(*started);
}

FakeHttpServer::~FakeHttpServer() { stop(); }

FakeHttpServer& FakeHttpServer::on(std::string method, std::string path, Route route) {
  std::lock_guard lk(impl_->mu);
  impl_->routes.push_back(Impl::Entry{std::move(method), std::move(path), false, std::move(route)});
  return *this;
}

FakeHttpServer& FakeHttpServer::on_prefix(std::string method, std::string prefix, Route route) {
  std::lock_guard lk(impl_->mu);
  impl_->routes.push_back(Impl::Entry{std::move(method), std::move(prefix), true, std::move(route)});
  return *this;
}

FakeHttpServer& FakeHttpServer::respond(std::string method, std::string path, int status, std::string body,
                                        core::HeaderFields headers) {
  FakeResponse r;
  r.status = status;
  r.headers = std::move(headers);
  r.body = std::move(body);
  return on(std::move(method), std::move(path), Route::answer(std::move(r)));
}

FakeHttpServer& FakeHttpServer::handle(std::string method, std::string path,
                                       std::function<FakeResponse(const CapturedRequest&)> fn) {
  return on(std::move(method), std::move(path), Route::computed(std::move(fn)));
}

void FakeHttpServer::clear_routes() {
  std::lock_guard lk(impl_->mu);
  impl_->routes.clear();
}

FakeHttpServer& FakeHttpServer::on_websocket(std::string path, WsScript script) {
  std::lock_guard lk(impl_->mu);
  impl_->ws_scripts[std::move(path)] = std::move(script);
  return *this;
}

std::size_t FakeHttpServer::ws_broadcast_text(const std::string& text) {
  std::vector<std::shared_ptr<core::WsSession>> sessions;
  {
    std::lock_guard lk(impl_->mu);
    for (auto& [id, s] : impl_->ws_sessions) sessions.push_back(s);
  }
  std::size_t n = 0;
  for (auto& s : sessions) n += s->send_text(text) ? 1 : 0;
  return n;
}

std::size_t FakeHttpServer::ws_open_sessions() const {
  std::lock_guard lk(impl_->mu);
  return impl_->ws_sessions.size();
}

std::vector<WsReceived> FakeHttpServer::ws_received() const {
  std::lock_guard lk(impl_->mu);
  return impl_->ws_got;
}

bool FakeHttpServer::wait_for_ws_messages(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(impl_->mu);
  return impl_->cv.wait_for(lk, timeout, [&] { return impl_->ws_got.size() >= n; });
}

std::string FakeHttpServer::base_url() const { return impl_->server ? impl_->server->base_url() : std::string{}; }
std::string FakeHttpServer::url(const std::string& path) const { return base_url() + path; }

std::string FakeHttpServer::ws_url(const std::string& path) const {
  if (!impl_->server) return {};
  return (impl_->server->tls() ? "wss://127.0.0.1:" : "ws://127.0.0.1:") + std::to_string(port()) + path;
}

std::uint16_t FakeHttpServer::port() const { return impl_->server ? impl_->server->port() : 0; }
const std::string& FakeHttpServer::ca_pem() const { return impl_->ca_pem; }

std::vector<CapturedRequest> FakeHttpServer::requests() const {
  std::lock_guard lk(impl_->mu);
  return impl_->captured;
}

std::size_t FakeHttpServer::request_count() const {
  std::lock_guard lk(impl_->mu);
  return impl_->captured.size();
}

bool FakeHttpServer::wait_for_requests(std::size_t n, Clock::time_point deadline) const {
  std::unique_lock lk(impl_->mu);
  return impl_->cv.wait_until(lk, deadline, [&] { return impl_->captured.size() >= n; });
}

bool FakeHttpServer::wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const {
  return wait_for_requests(n, Clock::now() + timeout);
}

void FakeHttpServer::clear_requests() {
  std::lock_guard lk(impl_->mu);
  impl_->captured.clear();
  impl_->ws_got.clear();
}

void FakeHttpServer::stop() {
  {
    std::lock_guard lk(impl_->mu);
    impl_->stopping = true;
  }
  impl_->cv.notify_all();
  if (impl_->server) impl_->server->stop();
  std::lock_guard lk(impl_->mu);
  impl_->ws_sessions.clear();
}

}  // namespace quelby::test
