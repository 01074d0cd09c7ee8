/*
 * Cuts a stream that arrives in arbitrary chunks into lines and builds events from them. feed
 * drops a leading byte order mark, finds each line end and hands the line to process_line, which
 * collects fields; an empty line goes to dispatch, which calls the sink. A line cut off by the end
 * of a chunk waits in line_ for the next feed. A size failure is kept in failed_ and a sink's
 * refusal in stopped_, so later calls see both. finish closes the stream and discards whatever is
 * still pending after an optional flush.
 */
#include "core/sse.h"

#include <cstdint>
#include <cstring>
#include <limits>

namespace quelby::core {
namespace {

constexpr char kBom[] = "\xEF\xBB\xBF";
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

bool is_cont(unsigned char c) { return (c & 0xC0) == 0x80; }

// Length of the well-formed UTF-8 sequence at p, or 0 with `bad` set to the
// length of the maximal ill-formed prefix (at least 1), which becomes one U+FFFD.
std::size_t utf8_sequence(const unsigned char* p, std::size_t avail, std::size_t& bad) {
  const unsigned char c = p[0];
  std::size_t need = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    // These bounds narrow only the second byte: after E0 a value below A0 would be an overlong
    // form, after ED one above 9F a surrogate. F0 and F4 are limited likewise, against overlong
    // forms and values past U+10FFFF.
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    bad = 1;
    return 0;
  }
  std::size_t i = 1;
  for (; i <= need; ++i) {
    // A sequence cut off by the end of the input is ill-formed too: E2 82 alone stops at i = 2, so
    // both bytes become one replacement.
    if (i >= avail) break;
    const unsigned char b = p[i];
    if (i == 1 ? (b < lo || b > hi) : !is_cont(b)) break;
  }
  if (i == need + 1) return i;
  bad = i;
  return 0;
}

bool is_ascii(std::string_view s) {
  std::size_t i = 0;
  const std::size_t n = s.size();
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    if (w & 0x8080808080808080ull) return false;
  }
  for (; i < n; ++i) {
    if (static_cast<unsigned char>(s[i]) & 0x80) return false;
  }
  return true;
}

// Appends `in` decoded as UTF-8, invalid sequences replaced by U+FFFD.
void append_utf8(std::string& out, std::string_view in) {
  if (is_ascii(in)) {
    out.append(in);
    return;
  }
  const auto* p = reinterpret_cast<const unsigned char*>(in.data());
  const std::size_t n = in.size();
  // Bytes from run up to i are well-formed but not yet copied; they go out in one append when a
  // bad sequence or the end is reached.
  std::size_t i = 0, run = 0;
  while (i < n) {
    std::size_t bad = 0;
    const std::size_t len = utf8_sequence(p + i, n - i, bad);
    if (len) {
      i += len;
      continue;
    }
    out.append(in.substr(run, i - run));
    out.append(kReplacement);
    i += bad;
    run = i;
  }
  out.append(in.substr(run));
}

void assign_utf8(std::string& out, std::string_view in) {
  out.clear();
  append_utf8(out, in);
}

}  // namespace

SseParser::SseParser(SseParserOptions options) : options_(options) {}

Status SseParser::feed(std::string_view in, const SseSink& sink) {
  if (failed_) return fail(*failed_);
  if (stopped_) return ok();

  if (!bom_done_) {
    // The mark may be split between chunks, so matched bytes are only counted in bom_seen_. If EF
    // BB is followed by another byte, the two held bytes are put back as the start of the first
    // line.
    while (!in.empty() && bom_seen_ < 3 && in[0] == kBom[bom_seen_]) {
      ++bom_seen_;
      in.remove_prefix(1);
    }
    if (bom_seen_ < 3 && in.empty()) return ok();  // still could be a BOM
    if (bom_seen_ < 3) line_.append(kBom, bom_seen_);  // it was not: ordinary bytes
    bom_done_ = true;
  }
  if (in.empty()) return ok();

  // The CR already ended its line in an earlier call, so an LF here must not count as a second,
  // empty line, which would dispatch the event early. An empty chunk returns above and leaves the
  // flag set.
  if (after_cr_) {
    after_cr_ = false;
    if (in[0] == '\n') in.remove_prefix(1);
  }

  const char* base = in.data();
  const std::size_t n = in.size();
  std::size_t pos = 0;
  // Next LF / CR at or after pos, found lazily so a stream of one kind of
  // line end is never rescanned for the other.
  std::size_t next_lf = 0, next_cr = 0;
  bool lf_valid = false, cr_valid = false;
  auto find = [&](char c, std::size_t from) {
    const void* hit = std::memchr(base + from, c, n - from);
    return hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - base) : n;
  };

  while (pos < n) {
    if (!lf_valid || next_lf < pos) {
      next_lf = find('\n', pos);
      lf_valid = true;
    }
    if (!cr_valid || next_cr < pos) {
      next_cr = find('\r', pos);
      cr_valid = true;
    }
    const std::size_t eol = next_lf < next_cr ? next_lf : next_cr;
    if (eol == n) {
      // The limit is checked before the tail is stored, so line_ never grows past max_line_bytes
      // here.
      if (line_.size() + (n - pos) > options_.max_line_bytes) {
        failed_ = Error(ErrorKind::TooLarge, "event-stream line too long");
        return fail(*failed_);
      }
      line_.append(base + pos, n - pos);
      break;
    }
    std::string_view line(base + pos, eol - pos);
    // Without a held tail the line is parsed straight from the caller's buffer. Otherwise the view
    // points into line_, which must therefore stay untouched until process_line returns.
    if (!line_.empty()) {
      line_.append(line);
      line = line_;
    }
    if (line.size() > options_.max_line_bytes) {
      failed_ = Error(ErrorKind::TooLarge, "event-stream line too long");
      return fail(*failed_);
    }
    pos = eol + 1;
    if (base[eol] == '\r') {
      if (pos < n) {
        if (base[pos] == '\n') ++pos;
      } else {
        after_cr_ = true;
      }
    }
    const bool go_on = process_line(line, sink);
    line_.clear();
    if (failed_) return fail(*failed_);
    if (!go_on) {
      stopped_ = true;
      return ok();
    }
  }
  return ok();
}

// The id and retry values in event_ survive this call, as do the failed and stopped states. A
// partly matched byte order mark counts as ordinary bytes of the last line.
Status SseParser::finish(const SseSink& sink, bool flush_pending) {
  if (failed_) return fail(*failed_);
  if (!bom_done_) {
    line_.append(kBom, bom_seen_);
    bom_done_ = true;
  }
  if (flush_pending && !stopped_) {
    bool go_on = true;
    if (!line_.empty()) go_on = process_line(line_, sink);
    if (failed_) return fail(*failed_);
    if (go_on) go_on = dispatch(sink);
    if (!go_on) stopped_ = true;
  }
  line_.clear();
  data_.clear();
  event_type_.clear();
  after_cr_ = false;
  return ok();
}

bool SseParser::process_line(std::string_view line, const SseSink& sink) {
  if (line.empty()) return dispatch(sink);
  if (line[0] == ':') return true;  // comment

  std::string_view name = line, value;
  if (const auto colon = line.find(':'); colon != std::string_view::npos) {
    name = line.substr(0, colon);
    value = line.substr(colon + 1);
    if (!value.empty() && value[0] == ' ') value.remove_prefix(1);
  }

  if (name == "data") {
    // The extra 1 is the newline appended below, so the limit applies to the data with its line
    // ends.
    if (data_.size() + value.size() + 1 > options_.max_event_bytes) {
      failed_ = Error(ErrorKind::TooLarge, "event-stream event too large");
      return false;
    }
    append_utf8(data_, value);
    data_.push_back('\n');
  } else if (name == "event") {
    assign_utf8(event_type_, value);
  } else if (name == "id") {
    // An id holding a NUL is ignored and the previous id stays in force.
    if (value.find('\0') == std::string_view::npos) assign_utf8(event_.id, value);
  } else if (name == "retry") {
    if (value.empty()) return true;
    std::uint64_t ms = 0;
    for (char c : value) {
      if (c < '0' || c > '9') return true;  // not all digits: ignored
      // Checked before multiplying, so ms stays near a quarter of the unsigned range at most and
      // fits a signed 64-bit count.
      if (ms > (std::numeric_limits<std::uint64_t>::max() / 4) / 10) return true;  // absurd
      ms = ms * 10 + static_cast<std::uint64_t>(c - '0');
    }
    event_.retry = std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(ms));
  }
  return true;  // other field names are ignored
}

bool SseParser::dispatch(const SseSink& sink) {
  // An event without a data line is dropped together with its type. A bare "data:" line still
  // leaves "\n" in data_, so it does dispatch, with empty data.
  if (data_.empty()) {
    event_type_.clear();
    return true;
  }
  data_.pop_back();  // the "\n" after the last data line
  // Swapping hands over the text without a copy and keeps both buffers' capacity. It also leaves
  // the previous event's text in data_, which is why data_ and event_type_ are cleared after the
  // sink returns.
  event_.data.swap(data_);
  if (event_type_.empty()) {
    event_.event.assign("message");
  } else {
    event_.event.swap(event_type_);
  }
  // The sink gets a reference to the reused event_, so it must copy what it wants to keep. An
  // empty sink counts as one that wants to go on.
  const bool go_on = sink ? sink(event_) : true;
  data_.clear();
  event_type_.clear();
  return go_on;
}

}  // namespace quelby::core
