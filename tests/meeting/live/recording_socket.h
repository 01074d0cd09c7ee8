#pragma once
// A live session socket in memory: what the pumps send is recorded (texts,
// binary frames, pings), reads come from a script (an empty script reads as
// the receive time-out), and sends can be made to fail from a given one on.
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "stt_cloud/stream_writer.h"

namespace quelby::meeting::testing {

class RecordingSocket final : public stt_cloud::StreamSocket {
public:
  struct Sent {
    enum class Kind { Text, Binary, Ping } kind;
    std::string data;
  };

  void text(std::string t) { push(core::WsMessage{core::WsMessageType::Text, std::move(t), 0, {}}); }
  void close_frame() { push(core::WsMessage{core::WsMessageType::Close, {}, 1000, {}}); }
  void error(core::ErrorKind kind, std::string message) { push(core::fail(kind, std::move(message))); }
  void push(core::Result<core::WsMessage> r) {
    std::lock_guard lock(mu_);
    script_.push_back(std::move(r));
  }
  // Send attempt n (0-based, pings included) fails when `fails(n)`.
  void fail_sends(std::function<bool(std::size_t)> fails) {
    std::lock_guard lock(mu_);
    fails_ = std::move(fails);
  }

  std::vector<Sent> sent() {
    std::lock_guard lock(mu_);
    return sent_;
  }
  std::vector<std::string> texts() {
    std::vector<std::string> out;
    for (const auto& s : sent()) {
      if (s.kind == Sent::Kind::Text) out.push_back(s.data);
    }
    return out;
  }
  std::size_t count(Sent::Kind kind) {
    std::size_t n = 0;
    for (const auto& s : sent()) n += s.kind == kind;
    return n;
  }
  std::size_t left() {
    std::lock_guard lock(mu_);
    return script_.size();
  }

  core::Status send_text(std::string_view text) override { return record(Sent::Kind::Text, text); }
  core::Status send_binary(std::string_view bytes) override { return record(Sent::Kind::Binary, bytes); }
  core::Status send_ping() override { return record(Sent::Kind::Ping, {}); }
  core::Status send_close() override { return core::ok(); }
  core::Result<core::WsMessage> receive(std::chrono::milliseconds) override {
    std::lock_guard lock(mu_);
    if (script_.empty()) return core::fail(core::ErrorKind::Timeout, "receive timed out");
    auto r = std::move(script_.front());
    script_.pop_front();
    return r;
  }

private:
  core::Status record(Sent::Kind kind, std::string_view data) {
    std::lock_guard lock(mu_);
    const std::size_t n = attempts_++;
    if (fails_ && fails_(n)) return core::fail(core::ErrorKind::Network, "WebSocket send failed: Broken pipe");
    sent_.push_back({kind, std::string(data)});
    return core::ok();
  }

  std::mutex mu_;
  std::deque<core::Result<core::WsMessage>> script_;
  std::vector<Sent> sent_;
  std::function<bool(std::size_t)> fails_;
  std::size_t attempts_ = 0;
};

}  // namespace quelby::meeting::testing
