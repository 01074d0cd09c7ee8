#pragma once
// Streaming chat completions: one request answered as server-sent events,
// each `data:` line carrying the next piece of text. Two transports: the
// cloud proxy's stream and a provider's OpenAI-compatible endpoint.
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/http.h"
#include "core/result.h"
#include "llm/chat.h"
#include "llm/llm_client.h"
#include "llm/sse_lines.h"

namespace quelby::llm {

// Called once per non-empty piece, in arrival order, on the calling thread.
using DeltaHandler = std::function<void(std::string_view piece)>;

// The four connection values of a feature.
struct LlmConnection {
  std::string provider;
  std::string api_key;  // the session token for cloud
  std::string model;
  std::string base_url;
};

struct StreamRequest {
  LlmConnection connection;
  std::string system_prompt;
  std::vector<Message> messages;
  std::uint32_t max_tokens = 256;
  float temperature = 0.3f;
  std::uint64_t timeout_secs = 30;
  std::optional<std::string> prediction;
  std::optional<std::string> feature;  // cloud transport only
  DeltaHandler on_delta;
  std::stop_token cancel;  // a stop ends the call with ErrorKind::Cancelled
};

struct StreamedText {
  std::string text;  // every piece, joined
  // False when the stream ended without "[DONE]" (cut, reset, unreadable):
  // the text may be partial and must not pass as a finished reply.
  bool complete = false;
};

core::Result<StreamedText> llm_stream_cloud_chat(const LlmClient& client, const StreamRequest& request);
core::Result<StreamedText> llm_stream_provider_chat(const LlmClient& client, const StreamRequest& request);

// The reading of one stream's body: pieces to the handler and the text.
class SseDeltaReader {
public:
  explicit SseDeltaReader(DeltaHandler on_delta);
  SseDeltaReader(const SseDeltaReader&) = delete;
  SseDeltaReader& operator=(const SseDeltaReader&) = delete;
  // Answers Stop once "[DONE]" arrived or the stream became unreadable.
  core::StreamAction feed(std::string_view chunk);
  // End of body.
  void finish();
  // The stream could not be read on (a transport error after the head).
  void read_failed(const core::Error& error);

  bool done() const { return done_; }
  bool failed() const { return failed_; }
  StreamedText take();

private:
  void stop_with(const core::Error& error);
  bool on_line(std::string_view line);

  DeltaHandler on_delta_;
  SseLineReader lines_;
  LineSink sink_;
  std::string text_;
  bool done_ = false;
  bool failed_ = false;
};

// The dictation's enhancement, streamed where the provider allows it; every
// other provider runs `blocking` once and hands its whole text over as one
// piece.
struct EnhancementStream {
  LlmConnection connection;
  std::string system_prompt;
  std::string text;
  std::uint32_t max_tokens = 256;
  std::optional<std::string> prediction;
  DeltaHandler on_delta;
  std::function<core::Result<std::string>()> blocking;
  std::stop_token cancel;
};
core::Result<StreamedText> llm_stream_enhancement(const LlmClient& client, const EnhancementStream& request);

// The meeting's partial-title buffer: emptied before a suggestion starts,
// each piece appended (and shown) as it arrives.
class MeetingTitleSink {
public:
  virtual ~MeetingTitleSink() = default;
  virtual void reset() = 0;
  virtual void append(std::string_view piece) = 0;
};

// A short title for a meeting from its transcript, streamed into `sink`.
core::Result<std::string> llm_stream_meeting_title(const LlmClient& client, MeetingTitleSink& sink,
                                                   std::string_view transcript, const LlmConnection& connection,
                                                   std::string_view language_code, std::stop_token cancel = {});

// The cleaning of a finished title reply: quotes, trailing . ! : and words
// past the eighth go.
std::string clean_meeting_title(std::string_view reply);

}  // namespace quelby::llm
