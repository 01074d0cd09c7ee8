/*
 * Serves registered files over HTTP by path, with scripted pauses, stalls and cuts. Handlers run
 * on the server's threads and meet the test in Impl, where one mutex guards the file table, the
 * request log and the hold state, and one condition variable wakes both held answers and waiting
 * tests. A handler copies its file under the lock and streams from the copy, so registering a path
 * again does not change an answer already under way.
 */
#include "fakes/download_host.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>

#include "core/http_server.h"

namespace quelby::test {

struct FakeDownloadHost::Impl {
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::map<std::string, HostedFile, std::less<>> files;
  std::vector<std::string> requested;
  std::size_t held = 0;
  bool released = false;
  bool stopping = false;
  // Declared last so that it is destroyed first, before the lock and the tables its handlers use.
  std::unique_ptr<core::HttpServer> server;

  // Holds until release() (true), or until the client leaves or the host
  // stops (false).
  bool hold(core::ResponseWriter& w) {
    std::unique_lock lock(mu);
    ++held;
    cv.notify_all();
    bool alive = true;
    while (!released && !stopping && alive) {
      // The writer tells when the client has gone; look again every 20 ms.
      cv.wait_for(lock, std::chrono::milliseconds(20));
      alive = !w.peer_closed();
    }
    --held;
    // Once released is set it stays set, so later holds pass straight through.
    return released && alive;
  }

  core::ServerResponse serve(const core::ServerRequest& req) {
    HostedFile file;
    {
      std::lock_guard lock(mu);
      // Logged before the lookup, so paths that get a 404 are counted too.
      requested.push_back(req.path);
      auto it = files.find(req.path);
      if (it == files.end()) return core::ServerResponse::text(404, "Not Found");
      file = it->second;
    }
    cv.notify_all();
    core::ServerResponse res;
    if (file.redirect_to) {
      res.status = 302;
      res.headers["Location"] = *file.redirect_to;
      return res;
    }
    res.status = file.status;
    // Outside 2xx the body goes out whole: pieces, holds and cuts do not apply.
    if (file.status < 200 || file.status > 299) {
      res.body = file.body;
      return res;
    }
    res.headers["Content-Type"] = "application/octet-stream";
    if (file.send_length) res.headers["Content-Length"] = std::to_string(file.body.size());
    res.stream = [this, file = std::move(file)](core::ResponseWriter& w) {
      if (file.hold_head && !hold(w)) return w.abort();
      if (!w.flush_headers()) return;
      const std::string_view body = file.body;
      // A piece of 0 would never advance the loop, so it counts as 1.
      const std::size_t piece = std::max<std::size_t>(file.piece, 1);
      std::size_t at = 0;
      bool held_once = false;
      while (at < body.size()) {
        if (file.cut_after && at >= *file.cut_after) return w.abort();
        if (file.hold_after && at >= *file.hold_after && !held_once) {
          held_once = true;
          if (!hold(w)) return w.abort();
        }
        std::size_t n = std::min(piece, body.size() - at);
        // Shortens the piece to end exactly on the limit. With 16384-byte pieces and cut_after
        // 20000 the writes are 16384 and 3616 bytes, then the abort. A limit at or past the body's
        // end has no effect, as the loop is over by then.
        if (file.cut_after && *file.cut_after > at) n = std::min(n, *file.cut_after - at);
        if (file.hold_after && !held_once && *file.hold_after > at) n = std::min(n, *file.hold_after - at);
        if (at > 0 && file.pause.count() > 0 && !w.wait_for(file.pause)) return;
        if (!w.write(body.substr(at, n))) return;
        at += n;
      }
    };
    return res;
  }
};

FakeDownloadHost::FakeDownloadHost() : impl_(std::make_shared<Impl>()) {
  core::HttpServerOptions options;
  options.name = "fake-dl";
  options.threads = 8;
  options.stop_deadline = std::chrono::milliseconds(3000);
  // A shared_ptr in the handler would make a cycle through the server that Impl owns, and neither
  // would be freed.
  Impl* impl = impl_.get();
  auto started = core::HttpServer::start(options, [impl](const core::ServerRequest& r) { return impl->serve(r); });
  if (!started) {
    ADD_FAILURE() << "download host did not start: " << started.error().message;
    return;
  }
  impl_->server = std::move(*started);
}

FakeDownloadHost::~FakeDownloadHost() { stop(); }

void FakeDownloadHost::serve(std::string path, HostedFile file) {
  std::lock_guard lock(impl_->mu);
  impl_->files[std::move(path)] = std::move(file);
}

std::string FakeDownloadHost::base_url() const { return impl_->server ? impl_->server->base_url() : std::string{}; }

std::vector<std::string> FakeDownloadHost::requested() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requested;
}

std::size_t FakeDownloadHost::requests_for(std::string_view path) const {
  std::lock_guard lock(impl_->mu);
  return static_cast<std::size_t>(std::count(impl_->requested.begin(), impl_->requested.end(), path));
}

bool FakeDownloadHost::wait_held(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->held >= n; });
}

void FakeDownloadHost::release() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->released = true;
  }
  impl_->cv.notify_all();
}

void FakeDownloadHost::stop() {
  {
    std::lock_guard lock(impl_->mu);
    // Held answers are told to leave before the server stops, and the lock is dropped first
    // because they need it to wake up.
    impl_->stopping = true;
  }
  impl_->cv.notify_all();
  if (impl_->server) impl_->server->stop();
}

}  // namespace quelby::test
