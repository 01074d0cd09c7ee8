#pragma once
// The cloud service's live meeting socket speaking the Scribe protocol,
// faked over FakeWsServer (wss:// with a test certificate). It wants the
// session token as the "auth" query value (401 otherwise) on the path it
// was given (404 otherwise) and takes the client's JSON audio messages
// ({"audio_base_64", "commit", "message_type", "sample_rate", once
// "previous_text"}), decoding their PCM. After the first audio message it
// sends the scripted partials; every commit message is answered with the
// next scripted text as "committed_transcript_with_timestamps" (word times
// from the script) followed by the plain "committed_transcript" duplicate.
// Every frame is logged.
#include <optional>
#include <string>
#include <vector>

#include "fakes/ws_service.h"

namespace quelby::test {

struct ScribeScript {
  std::string token = "live-token-1";  // the "auth" query value must be this
  std::string path = "/api/stt/realtime/ws/rt-1";
  std::vector<std::string> greeting = {R"({"message_type":"session_started"})"};
  std::vector<std::string> partials;  // sent once, after the first audio message
  std::vector<std::string> commits;   // one committed transcript per commit message
  double word_start = 0.25;           // seconds; each commit's words span these
  double word_end = 1.5;
};

class FakeScribe : public ScriptedWsService<ScribeScript> {
public:
  using Conversation = WsService::Conversation;

  explicit FakeScribe(ScribeScript script = {});
  // In place of the scripted conversation, after the upgrade was accepted.
  FakeScribe(ScribeScript gate, Conversation conversation);

  std::string host() const { return "localhost:" + std::to_string(service_.port()); }
  std::uint16_t port() const { return service_.port(); }

private:
  std::optional<std::pair<int, std::string>> gate(const WsUpgrade& up) const;
  static void converse(WsPeer& peer, const WsService::Read& read, const ScribeScript& script);
};

// The decoded PCM of every audio message in `texts`, in order.
std::string scribe_audio(const std::vector<std::string>& texts);
// The messages in `texts` whose "commit" is true.
std::size_t scribe_commits(const std::vector<std::string>& texts);
// One committed transcript with a single word spanning [start, end] seconds.
std::string scribe_committed(const std::string& text, double start, double end);

}  // namespace quelby::test
