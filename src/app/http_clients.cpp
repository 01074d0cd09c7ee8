/*
 * Keeps three lazily built HTTP clients, which differ in their total timeout, and counts their
 * use. An accessor builds its client on the first call, then passes it through one helper that
 * updates the counters and returns the same reference. Reading the counters touches no client and
 * so builds none.
 */
#include "app/http_clients.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/panic.h"

namespace quelby::app {
namespace {

using namespace std::chrono_literals;

// Panics with the client's name when creation fails, so the accessors have no error to report.
core::HttpClient build(std::string_view what, std::chrono::milliseconds total) {
  core::HttpClientOptions options;
  options.total_timeout = total;
  options.idle_connection_timeout = 90s;
  auto client = core::HttpClient::create(options);
  if (!client) core::panic(std::string(what) + ": " + client.error().message);
  return std::move(*client);
}

struct Use {
  std::atomic<bool> built{false};
  std::atomic<std::uint64_t> hits{0};
  HttpClientCounters read() const { return {built.load(std::memory_order_relaxed), hits.load(std::memory_order_relaxed)}; }
};
// One per client, at namespace scope, so the counters can be read before the first accessor call
// and then give false and 0.
Use llm_use, cloud_api_use, streaming_token_use;

const core::HttpClient& handed_out(const core::HttpClient& client, Use& use) {
  // Reached only once the static client exists. Storing true again is harmless; three calls leave
  // true and 3.
  use.built.store(true, std::memory_order_relaxed);
  use.hits.fetch_add(1, std::memory_order_relaxed);
  return client;
}

}  // namespace

// Function-local statics: initialised exactly once, thread-safe.
const core::HttpClient& http_client_llm() {
  static const core::HttpClient client = build("llm client init", 120s);
  return handed_out(client, llm_use);
}

const core::HttpClient& http_client_cloud_api() {
  static const core::HttpClient client = build("cloud_api client init", 30s);
  return handed_out(client, cloud_api_use);
}

const core::HttpClient& http_client_streaming_token() {
  static const core::HttpClient client = build("streaming_token client init", 10s);
  return handed_out(client, streaming_token_use);
}

HttpClientCounters http_client_counters_llm() { return llm_use.read(); }
HttpClientCounters http_client_counters_cloud_api() { return cloud_api_use.read(); }
HttpClientCounters http_client_counters_streaming_token() { return streaming_token_use.read(); }

}  // namespace quelby::app
