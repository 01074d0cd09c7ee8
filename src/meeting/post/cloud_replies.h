#pragma once
// The cloud service's answers to the meeting uploads, read strictly: a
// listed key given twice, a missing required key, a value of the wrong kind
// or anything but white space after the top-level object fails the whole
// reply. Keys not listed are skipped, repeated or not.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/record.h"
#include "core/result.h"

namespace quelby::meeting {

// The plain track upload's answer.
struct TranscribeResp {
  std::string text;
};

// One labelled piece of a diarized upload; times in seconds.
struct DiarizedSeg {
  std::optional<std::string> speaker_id;
  std::string text;
  double start = 0.0;
  double end = 0.0;
};

// The diarized upload's answer: segments absent or null means none.
struct DiarizedTranscribeResp {
  std::string text;
  std::optional<std::vector<DiarizedSeg>> segments;
};

// One token of a multichannel channel (the four-field batch word); times in seconds, absent or null
// when the service gave none.
struct ScribeBatchWord {
  std::string text;
  std::optional<double> start;
  std::optional<double> end;
  std::string type;
};

struct ScribeChannelTranscript {
  std::uint64_t channel_index = 0;
  std::vector<ScribeBatchWord> words;
};

struct ScribeBatchResult {
  std::vector<ScribeChannelTranscript> transcripts;
};

struct ScribeBatchEnvelope {
  ScribeBatchResult result;
};

inline auto record_fields(core::RecordTag<TranscribeResp>) {
  return core::record_table<TranscribeResp>("TranscribeResp", core::field("text", &TranscribeResp::text).required());
}
inline auto record_fields(core::RecordTag<DiarizedSeg>) {
  return core::record_table<DiarizedSeg>("DiarizedSeg", core::field("speaker_id", &DiarizedSeg::speaker_id),
                                         core::field("text", &DiarizedSeg::text),
                                         core::field("start", &DiarizedSeg::start),
                                         core::field("end", &DiarizedSeg::end));
}
inline auto record_fields(core::RecordTag<DiarizedTranscribeResp>) {
  return core::record_table<DiarizedTranscribeResp>(
      "TranscribeResp", core::field("text", &DiarizedTranscribeResp::text).required(),
      core::field("segments", &DiarizedTranscribeResp::segments));
}
inline auto record_fields(core::RecordTag<ScribeBatchWord>) {
  return core::record_table<ScribeBatchWord>("ScribeBatchWord", core::field("text", &ScribeBatchWord::text).required(),
                                        core::field("start", &ScribeBatchWord::start),
                                        core::field("end", &ScribeBatchWord::end), core::field("type", &ScribeBatchWord::type));
}
inline auto record_fields(core::RecordTag<ScribeChannelTranscript>) {
  return core::record_table<ScribeChannelTranscript>(
      "ScribeChannelTranscript", core::field("channel_index", &ScribeChannelTranscript::channel_index).required(),
      core::field("words", &ScribeChannelTranscript::words));
}
inline auto record_fields(core::RecordTag<ScribeBatchResult>) {
  return core::record_table<ScribeBatchResult>("ScribeBatchResult",
                                               core::field("transcripts", &ScribeBatchResult::transcripts));
}
inline auto record_fields(core::RecordTag<ScribeBatchEnvelope>) {
  return core::record_table<ScribeBatchEnvelope>("ScribeBatchEnvelope",
                                                 core::field("result", &ScribeBatchEnvelope::result).required());
}

// The readers; every fault is ErrorKind::Parse (TooLarge past 64 MiB).
core::Result<TranscribeResp> read_transcribe_reply(std::string_view body);
core::Result<DiarizedTranscribeResp> read_diarized_transcribe_reply(std::string_view body);
core::Result<ScribeBatchEnvelope> read_scribe_batch_reply(std::string_view body);

}  // namespace quelby::meeting
