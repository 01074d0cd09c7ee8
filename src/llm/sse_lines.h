#pragma once
// The line-based reading of a language-model event stream: bytes split
// anywhere go in, whole lines come out; each `data:` line is one event.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace quelby::llm {

// Answers false to stop reading.
using LineSink = std::function<bool(std::string_view line)>;

class SseLineReader {
public:
  static constexpr std::size_t kDefaultMaxLine = std::size_t{1} << 20;
  explicit SseLineReader(std::size_t max_line_bytes = kDefaultMaxLine) : max_line_(max_line_bytes) {}

  // Hands over every line completed by `bytes` (without its line feed and a
  // carriage return before it). A line that is not valid UTF-8, or longer
  // than the limit, is a Parse error; the reader then stays failed.
  core::Status feed(std::string_view bytes, const LineSink& sink);
  // End of body: an unterminated last line still counts.
  core::Status finish(const LineSink& sink);
  bool stopped() const { return stopped_; }

private:
  core::Status deliver(std::string_view line, const LineSink& sink);

  std::size_t max_line_;
  std::string pending_;
  bool stopped_ = false;
  std::optional<core::Error> failed_;
};

// The trimmed payload of an event line: longer than 4 bytes and starting with
// exactly "data:". Nothing for every other line.
std::optional<std::string_view> sse_data_payload(std::string_view line);

}  // namespace quelby::llm
