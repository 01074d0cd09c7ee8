/*
 * Turns a reply body into a typed record in two passes: the strict JSON parse, then the record's
 * field table. Each reader builds its repeated-key rules once, as a list of places in the reply
 * with the keys that count there. The parse gets them as a callback that is handed a place and a
 * key, and a fault in either pass comes back as the reader's error.
 */
#include "meeting/post/cloud_replies.h"

#include <algorithm>

#include "core/json_strict.h"

namespace quelby::meeting {

namespace {

// Where in a reply an object sits: its pointer's tokens, with every array
// index read as "#".
std::vector<std::string_view> pointer_shape(std::string_view pointer) {
  // "/segments/12" gives {"segments", "#"}, and the empty pointer of the top-level object gives an
  // empty list. The tokens are views into the pointer, so they are good only while it lives.
  std::vector<std::string_view> out;
  std::size_t at = 0;
  while (at < pointer.size()) {
    const std::size_t from = at + 1;  // past the '/'
    const std::size_t to = std::min(pointer.find('/', from), pointer.size());
    std::string_view token = pointer.substr(from, to - from);
    const bool index = !token.empty() && std::all_of(token.begin(), token.end(), [](char c) { return c >= '0' && c <= '9'; });
    out.push_back(index ? std::string_view("#") : token);
    at = to;
  }
  return out;
}

// One record's place in a reply and the keys it lists.
struct ListedKeys {
  std::vector<std::string_view> shape;
  std::vector<std::string_view> keys;
};

// A repeat is refused only for a key the record at that place lists.
core::StrictJsonLimits limits_for(std::vector<ListedKeys> records) {
  core::StrictJsonLimits limits;
  // The callback owns the list because it outlives this call; the views inside it come from string
  // literals.
  limits.allow_duplicate = [records = std::move(records)](std::string_view pointer, std::string_view key) {
    const auto shape = pointer_shape(pointer);
    for (const auto& r : records) {
      // Lengths must match too, so a nested object never falls under its parent's entry.
      if (!std::equal(shape.begin(), shape.end(), r.shape.begin(), r.shape.end())) continue;
      return std::find(r.keys.begin(), r.keys.end(), key) == r.keys.end();
    }
    return true;
  };
  return limits;
}

template <class T>
core::Result<T> read_reply(std::string_view body, const core::StrictJsonLimits& limits) {
  auto parsed = core::parse_strict_plain(body, limits);
  if (!parsed) return core::fail(std::move(parsed.error()));
  return core::read_record<T>(*parsed);
}

}  // namespace

core::Result<TranscribeResp> read_transcribe_reply(std::string_view body) {
  static const auto limits = limits_for({{{}, {"text"}}});
  return read_reply<TranscribeResp>(body, limits);
}

core::Result<DiarizedTranscribeResp> read_diarized_transcribe_reply(std::string_view body) {
  // A second "start" inside /segments/3 is refused, while a repeated unlisted key there passes.
  static const auto limits =
      limits_for({{{}, {"text", "segments"}}, {{"segments", "#"}, {"speaker_id", "text", "start", "end"}}});
  return read_reply<DiarizedTranscribeResp>(body, limits);
}

core::Result<ScribeBatchEnvelope> read_scribe_batch_reply(std::string_view body) {
  // One entry for each nesting level. A field added to one of these records needs its key here as
  // well, or its repeats are let through.
  static const auto limits = limits_for({{{}, {"result"}},
                                         {{"result"}, {"transcripts"}},
                                         {{"result", "transcripts", "#"}, {"channel_index", "words"}},
                                         {{"result", "transcripts", "#", "words", "#"}, {"text", "start", "end", "type"}}});
  return read_reply<ScribeBatchEnvelope>(body, limits);
}

}  // namespace quelby::meeting
