#pragma once
// Incremental server-sent-events parser (the text/event-stream format).
// Feed it byte chunks split anywhere; it hands over each event as soon as the
// blank line that ends it arrives.
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace quelby::core {

struct SseEvent {
  std::string event = "message";  // the `event:` field, "message" when absent
  std::string data;               // `data:` lines joined with "\n"
  std::string id;                 // the last `id:` seen on the stream so far
  std::optional<std::chrono::milliseconds> retry;  // the last valid `retry:` so far
};

struct SseParserOptions {
  // A line (with or without its terminator yet) longer than this fails the
  // stream, so a peer that never ends a line cannot grow memory without bound.
  std::size_t max_line_bytes = 1 << 20;
  // Limit on the joined data of one event.
  std::size_t max_event_bytes = 16 << 20;
};

// Answers false to stop parsing: the rest of the input is ignored.
using SseSink = std::function<bool(const SseEvent&)>;

class SseParser {
public:
  explicit SseParser(SseParserOptions options = {});

  // Parses `bytes`, calling `sink` for every completed event. A TooLarge error
  // when a line or an event exceeds its limit; the parser then stays failed
  // and answers the same error to every later call.
  Status feed(std::string_view bytes, const SseSink& sink);

  // End of stream. An event still pending (no blank line after it) is dropped
  // unless `flush_pending` is set, in which case an unterminated last line is
  // taken as a line and the pending event is dispatched.
  Status finish(const SseSink& sink, bool flush_pending = false);

  // True once a sink answered false.
  bool stopped() const { return stopped_; }

private:
  bool process_line(std::string_view line, const SseSink& sink);
  bool dispatch(const SseSink& sink);

  SseParserOptions options_;
  std::string line_;          // the unterminated tail of the input so far
  std::string data_;          // data lines, each followed by "\n"
  std::string event_type_;
  SseEvent event_;            // reused for every dispatch
  std::size_t bom_seen_ = 0;  // bytes of the leading BOM matched so far
  bool bom_done_ = false;
  bool after_cr_ = false;     // the last byte fed was CR: a leading LF is its pair
  bool stopped_ = false;
  std::optional<Error> failed_;
};

}  // namespace quelby::core
