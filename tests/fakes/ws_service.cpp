/*
 * Each connection gets a log entry once its upgrade request is read; the gate then refuses it or
 * lets the conversation run, and frames read through the supplied callback go into that entry.
 * Server threads write the log under mu_ and signal cv_, on which the tests wait. Entries are
 * never removed, so a connection finds its own by index, which stays valid when the vector
 * reallocates.
 */
#include "fakes/ws_service.h"

namespace quelby::test {

std::vector<std::string> WsSessionLog::texts() const {
  std::vector<std::string> out;
  for (const auto& f : received) {
    if (f.kind == WsFrame::Kind::Text) out.push_back(f.data);
  }
  return out;
}

std::string WsSessionLog::audio() const {
  std::string out;
  for (const auto& f : received) {
    if (f.kind == WsFrame::Kind::Binary) out += f.data;
  }
  return out;
}

bool is_text_frame(const WsFrame& f, std::string_view text) { return f.kind == WsFrame::Kind::Text && f.data == text; }

WsService::WsService(Gate gate, Conversation conversation)
    : gate_(std::move(gate)), conversation_(std::move(conversation)), server_([this](WsPeer& peer) { serve(peer); }) {}

std::vector<WsSessionLog> WsService::sessions() const {
  std::lock_guard lock(mu_);
  return sessions_;
}

// Refused connections count as ended too.
bool WsService::wait_ended(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] {
    std::size_t ended = 0;
    for (const auto& s : sessions_) ended += s.ended ? 1 : 0;
    return ended >= n;
  });
}

// Frames of earlier connections are not looked at. `pred` runs under mu_, so it must not call back
// into this service's log methods.
bool WsService::wait_received(const std::function<bool(const WsFrame&)>& pred,
                              std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] {
    if (sessions_.empty()) return false;
    for (const auto& f : sessions_.back().received) {
      if (pred(f)) return true;
    }
    return false;
  });
}

std::optional<WsFrame> WsService::read_logged(WsPeer& peer, std::size_t index) {
  // Blocks without the lock, so tests can inspect the log and other connections can add to it
  // meanwhile.
  auto frame = peer.read();
  if (frame) {
    std::lock_guard lock(mu_);
    auto& log = sessions_[index];
    if (frame->kind == WsFrame::Kind::Binary) log.audio_bytes += frame->data.size();
    log.received.push_back(*frame);
  }
  cv_.notify_all();
  return frame;
}

void WsService::serve(WsPeer& peer) {
  std::size_t index = 0;
  {
    std::lock_guard lock(mu_);
    index = sessions_.size();
    sessions_.push_back(WsSessionLog{peer.upgrade(), {}, 0, false});
  }
  if (auto refusal = gate_(peer.upgrade())) {
    peer.refuse(refusal->first, refusal->second);
  } else if (peer.accept()) {
    conversation_(peer, [this, &peer, index] { return read_logged(peer, index); });
  }
  {
    std::lock_guard lock(mu_);
    sessions_[index].ended = true;
  }
  cv_.notify_all();
}

}  // namespace quelby::test
