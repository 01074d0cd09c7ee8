#include "text/voice_launch.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <optional>

#include "core/base64.h"
#include "core/http.h"
#include "core/json_io.h"
#include "core/log.h"
#include "core/text.h"
#include "core/url.h"
#include "host/programs.h"

namespace quelby::text {
namespace {

constexpr std::string_view kVoiceLaunchLog = "quelby::voice_launch";
constexpr std::size_t kMaxPageBytes = std::size_t{16} << 20;
constexpr std::string_view kYoutubeAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/124.0 Safari/537.36";

using core::ErrorKind;
using nlohmann::json;

core::Error failure(std::string message) { return core::Error(ErrorKind::Invalid, std::move(message)); }

std::optional<std::string> trimmed_query(std::string_view query) {
  auto q = core::text::trim(query);
  if (q.empty()) return std::nullopt;
  return std::string(q);
}

core::Result<core::HttpClient> client_with_timeout(std::chrono::milliseconds timeout) {
  core::HttpClientOptions options;
  options.total_timeout = timeout;
  options.max_response_bytes = kMaxPageBytes;
  return core::HttpClient::create(options);
}

bool is_base62(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Only a track URI of Spotify's own form is handed to the shell: the answer
// comes from the network, and the start command would open any scheme.
bool is_spotify_track_uri(std::string_view uri) {
  constexpr std::string_view kPrefix = "spotify:track:";
  if (!uri.starts_with(kPrefix) || uri.size() != kPrefix.size() + 22) return false;
  for (char c : uri.substr(kPrefix.size()))
    if (!is_base62(c)) return false;
  return true;
}

bool is_video_id_char(char c) { return is_base62(c) || c == '-' || c == '_'; }

struct SpotifyTrack {
  std::string uri;
  std::string name;
  std::string artist;
};

core::Result<SpotifyTrack> spotify_find_track(const VoiceLauncher& launcher, const std::string& query,
                                              std::string_view client_id, std::string_view client_secret) {
  const auto& ep = launcher.endpoints;
  auto client = client_with_timeout(ep.spotify_timeout);
  if (!client) return core::fail(client.error());

  core::HttpRequest token_request;
  token_request.method = "POST";
  token_request.url = ep.spotify_accounts + "/api/token";
  token_request.headers.set("Authorization",
                            "Basic " + core::base64_encode(fmt::format("{}:{}", client_id, client_secret)));
  token_request.headers.set("Content-Type", "application/x-www-form-urlencoded");
  token_request.body = "grant_type=client_credentials";
  auto token_response = client->send(token_request);
  if (!token_response) return core::fail(failure("Spotify token request failed"));
  json token_json = core::parse_plain_or_discarded(token_response->body);
  if (token_json.is_discarded()) return core::fail(failure("Spotify token response was not JSON"));
  const auto token = token_json.is_object() ? token_json.find("access_token") : token_json.end();
  if (!token_json.is_object() || token == token_json.end() || !token->is_string())
    return core::fail(failure(fmt::format("No access_token in Spotify response: {}", token_json.dump())));

  auto search_url = core::parse_web_url(ep.spotify_api + "/v1/search");
  if (!search_url) return core::fail(failure(search_url.error().message));
  search_url->append_query_pair("q", query);
  search_url->append_query_pair("type", "track");
  search_url->append_query_pair("limit", "1");
  core::HttpRequest search;
  search.url = search_url->serialize();
  search.headers.set("Authorization", "Bearer " + token->get<std::string>());
  auto search_response = client->send(search);
  if (!search_response) return core::fail(failure("Spotify search request failed"));
  json found = core::parse_plain_or_discarded(search_response->body);
  if (found.is_discarded()) return core::fail(failure("Spotify search response was not JSON"));

  const auto not_found = failure(fmt::format("No tracks found for \"{}\"", query));
  const json* item = nullptr;
  if (found.is_object() && found.contains("tracks") && found["tracks"].is_object()) {
    const auto& tracks = found["tracks"];
    if (tracks.contains("items") && tracks["items"].is_array() && !tracks["items"].empty())
      item = &tracks["items"][0];
  }
  if (!item || !item->is_object() || !item->contains("uri") || !(*item)["uri"].is_string())
    return core::fail(not_found);
  SpotifyTrack track;
  track.uri = (*item)["uri"].get<std::string>();
  if (!is_spotify_track_uri(track.uri)) return core::fail(failure("Spotify answered with an unexpected track URI"));
  track.name = item->contains("name") && (*item)["name"].is_string() ? (*item)["name"].get<std::string>() : query;
  if (item->contains("artists") && (*item)["artists"].is_array() && !(*item)["artists"].empty()) {
    const auto& first = (*item)["artists"][0];
    if (first.is_object() && first.contains("name") && first["name"].is_string())
      track.artist = first["name"].get<std::string>();
  }
  return track;
}

core::Result<std::string> youtube_video_id(const VoiceLauncher& launcher, const std::string& query) {
  const auto& ep = launcher.endpoints;
  auto url = voice_launch_search_url(ep.youtube + "/results", "search_query", query);
  if (!url) return core::fail(url.error());
  auto client = client_with_timeout(ep.youtube_timeout);
  if (!client) return core::fail(client.error());
  core::HttpRequest request;
  request.url = *url;
  request.headers.set("User-Agent", std::string(kYoutubeAgent));
  request.headers.set("Cookie", "SOCS=CAI");
  auto response = client->send(request);
  if (!response) {
    if (response.error().kind == ErrorKind::TooLarge) return core::fail(failure("YouTube search response unreadable"));
    return core::fail(failure("YouTube search request failed"));
  }
  const std::string_view page = response->body;
  constexpr std::string_view kMarker = "\"videoId\":\"";
  const auto not_found = failure(fmt::format("No video id found in YouTube results for \"{}\"", query));
  const auto at = page.find(kMarker);
  if (at == std::string_view::npos) return core::fail(not_found);
  const auto start = at + kMarker.size();
  const auto close = page.find('"', start);
  if (close == std::string_view::npos) return core::fail(not_found);
  const auto id = page.substr(start, close - start);
  if (id.size() != 11) return core::fail(not_found);
  for (char c : id)
    if (!is_video_id_char(c)) return core::fail(not_found);
  return std::string(id);
}

core::Result<std::string> open_page(const VoiceLauncher& launcher, const std::string& url) {
  auto normalized = voice_launch_normalize_url(url);
  if (!normalized) return normalized;
  if (auto st = voice_launch_open_target(launcher, *normalized); !st) return core::fail(st.error());
  return normalized;
}

}  // namespace

core::Result<std::string> voice_launch_search_url(std::string_view base, std::string_view key, std::string_view query) {
  auto q = trimmed_query(query);
  if (!q) return core::fail(failure("Search query is empty"));
  auto url = core::parse_web_url(base);
  if (!url) return core::fail(core::Error(ErrorKind::Internal, fmt::format("Bad search address '{}'", base)));
  url->append_query_pair(key, *q);
  return url->serialize();
}

core::Result<std::string> voice_launch_normalize_url(std::string_view text) {
  std::string_view cleaned = core::text::trim(text);
  while (!cleaned.empty() && (cleaned.front() == '\'' || cleaned.front() == '"')) cleaned.remove_prefix(1);
  while (!cleaned.empty() && (cleaned.back() == '\'' || cleaned.back() == '"')) cleaned.remove_suffix(1);
  if (cleaned.empty()) return core::fail(failure("URL is empty"));
  std::string candidate(cleaned);
  if (!cleaned.starts_with("http://") && !cleaned.starts_with("https://")) {
    bool has_space = false;
    for (std::size_t pos = 0; pos < cleaned.size();)
      has_space = core::text::is_space(core::text::next_char(cleaned, pos)) || has_space;
    const bool domain_like = cleaned.find('.') != std::string_view::npos || core::text::ascii_iequals(cleaned, "localhost");
    if (has_space || !domain_like)
      return core::fail(
          failure(fmt::format("Expected a URL or domain, got '{}'. Try a web search instead.", cleaned)));
    candidate = fmt::format("https://{}", cleaned);
  }
  auto url = core::parse_web_url(candidate);
  if (!url) return core::fail(failure(fmt::format("Failed to parse URL '{}': {}", cleaned, url.error().message)));
  return url->serialize();
}

std::string voice_launch_start_command_line(std::string_view target) {
  std::string escaped;
  const std::string quoted = fmt::format("\"{}\"", target);
  for (char c : quoted) {
    switch (c) {
      case '"': case '^': case '&': case '|': case '<': case '>': case '(': case ')': case '%': case '!':
        escaped.push_back('^');
        break;
      default:
        break;
    }
    escaped.push_back(c);
  }
  return "cmd /C start \"\" " + escaped;
}

namespace {

// The error says only what went wrong; callers put it in their own message.
core::Status start_target(const VoiceLauncher& launcher, std::string_view target) {
  // Waited for, so a start that opened nothing is not reported as done.
  auto code = launcher.starter.start("cmd", voice_launch_start_command_line(target), true);
  if (!code) return core::fail(code.error());
  if (*code != 0) return core::fail(failure(fmt::format("the start command ended with exit code {}", *code)));
  return core::ok();
}

}  // namespace

core::Status voice_launch_open_target(const VoiceLauncher& launcher, std::string_view target) {
  if (auto st = start_target(launcher, target); !st)
    return core::fail(failure(fmt::format("Failed to open URL '{}': {}", target, st.error().message)));
  return core::ok();
}

core::Result<std::string> voice_launch_open_spoken_url(const VoiceLauncher& launcher, std::string_view text) {
  auto url = voice_launch_normalize_url(text);
  if (!url) return url;
  if (auto st = voice_launch_open_target(launcher, *url); !st) return core::fail(st.error());
  return url;
}

core::Result<std::string> voice_launch_spotify(const VoiceLauncher& launcher, std::string_view query,
                                               std::string_view client_id, std::string_view client_secret) {
  auto q = trimmed_query(query);
  if (!q) return core::fail(failure("Search query is empty"));
  if (!client_id.empty() && !client_secret.empty()) {
    auto track = spotify_find_track(launcher, *q, client_id, client_secret);
    core::Status opened = track ? start_target(launcher, track->uri) : core::Status(core::fail(track.error()));
    if (track && !opened)
      opened = core::fail(failure(fmt::format("Failed to open Spotify track on Windows: {}", opened.error().message)));
    if (opened) {
      if (!track->artist.empty()) return fmt::format("Playing \"{}\" by {} on Spotify", track->name, track->artist);
      return fmt::format("Playing \"{}\" on Spotify", track->name);
    }
    core::log::warn(kVoiceLaunchLog, "[Quelby] Spotify API play failed, falling back: {}", opened.error().message);
  }
  if (auto st = voice_launch_open_target(launcher, fmt::format("spotify:search:{}", *q)); !st)
    return core::fail(st.error());
  return fmt::format("Spotify search opened for \"{}\" — add Spotify API credentials in Settings → Voice Commands to "
                     "auto-play",
                     *q);
}

core::Result<std::string> voice_launch_youtube_play(const VoiceLauncher& launcher, std::string_view query) {
  auto q = trimmed_query(query);
  if (!q) return core::fail(failure("Search query is empty"));
  auto id = youtube_video_id(launcher, *q);
  if (id) {
    auto watch = core::parse_web_url(launcher.endpoints.youtube + "/watch");
    if (!watch) return core::fail(failure(watch.error().message));
    watch->append_query_pair("v", *id);
    auto opened = open_page(launcher, watch->serialize());
    if (!opened) return core::fail(opened.error());
    return fmt::format("Playing \"{}\" on YouTube", *q);
  }
  core::log::warn(kVoiceLaunchLog, "[Quelby] YouTube direct play failed, falling back: {}", id.error().message);
  auto results = voice_launch_search_url(launcher.endpoints.youtube + "/results", "search_query", *q);
  if (!results) return core::fail(results.error());
  auto opened = open_page(launcher, *results);
  if (!opened) return core::fail(opened.error());
  return fmt::format("YouTube search opened for \"{}\"", *q);
}

core::Result<std::string> voice_launch_apple_music(const VoiceLauncher& launcher, std::string_view query) {
  auto q = trimmed_query(query);
  if (!q) return core::fail(failure("Search query is empty"));
  auto url = voice_launch_search_url(launcher.endpoints.apple_music + "/search", "term", *q);
  if (!url) return core::fail(url.error());
  auto opened = open_page(launcher, *url);
  if (!opened) return core::fail(opened.error());
  return fmt::format("Opening Apple Music for \"{}\"", *q);
}

core::Status voice_launch_app(const VoiceLauncher& launcher, const settings::VoiceLaunchEntry& entry) {
  const std::string command(core::text::trim(entry.command));
  if (command.empty()) return core::fail(failure(fmt::format("Allowlist entry '{}' has no command", entry.name)));
  core::Result<int> started = 0;
  if (command.size() >= 6 && command.starts_with("shell:")) {
    // explorer's exit code says nothing about the launch.
    started = launcher.starter.start("explorer.exe", "explorer.exe " + host::quote_windows_argument(command), false);
  } else {
    started = launcher.starter.start("cmd", "cmd /C start /B \"\" " + host::quote_windows_argument(command), true);
  }
  if (!started) return core::fail(failure(fmt::format("Failed to launch '{}': {}", command, started.error().message)));
  if (*started != 0)
    return core::fail(
        failure(fmt::format("Failed to launch '{}': the start command ended with exit code {}", command, *started)));
  return core::ok();
}

std::vector<std::string_view> voice_launch_split_candidates(std::string_view value) {
  std::vector<std::string_view> out;
  for (;;) {
    const auto bar = value.find('|');
    const auto piece = core::text::trim(value.substr(0, bar));
    if (!piece.empty()) out.push_back(piece);
    if (bar == std::string_view::npos) break;
    value.remove_prefix(bar + 1);
  }
  return out;
}

}  // namespace quelby::text
