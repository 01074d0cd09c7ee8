#pragma once
// Opening what a spoken command asks for: a song on Spotify, a video on
// YouTube, an Apple Music search, a web page or an allowed application. Each
// call runs on the caller's thread, reaches the network only for Spotify and
// YouTube, and ends by handing a URL, a URI or a command to the shell. The
// answer is a short status text for the user, or an error whose message is
// what the user sees after "Command failed: ".
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "settings/settings_lists.h"

namespace quelby::host {
class ProgramStarter;
}

namespace quelby::text {

// The web services reached. Tests point them at local fakes.
struct VoiceLaunchEndpoints {
  std::string spotify_accounts = "https://accounts.spotify.com";
  std::string spotify_api = "https://api.spotify.com";
  std::string youtube = "https://www.youtube.com";
  std::string apple_music = "https://music.apple.com";
  std::string google = "https://www.google.com";
  std::chrono::milliseconds spotify_timeout{8000};
  std::chrono::milliseconds youtube_timeout{6000};
  // How long a start command may take to report whether it opened anything.
  std::chrono::milliseconds open_timeout{10000};
};

struct VoiceLauncher {
  host::ProgramStarter& starter;
  VoiceLaunchEndpoints endpoints = {};
};

// The search page `base` with `key`=query added (form-encoded).
core::Result<std::string> voice_launch_search_url(std::string_view base, std::string_view key, std::string_view query);
// A spoken URL or domain as a URL: quotes stripped, "https://" added to a
// dotted name or localhost, serialized as the URL Standard does.
core::Result<std::string> voice_launch_normalize_url(std::string_view text);
// Opens a URL or URI through the command interpreter's start command, the
// target escaped so no part of it can act as interpreter syntax.
core::Status voice_launch_open_target(const VoiceLauncher& launcher, std::string_view target);
// Normalizes, opens and answers the URL that was opened.
core::Result<std::string> voice_launch_open_spoken_url(const VoiceLauncher& launcher, std::string_view text);

core::Result<std::string> voice_launch_spotify(const VoiceLauncher& launcher, std::string_view query,
                                               std::string_view client_id, std::string_view client_secret);
core::Result<std::string> voice_launch_youtube_play(const VoiceLauncher& launcher, std::string_view query);
core::Result<std::string> voice_launch_apple_music(const VoiceLauncher& launcher, std::string_view query);
// Starts an entry of the allow-list or of the installed applications.
core::Status voice_launch_app(const VoiceLauncher& launcher, const settings::VoiceLaunchEntry& entry);

// "calculatrice | calculator" -> the names to try, in order.
std::vector<std::string_view> voice_launch_split_candidates(std::string_view value);

// The command line `cmd /C start "" <target>` with the target quoted and
// every character the interpreter reads as syntax caret-escaped.
std::string voice_launch_start_command_line(std::string_view target);

}  // namespace quelby::text
