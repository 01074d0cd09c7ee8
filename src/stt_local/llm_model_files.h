#pragma once
// The local language-model files: where the local server program is, the
// registry's models with their file state, and the download of one model
// file into the local models folder.
#include <chrono>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/result.h"
#include "stt_local/file_download.h"

namespace quelby::commands {
class ArmRegistry;
}

namespace quelby::stt_local {

inline constexpr std::string_view kLlamaServerEnv = "QUELBY_LLAMA_SERVER";
inline constexpr std::string_view kLlamaServerProgram = "llama-server.exe";
inline constexpr std::string_view kModelHub = "https://huggingface.co";
inline constexpr std::string_view kModelHubEnv = "QUELBY_HUGGINGFACE_BASE";

struct LocalLlmDownloadConfig {
  std::string hub{kModelHub};
  std::chrono::milliseconds response_timeout = kDownloadResponseTimeout;
  std::chrono::milliseconds read_timeout = kDownloadReadTimeout;
};

// The defaults, with the hub from QUELBY_HUGGINGFACE_BASE when it is an
// http or https URL.
LocalLlmDownloadConfig local_llm_download_config_from_environment();

// The first of: QUELBY_LLAMA_SERVER (when valid UTF-8), the application
// folder's bin/llama-server.exe, llama-server.exe in each PATH folder; only
// a candidate that is a regular file counts.
std::optional<std::filesystem::path> llama_server_find();

// The local set-up status object, or the registry's error.
core::Result<std::string> local_llm_status_json(const LocalLlmDownloadConfig& config);
// Every registry model's status object, as a JSON array.
core::Result<std::string> local_llm_models_json(const LocalLlmDownloadConfig& config);

// Fetches the model's file unless it is there, streaming into its partial
// file and renaming that onto the file; answers the model's status object.
core::Result<std::string> local_llm_model_download(std::string_view model_id, const LocalLlmDownloadConfig& config,
                                                   std::stop_token stop = {});

// Deletes the model's file and then its partial download from `models_dir`;
// true when either was there. "Unknown local LLM model: <id>"; "Failed to
// delete <path>" stops at the first file that cannot be removed.
core::Result<bool> local_llm_model_delete(std::string_view model_id, const std::filesystem::path& models_dir);

// delete_local_llm_model, get_local_llm_status, list_local_llm_models and download_local_llm_model
// (the download runs on a thread of its own and answers when it ends).
void register_llm_model_file_commands(commands::ArmRegistry& registry);

}  // namespace quelby::stt_local
