#pragma once
// A structural check of a ggml Whisper model file before whisper.cpp reads
// it. The library trusts the file: a truncated download loads as a model with
// missing weights (or none, which it takes for a test model), and sizes in a
// damaged header make it allocate or index without bounds. Here every record
// is read against the file's real length first.
#include <filesystem>

#include "core/result.h"

namespace quelby::stt_local {

// Ok when the header, mel filters, vocabulary and every tensor record are
// complete and in range, and the file holds exactly the tensors its
// hyper-parameters call for. The error (Parse or Io) says what is wrong.
core::Status whisper_model_file_check(const std::filesystem::path& path);

}  // namespace quelby::stt_local
