#pragma once
// The three HTTP clients the whole program shares. Each is built on the first
// call of its accessor (also when several threads ask at once), lives until
// the process ends and is never replaced; copies share its connection pool.
#include <cstdint>

#include "core/http.h"

namespace quelby::app {

// Language-model providers and the cloud's language-model proxy: 120 s.
const core::HttpClient& http_client_llm();
// Every other request to the cloud service, and the calendar provider: 30 s.
const core::HttpClient& http_client_cloud_api();
// The start request of a live meeting transcription session: 10 s.
const core::HttpClient& http_client_streaming_token();

// Whether a client has been built and how often it was handed out (plain
// reads: a snapshot, not a consistent cut).
struct HttpClientCounters {
  bool initialized = false;
  std::uint64_t hits = 0;
};
HttpClientCounters http_client_counters_llm();
HttpClientCounters http_client_counters_cloud_api();
HttpClientCounters http_client_counters_streaming_token();

}  // namespace quelby::app
