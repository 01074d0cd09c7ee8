/*
 * Plays a realtime transcription relay from a script. gate() decides on the upgrade, then
 * converse() counts the audio bytes it receives, releases texts as enough audio arrives and sends
 * the rest at the first end of input. A conversation given by the test replaces converse() but not
 * gate().
 */
#include "fakes/fake_voxtral.h"

#include <nlohmann/json.hpp>

#include <thread>

#include "core/url.h"

namespace quelby::test {

std::string voxtral_done(const std::string& text, double duration) {
  nlohmann::json m = {{"type", "transcription.done"}, {"text", text}, {"language", "en"}};
  // Zero is a real duration and is written; only a negative one drops "usage".
  if (duration >= 0) m["usage"] = {{"duration", duration}, {"prompt_audio_seconds", duration}};
  return m.dump();
}

FakeVoxtral::FakeVoxtral(VoxtralScript script)
    : ScriptedWsService(std::move(script), [this](const WsUpgrade& up) { return gate(up); }, converse, {}) {}

FakeVoxtral::FakeVoxtral(VoxtralScript gate_script, Conversation conversation)
    : ScriptedWsService(std::move(gate_script), [this](const WsUpgrade& up) { return gate(up); }, converse,
                        std::move(conversation)) {}

// Nullopt accepts the upgrade. The path is checked before the secret, so a wrong path gives 404
// whatever the secret.
std::optional<std::pair<int, std::string>> FakeVoxtral::gate(const WsUpgrade& up) const {
  const auto s = script();
  if (up.path != s.path) return std::pair<int, std::string>(404, "not found");
  std::optional<std::string> auth;
  for (const auto& [key, value] : core::form_decode(up.query)) {
    if (key == "auth") auth = value;
  }
  if (!auth || *auth != s.secret) return std::pair<int, std::string>(401, R"({"error":"session_expired"})");
  return std::nullopt;
}

void FakeVoxtral::converse(WsPeer& peer, const WsService::Read& read, const VoxtralScript& script) {
  for (const auto& text : script.greeting) peer.send_text(text);
  std::size_t audio = 0;
  std::size_t next = 0;
  bool answered = false;
  auto send_text = [&](const std::string& text, double duration) {
    peer.send_text(nlohmann::json{{"type", "transcription.text.delta"}, {"text", text}}.dump());
    peer.send_text(voxtral_done(text, duration));
  };
  while (auto frame = read()) {
    if (frame->kind == WsFrame::Kind::Close) return;
    if (frame->kind == WsFrame::Kind::Binary) {
      audio += frame->data.size();
      // With 3200 bytes per text and three texts, the first goes out at 3200 bytes and the second
      // at 6400; one large frame may release both. The last text is always held back, so that its
      // done message can carry the duration at the end of input.
      while (script.audio_bytes_per_text > 0 && next + 1 < script.texts.size() &&
             audio >= (next + 1) * script.audio_bytes_per_text) {
        send_text(script.texts[next++], -1);
      }
      continue;
    }
    const auto msg = nlohmann::json::parse(frame->data, nullptr, false);
    const std::string type = msg.is_object() ? msg.value("type", "") : "";
    // Flushes, unknown texts and a repeated end of input are read without an answer.
    if (type != "input_audio.end" || answered || !script.answer_end_of_input) continue;
    answered = true;
    // The relay's latency, as the client sees it.
    if (script.answer_delay.count() > 0) std::this_thread::sleep_for(script.answer_delay);
    // Reached only with no scripted texts, since the loop above keeps the last one: an empty done
    // message then carries the duration. At 32000 bytes per second, 48000 bytes report 1.5.
    if (next == script.texts.size() && script.duration) peer.send_text(voxtral_done("", static_cast<double>(audio) / 32000.0));
    for (; next < script.texts.size(); ++next) {
      const bool last = next + 1 == script.texts.size();
      send_text(script.texts[next], last && script.duration ? static_cast<double>(audio) / 32000.0 : -1);
    }
    if (script.upstream_closed) {
      peer.send_text(R"({"type":"proxy.upstream_closed","code":1000,"reason":"done"})");
    }
  }
}

}  // namespace quelby::test
