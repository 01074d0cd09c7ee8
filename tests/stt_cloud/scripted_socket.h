/*
 * Hands queued results to a reader one at a time, in the order they were pushed, so a test can
 * line up texts, closes and errors ahead of a read. One mutex guards the queue, as the test and
 * the reader may run on different threads. Sends succeed and are discarded.
 */
#pragma once
// A streaming socket whose reads come from a script, for the readers'
// tests; an empty script reads as the receive time-out.
#include <chrono>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>

#include "stt_cloud/stream_writer.h"

namespace quelby::stt_cloud::testing {

class ScriptedSocket final : public StreamSocket {
public:
  void text(std::string t) { push(core::WsMessage{core::WsMessageType::Text, std::move(t), 0, {}}); }
  void close_frame() { push(core::WsMessage{core::WsMessageType::Close, {}, 1000, {}}); }
  void error(core::ErrorKind kind, std::string message) { push(core::fail(kind, std::move(message))); }
  void push(core::Result<core::WsMessage> r) {
    std::lock_guard lock(mu_);
    script_.push_back(std::move(r));
  }
  // Zero means the last result was taken, not that the reader has finished handling it.
  std::size_t left() {
    std::lock_guard lock(mu_);
    return script_.size();
  }
  core::Status send_text(std::string_view) override { return core::ok(); }
  core::Status send_binary(std::string_view) override { return core::ok(); }
  core::Status send_close() override { return core::ok(); }
  core::Result<core::WsMessage> receive(std::chrono::milliseconds) override {
    std::lock_guard lock(mu_);
    // Returns at once whatever wait was asked for, so a reader looping on time-outs spins.
    if (script_.empty()) return core::fail(core::ErrorKind::Timeout, "receive timed out");
    auto r = std::move(script_.front());
    script_.pop_front();
    return r;
  }

private:
  std::mutex mu_;
  std::deque<core::Result<core::WsMessage>> script_;
};

}  // namespace quelby::stt_cloud::testing
