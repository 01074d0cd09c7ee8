#pragma once
// The cloud service's multichannel batch transcription, added to a
// FakeCloud: POST /api/stt/meeting/scribe-multichannel through route(), so
// the bearer token is checked first. It checks the form (part "audio" with
// a file name and "audio/wav" holding a 16 kHz stereo 16-bit WAV, then an
// optional non-empty "language"; 400 otherwise), records each accepted call
// and answers the next queued reply, else the standing one
// ({"result":{"transcripts":[]}} until set).
//
// The reply builders write words the way the service does: a token per
// word, "spacing" tokens between words, and "audio_event" tokens for sounds.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fakes/fake_cloud.h"

namespace quelby::test {

struct ScribeBatchCall {
  std::string account;
  std::string token;
  std::vector<MultipartField> parts;
  // The uploaded file's channels as 16-bit samples.
  std::vector<std::int16_t> left;
  std::vector<std::int16_t> right;
  std::optional<std::string> part(const std::string& name) const;
};

struct ScribeTestWord {
  std::string text;
  std::optional<double> start;  // seconds
  std::optional<double> end;
  std::string type = "word";
};

// The words of `sentence` spread evenly over [start_s, end_s], a spacing
// token (with times) between each two.
std::vector<ScribeTestWord> scribe_spoken(const std::string& sentence, double start_s, double end_s);

// {"result":{"transcripts":[{"channel_index":c,"words":[...]}, ...]}}.
std::string scribe_batch_reply(const std::vector<std::pair<int, std::vector<ScribeTestWord>>>& channels);

class FakeScribeBatch {
public:
  explicit FakeScribeBatch(FakeCloud& cloud);

  void set_reply(FakeResponse answer);
  // `delay`: the answer waits that long after the call is recorded.
  void queue_reply(FakeResponse answer, std::chrono::milliseconds delay = {});
  std::vector<ScribeBatchCall> calls() const;

private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace quelby::test
