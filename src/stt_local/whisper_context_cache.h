#pragma once
// The one loaded Whisper model, shared by every in-process decode. Decodes
// hold their own reference, so emptying the cache never pulls a model out
// from under a running decode.
#include <memory>
#include <optional>
#include <string>

struct whisper_context;

namespace quelby::stt_local {

// A loaded model; freed (whisper_free) when the last reference goes.
using WhisperContextRef = std::shared_ptr<whisper_context>;

struct WhisperContextCache {
  std::optional<std::string> model_id;  // empty: nothing cached
  WhisperContextRef context;

  void clear() {
    model_id.reset();
    context.reset();
  }
};

}  // namespace quelby::stt_local
