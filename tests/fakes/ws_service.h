#pragma once
// The shared part of the streaming recogniser fakes: a FakeWsServer whose
// every connection is logged (the upgrade and each frame the client sent, in
// order), a gate that accepts or refuses the upgrade, and a conversation
// that runs once it is accepted. Tests wait on the logs.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fakes/ws_peer.h"

namespace quelby::test {

struct WsSessionLog {
  WsUpgrade upgrade;
  std::vector<WsFrame> received;  // in arrival order, the client's close frame included
  std::size_t audio_bytes = 0;
  bool ended = false;  // the connection is over

  // The text frames, in order.
  std::vector<std::string> texts() const;
  // The binary frames' bytes, concatenated.
  std::string audio() const;
};

class WsService {
public:
  using Read = std::function<std::optional<WsFrame>()>;
  // None accepts the upgrade; a status (and body) refuses it.
  using Gate = std::function<std::optional<std::pair<int, std::string>>(const WsUpgrade&)>;
  // Runs after the upgrade was accepted; frames read through `read` are logged.
  using Conversation = std::function<void(WsPeer& peer, const Read& read)>;

  WsService(Gate gate, Conversation conversation);
  WsService(const WsService&) = delete;
  WsService& operator=(const WsService&) = delete;

  std::string url(std::string_view path) const { return server_.url(path); }
  std::uint16_t port() const { return server_.port(); }
  const std::string& ca_pem() const { return server_.ca_pem(); }

  std::vector<WsSessionLog> sessions() const;
  // Waits until `n` sessions are over; false at the deadline.
  bool wait_ended(std::size_t n, std::chrono::milliseconds timeout) const;
  // Waits until the newest session received a frame `pred` accepts.
  bool wait_received(const std::function<bool(const WsFrame&)>& pred, std::chrono::milliseconds timeout) const;

  void stop() { server_.stop(); }

private:
  void serve(WsPeer& peer);
  std::optional<WsFrame> read_logged(WsPeer& peer, std::size_t index);

  Gate gate_;
  Conversation conversation_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<WsSessionLog> sessions_;
  FakeWsServer server_;  // last: its threads use the members above
};

bool is_text_frame(const WsFrame& f, std::string_view text);

// A WsService whose conversations follow a script the test may change;
// each connection takes the script as it stands when it is accepted.
template <class Script>
class ScriptedWsService {
public:
  ScriptedWsService(const ScriptedWsService&) = delete;
  ScriptedWsService& operator=(const ScriptedWsService&) = delete;

  const std::string& ca_pem() const { return service_.ca_pem(); }
  void set_script(Script script) {
    std::lock_guard lock(mu_);
    script_ = std::move(script);
  }
  Script script() const {
    std::lock_guard lock(mu_);
    return script_;
  }

  std::vector<WsSessionLog> sessions() const { return service_.sessions(); }
  // Waits until `n` sessions are over; false at the deadline.
  bool wait_ended(std::size_t n, std::chrono::milliseconds timeout) const { return service_.wait_ended(n, timeout); }
  // Waits until the newest session received a frame `pred` accepts.
  bool wait_received(const std::function<bool(const WsFrame&)>& pred, std::chrono::milliseconds timeout) const {
    return service_.wait_received(pred, timeout);
  }
  void stop() { service_.stop(); }

protected:
  // `conversation` none: the scripted one, `converse(peer, read, script)`.
  using Converse = void (*)(WsPeer&, const WsService::Read&, const Script&);
  ScriptedWsService(Script script, WsService::Gate gate, Converse converse, WsService::Conversation conversation)
      : script_(std::move(script)),
        service_(std::move(gate), conversation ? std::move(conversation)
                                               : WsService::Conversation(
                                                     [this, converse](WsPeer& peer, const WsService::Read& read) {
                                                       converse(peer, read, this->script());
                                                     })) {}

  mutable std::mutex mu_;
  Script script_;
  WsService service_;  // last: its threads use the members above
};

}  // namespace quelby::test
