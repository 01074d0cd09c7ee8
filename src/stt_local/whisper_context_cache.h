#pragma once
// The one loaded Whisper model, shared by every in-process decode. Decodes
// hold their own reference, so emptying the cache never pulls a model out
// from under a running decode.
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/guarded.h"
#include "core/result.h"

struct whisper_context;

namespace quelby::settings {
struct SettingsState;
}

namespace quelby::stt_local {

struct SttLocalState;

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

using WhisperContextCell = core::Guarded<WhisperContextCache>;

// The caller holds the cell's mutex. The cached context when it is
// `model_id`'s (no file touched); otherwise loads it and replaces the entry.
// A failed load leaves the entry as it was.
core::Result<WhisperContextRef> whisper_context_get_or_load(WhisperContextCache& cache, std::string_view model_id);

// A new entry for `model_id` (its file loaded into a fresh context); the
// shared cache is not touched. Fails with "Model '<id>' not found at <path>.
// Run the download script first (download_whisper_model …)." when the file
// is missing, "Failed to load Whisper model" when the library or the file
// check refuses it, and the catalogue's error for an id outside it.
core::Result<WhisperContextCache> whisper_cache_load_model(std::string_view model_id);

// What every decoding caller does: lock the cell, get or load, unlock, and
// decode on the returned reference outside the lock.
core::Result<WhisperContextRef> whisper_context_for(WhisperContextCell& cell, std::string_view model_id);

// The start-up pre-warm: loads the configured model into the cache and runs
// one throw-away decode of a second of silence. Only logs its failures.
void whisper_prewarm(SttLocalState& stt, settings::SettingsState& settings, std::stop_token stop = {});

// After the configured model changed (the caller has emptied the cache):
// loads `model_id` into the cache when its file is there. No warm pass.
void whisper_prewarm_on_model_change(WhisperContextCell& cell, const std::string& model_id);

// Runs whisper_prewarm_on_model_change on a thread of its own (held by
// `stt`) and returns at once.
void whisper_start_model_change_prewarm(SttLocalState& stt, std::string model_id);

}  // namespace quelby::stt_local
