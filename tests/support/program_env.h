#pragma once
// The environment of a quelby that a test or a benchmark starts: every
// folder it may write is private to the run, and every outside service it
// may call is a closed loopback port, so a run neither touches the user's
// data nor reaches the network. Header-only: benchmarks use it too.
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quelby::test {

// Where nothing listens: a call fails at once with "connection refused".
inline constexpr std::string_view kClosedLoopbackUrl = "http://127.0.0.1:9";

// Every variable through which the program is told an outside service's
// address (a test checks that the source reads no other).
inline std::span<const std::string_view> outside_service_variables() {
  static constexpr std::string_view kNames[] = {
      "QUELBY_ANTHROPIC_API_BASE",      "QUELBY_CLOUD_API_BASE",        "QUELBY_CUDA_RELEASE_API_BASE",
      "QUELBY_DEEPGRAM_STREAMING_URL",  "QUELBY_DIARIZATION_DOWNLOAD_BASE", "QUELBY_EMBEDDING_HUB_URL",
      "QUELBY_GEMINI_API_BASE",         "QUELBY_GOOGLE_ACCOUNTS_URL",   "QUELBY_GOOGLE_API_URL",
      "QUELBY_GOOGLE_OAUTH_URL",        "QUELBY_GROQ_API_BASE",         "QUELBY_HUGGINGFACE_BASE",
      "QUELBY_OPENAI_API_BASE",         "QUELBY_OPENROUTER_API_BASE",   "QUELBY_PARAKEET_MODEL_BASE_URL",
      "QUELBY_WHISPER_MODEL_BASE_URL",
  };
  return kNames;
}

using EnvList = std::vector<std::pair<std::string, std::string>>;

// The environment below `root`: config/ (QUELBY_CONFIG_DIR), home/ (HOME),
// xdg/, xdg-data/, xdg-cache/, xdg-state/ (the XDG homes) and run/ (the
// runtime folder, created 0700 as the program requires). No credential
// store is reachable (keys live in memory for the run) and crash reports go
// nowhere. Entries a caller appends later replace these.
inline EnvList private_program_env(const std::filesystem::path& root) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::create_directories(root / "run", ec);
  fs::permissions(root / "run", fs::perms::owner_all, fs::perm_options::replace, ec);
  fs::create_directories(root / "home", ec);
  EnvList env = {
      {"QUELBY_CONFIG_DIR", (root / "config").string()},
      {"HOME", (root / "home").string()},
      {"XDG_CONFIG_HOME", (root / "xdg").string()},
      {"XDG_DATA_HOME", (root / "xdg-data").string()},
      {"XDG_CACHE_HOME", (root / "xdg-cache").string()},
      {"XDG_STATE_HOME", (root / "xdg-state").string()},
      {"XDG_RUNTIME_DIR", (root / "run").string()},
      {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent"},
      {"QUELBY_SENTRY_DSN", ""},
      {"QUELBY_LOG_LEVEL", "info"},
  };
  for (auto name : outside_service_variables()) env.emplace_back(std::string(name), std::string(kClosedLoopbackUrl));
  return env;
}

}  // namespace quelby::test
