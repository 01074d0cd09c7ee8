#pragma once
// The cloud service's realtime relay (Voxtral), faked over FakeWsServer
// (wss:// with a test certificate). It wants the session secret as the
// "auth" query value (401 otherwise) on the path it was given (404
// otherwise), takes binary 16-bit PCM frames and the control texts
// {"type":"input_audio.flush"} and {"type":"input_audio.end"}, and answers
// the first end of input with the relay's messages: text deltas, then one
// transcription.done per scripted text left, the last carrying the usage
// (the audio duration). It answers the client's close frame. Every frame is
// logged.
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "fakes/ws_service.h"

namespace quelby::test {

struct VoxtralScript {
  std::string secret = "device-token-1";  // the "auth" query value must be this
  std::string path = "/api/stt/realtime/voxtral/ws/vx-1";
  std::vector<std::string> greeting;  // text frames sent right after the upgrade
  std::vector<std::string> texts;     // one done message each, in order
  // Each text goes out as its done message (without usage) once this many
  // more bytes of audio arrived; 0: every text waits for the end of input.
  std::size_t audio_bytes_per_text = 0;
  bool duration = true;               // the last done message carries usage.duration
  // How late the end of input is answered; false: it never is.
  std::chrono::milliseconds answer_delay{0};
  bool answer_end_of_input = true;
  bool upstream_closed = false;       // then the relay's closing notice
};

class FakeVoxtral : public ScriptedWsService<VoxtralScript> {
public:
  using Conversation = WsService::Conversation;

  explicit FakeVoxtral(VoxtralScript script = {});
  // In place of the scripted conversation, after the upgrade was accepted;
  // the script still decides which upgrades are accepted.
  FakeVoxtral(VoxtralScript gate, Conversation conversation);

  // The relay's host as a base URL would name it: 127.0.0.1:PORT.
  std::string host() const { return "127.0.0.1:" + std::to_string(service_.port()); }

private:
  std::optional<std::pair<int, std::string>> gate(const WsUpgrade& up) const;
  static void converse(WsPeer& peer, const WsService::Read& read, const VoxtralScript& script);
};

// One transcription.done message; `duration` < 0 leaves usage out.
std::string voxtral_done(const std::string& text, double duration = -1);

}  // namespace quelby::test
