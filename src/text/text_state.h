#pragma once
// The text subsystem's share of the application state: the installed
// applications' listing (its cache serves the app list and voice launch) and
// the program starter that voice launch opens things with, and the web
// services it reaches.
#include "host/programs.h"
#include "text/app_discovery.h"
#include "text/voice_launch.h"

namespace quelby::text {

struct TextState {
  explicit TextState(AppDiscoveryOptions apps_options = {}, host::ProgramStarterOptions program_options = {})
      : apps(std::move(apps_options)), programs(std::move(program_options)) {}

  AppDiscovery apps;
  host::ProgramStarter programs;
  // Where the voice commands reach Spotify, YouTube, Apple Music and Google.
  VoiceLaunchEndpoints launch_endpoints;
};

}  // namespace quelby::text
