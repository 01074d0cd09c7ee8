/*
 * Adds a transcription route to a FakeCloud that validates the uploaded form and its WAV file,
 * logs the call and picks a scripted answer. The route and the FakeScribeBatch share one State
 * behind a mutex, since requests and the test touch it from different threads. A refused form
 * returns before State is reached, so it is not logged and uses up no queued reply. The builders
 * turn sentences into timed words and those into a reply body for set_reply() or queue_reply().
 */
#include "fakes/fake_scribe_batch.h"

#include <mutex>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

namespace quelby::test {

namespace {

// Reads from the highest byte down: 80 3E 00 00 becomes 0x3E, then 0x3E80, which is 16000. The
// cast to unsigned char keeps bytes above 0x7F from being sign-extended. The caller must make sure
// four bytes exist at `at`.
std::uint32_t scribe_le32(const std::string& b, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + static_cast<std::size_t>(i)]);
  return v;
}

std::uint16_t scribe_le16(const std::string& b, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) | (static_cast<unsigned char>(b[at + 1]) << 8));
}

// The canonical 44-byte header of a 16 kHz stereo 16-bit file; the frames
// split into their channels.
bool read_stereo_wav(const std::string& b, std::vector<std::int16_t>& left, std::vector<std::int16_t>& right) {
  // The size test comes first because every fixed offset read below lies within these 44 bytes.
  if (b.size() < 44 || b.compare(0, 4, "RIFF") != 0 || b.compare(8, 8, "WAVEfmt ") != 0) return false;
  // Both length fields must agree with the real size: one second of audio is 64000 bytes, so the
  // file has 64044, the RIFF field 64036 and the data field 64000.
  if (b.compare(36, 4, "data") != 0 || scribe_le32(b, 4) != b.size() - 8 || scribe_le32(b, 40) != b.size() - 44) return false;
  // In order: PCM format, two channels, sample rate, bytes per second (16000 * 4), bytes per frame
  // (2 channels * 2 bytes) and bits per sample.
  if (scribe_le16(b, 20) != 1 || scribe_le16(b, 22) != 2 || scribe_le32(b, 24) != 16000 ||
      scribe_le32(b, 28) != 64000 || scribe_le16(b, 32) != 4 || scribe_le16(b, 34) != 16) {
    return false;
  }
  // Whole frames only, so the loop never reads past the end. A file with a header and no frames is
  // accepted and leaves both channels empty.
  if ((b.size() - 44) % 4 != 0) return false;
  for (std::size_t at = 44; at < b.size(); at += 4) {
    left.push_back(static_cast<std::int16_t>(scribe_le16(b, at)));
    right.push_back(static_cast<std::int16_t>(scribe_le16(b, at + 2)));
  }
  return true;
}

FakeResponse scribe_bad_request(const std::string& why) {
  return FakeResponse::json(nlohmann::json{{"error", "bad_request"}, {"message", why}}.dump(), 400);
}

}  // namespace

// The first part of that name wins; nullopt means no such part, while a part without data gives an
// empty string.
std::optional<std::string> ScribeBatchCall::part(const std::string& name) const {
  for (const auto& p : parts) {
    if (p.name == name) return p.data;
  }
  return std::nullopt;
}

// For "a b" over 0 to 2 seconds a slot is 1 second: "a" spans 0 to 0.75, the spacing 0.75 to 1 and
// "b" 1 to 1.75. The last word therefore ends a quarter slot before end_s.
std::vector<ScribeTestWord> scribe_spoken(const std::string& sentence, double start_s, double end_s) {
  std::vector<std::string> words;
  std::istringstream in(sentence);
  for (std::string w; in >> w;) words.push_back(w);
  std::vector<ScribeTestWord> out;
  // Returns before the division below, which would otherwise be by zero.
  if (words.empty()) return out;
  // Each word three quarters of its slot, the spacing the rest.
  const double slot = (end_s - start_s) / double(words.size());
  for (std::size_t i = 0; i < words.size(); ++i) {
    const double from = start_s + slot * double(i);
    if (i > 0) out.push_back({" ", from - slot * 0.25, from, "spacing"});
    out.push_back({words[i], from, from + slot * 0.75, "word"});
  }
  return out;
}

std::string scribe_batch_reply(const std::vector<std::pair<int, std::vector<ScribeTestWord>>>& channels) {
  nlohmann::ordered_json transcripts = nlohmann::ordered_json::array();
  for (const auto& [index, words] : channels) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& w : words) {
      nlohmann::ordered_json j = {{"text", w.text}};
      // A missing time is written as null, so the key is present in every token.
      j["start"] = w.start ? nlohmann::ordered_json(*w.start) : nlohmann::ordered_json(nullptr);
      j["end"] = w.end ? nlohmann::ordered_json(*w.end) : nlohmann::ordered_json(nullptr);
      j["type"] = w.type;
      list.push_back(std::move(j));
    }
    transcripts.push_back({{"channel_index", index}, {"words", std::move(list)}});
  }
  return nlohmann::ordered_json{{"result", {{"transcripts", std::move(transcripts)}}}}.dump();
}

struct FakeScribeBatch::State {
  mutable std::mutex mu;
  FakeResponse standing = FakeResponse::json(R"({"result":{"transcripts":[]}})");
  std::vector<std::pair<FakeResponse, std::chrono::milliseconds>> queued;
  std::vector<ScribeBatchCall> calls;
};

FakeScribeBatch::FakeScribeBatch(FakeCloud& cloud) : state_(std::make_shared<State>()) {
  // The handler holds its own shared_ptr, so State lives as long as the route even if the
  // FakeScribeBatch is destroyed first.
  cloud.route("POST", "/api/stt/meeting/scribe-multichannel", [state = state_](const CloudRequest& r) {
    if (r.gzipped) return scribe_bad_request("the form is sent uncompressed");
    auto parts = parse_multipart(r.raw.header("Content-Type"), r.body);
    if (!parts || parts->empty()) return scribe_bad_request("expected a multipart/form-data body");
    const MultipartField& audio = parts->front();
    if (audio.name != "audio" || !audio.filename || audio.filename->empty() || audio.content_type != "audio/wav") {
      return scribe_bad_request("the first part must be the named audio file");
    }
    if (parts->size() > 2 || (parts->size() == 2 && ((*parts)[1].name != "language" || (*parts)[1].data.empty()))) {
      return scribe_bad_request("only a non-empty language may follow the audio");
    }
    ScribeBatchCall call{r.account, r.token, *parts, {}, {}};
    if (!read_stereo_wav(audio.data, call.left, call.right)) {
      return scribe_bad_request("audio is not a 16 kHz stereo 16-bit WAV");
    }
    // Logging the call and taking its reply happen under one lock, so concurrent calls get queued
    // replies in the order they appear in calls().
    std::unique_lock lock(state->mu);
    state->calls.push_back(std::move(call));
    if (state->queued.empty()) return state->standing;
    auto [next, delay] = std::move(state->queued.front());
    state->queued.erase(state->queued.begin());
    if (delay.count() > 0) {
      // Sleeps without the lock, so calls() already shows this call while its answer is pending
      // and other requests are not held up.
      lock.unlock();
      std::this_thread::sleep_for(delay);
    }
    return next;
  });
}

void FakeScribeBatch::set_reply(FakeResponse answer) {
  std::lock_guard lock(state_->mu);
  state_->standing = std::move(answer);
}

void FakeScribeBatch::queue_reply(FakeResponse answer, std::chrono::milliseconds delay) {
  std::lock_guard lock(state_->mu);
  state_->queued.emplace_back(std::move(answer), delay);
}

std::vector<ScribeBatchCall> FakeScribeBatch::calls() const {
  std::lock_guard lock(state_->mu);
  return state_->calls;
}

}  // namespace quelby::test
