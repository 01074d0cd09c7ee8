/*
 * Rebuilds lines from chunks cut at arbitrary places. An unfinished line waits in pending_ until
 * its line feed or the end of the body, and deliver checks each line before the sink sees it.
 * Failure is permanent, while a stop asked for by the sink is a normal end.
 */
#include "llm/sse_lines.h"

#include "core/text.h"

namespace quelby::llm {

core::Status SseLineReader::deliver(std::string_view line, const LineSink& sink) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  // Checked per line, not per chunk, because a chunk may end inside a multi-byte character.
  if (!core::text::is_valid_utf8(line)) {
    failed_ = core::Error(core::ErrorKind::Parse, "stream did not contain valid UTF-8");
    return core::fail(*failed_);
  }
  if (!sink(line)) stopped_ = true;
  return core::ok();
}

core::Status SseLineReader::feed(std::string_view bytes, const LineSink& sink) {
  if (failed_) return core::fail(*failed_);
  while (!bytes.empty() && !stopped_) {
    const auto nl = bytes.find('\n');
    if (nl == std::string_view::npos) {
      // Tested before appending, so pending_ never grows past the limit.
      if (pending_.size() + bytes.size() > max_line_) {
        failed_ = core::Error(core::ErrorKind::TooLarge, "stream line too long");
        return core::fail(*failed_);
      }
      pending_.append(bytes);
      return core::ok();
    }
    core::Status s;
    // A line that lies whole in this chunk is passed on without a copy.
    if (pending_.empty()) {
      if (nl > max_line_) {
        failed_ = core::Error(core::ErrorKind::TooLarge, "stream line too long");
        return core::fail(*failed_);
      }
      s = deliver(bytes.substr(0, nl), sink);
    } else {
      if (pending_.size() + nl > max_line_) {
        failed_ = core::Error(core::ErrorKind::TooLarge, "stream line too long");
        return core::fail(*failed_);
      }
      pending_.append(bytes.substr(0, nl));
      std::string line = std::move(pending_);
      pending_.clear();
      s = deliver(line, sink);
    }
    if (!s) return s;
    bytes.remove_prefix(nl + 1);
  }
  return core::ok();
}

core::Status SseLineReader::finish(const LineSink& sink) {
  if (failed_) return core::fail(*failed_);
  if (stopped_ || pending_.empty()) return core::ok();
  std::string line = std::move(pending_);
  pending_.clear();
  return deliver(line, sink);
}

std::optional<std::string_view> sse_data_payload(std::string_view line) {
  // A bare "data:" yields an empty payload, not nullopt.
  if (line.size() <= 4 || !line.starts_with("data:")) return std::nullopt;
  return core::text::trim(line.substr(5));
}

}  // namespace quelby::llm
