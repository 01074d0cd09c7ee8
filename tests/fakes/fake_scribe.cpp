/*
 * Plays the server side of a live transcription socket from a script. An upgrade first passes
 * gate(), then converse() runs the exchange frame by frame, unless the test supplied its own
 * conversation. The free functions build the committed message that converse() sends, and read the
 * audio and commits back out of logged client texts.
 */
#include "fakes/fake_scribe.h"

#include <nlohmann/json.hpp>

#include "core/base64.h"
#include "core/url.h"

namespace quelby::test {

std::string scribe_committed(const std::string& text, double start, double end) {
  return nlohmann::json{{"message_type", "committed_transcript_with_timestamps"},
                        {"text", text},
                        {"language_code", "en"},
                        {"words", nlohmann::json::array({{{"text", text}, {"start", start}, {"end", end},
                                                          {"type", "word"}, {"logprob", -0.1}}})}}
      .dump();
}

std::string scribe_audio(const std::vector<std::string>& texts) {
  std::string out;
  for (const auto& t : texts) {
    // With exceptions off, bad JSON parses to a discarded value that is not an object, so stray
    // texts are skipped here instead of failing the test.
    const auto m = nlohmann::json::parse(t, nullptr, false);
    if (!m.is_object() || !m.contains("audio_base_64") || !m["audio_base_64"].is_string()) continue;
    if (auto bytes = core::base64_decode(m["audio_base_64"].get<std::string>())) out += *bytes;
  }
  return out;
}

std::size_t scribe_commits(const std::vector<std::string>& texts) {
  std::size_t n = 0;
  for (const auto& t : texts) {
    const auto m = nlohmann::json::parse(t, nullptr, false);
    if (m.is_object() && m.value("commit", false)) ++n;
  }
  return n;
}

FakeScribe::FakeScribe(ScribeScript script)
    : ScriptedWsService(std::move(script), [this](const WsUpgrade& up) { return gate(up); }, converse, {}) {}

FakeScribe::FakeScribe(ScribeScript gate_script, Conversation conversation)
    : ScriptedWsService(std::move(gate_script), [this](const WsUpgrade& up) { return gate(up); }, converse,
                        std::move(conversation)) {}

// Answers nullopt to accept the upgrade, or the status and body to refuse it with. The path is
// checked first, so a wrong path with a wrong token gets 404, not 401.
std::optional<std::pair<int, std::string>> FakeScribe::gate(const WsUpgrade& up) const {
  const auto s = script();
  if (up.path != s.path) return std::pair<int, std::string>(404, "not found");
  std::optional<std::string> auth;
  for (const auto& [key, value] : core::form_decode(up.query)) {
    // A repeated "auth" overwrites the earlier one, so the last value counts.
    if (key == "auth") auth = value;
  }
  if (!auth || *auth != s.token) return std::pair<int, std::string>(401, R"({"error":"session_expired"})");
  return std::nullopt;
}

void FakeScribe::converse(WsPeer& peer, const WsService::Read& read, const ScribeScript& script) {
  for (const auto& text : script.greeting) peer.send_text(text);
  bool partials_sent = false;
  std::size_t next_commit = 0;
  while (auto frame = read()) {
    if (frame->kind == WsFrame::Kind::Close) return;
    if (frame->kind != WsFrame::Kind::Text) continue;
    const auto msg = nlohmann::json::parse(frame->data, nullptr, false);
    if (!msg.is_object() || msg.value("message_type", "") != "input_audio_chunk") continue;
    // Partials are triggered by the first chunk without "commit"; a commit that comes first gets
    // its transcript and leaves them still to be sent.
    if (!msg.value("commit", false)) {
      if (!partials_sent) {
        partials_sent = true;
        for (const auto& p : script.partials) {
          peer.send_text(nlohmann::json{{"message_type", "partial_transcript"}, {"text", p}}.dump());
        }
      }
      continue;
    }
    // Commits beyond the script get no answer but the socket stays open: with two scripted texts,
    // a third commit is read and ignored.
    if (next_commit >= script.commits.size()) continue;
    const auto& text = script.commits[next_commit++];
    peer.send_text(scribe_committed(text, script.word_start, script.word_end));
    peer.send_text(nlohmann::json{{"message_type", "committed_transcript"}, {"text", text}}.dump());
  }
}

}  // namespace quelby::test
