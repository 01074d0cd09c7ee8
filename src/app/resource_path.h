#pragma once
// Finds the echo-cancellation helper executable among the places an installed
// build or a build run from its output folder puts it.
#include <filesystem>
#include <optional>
#include <string>

namespace quelby::app {

// "meeting-aec-helper-<platform>-<arch><ext>", "meeting-aec-helper-linux-x64" here.
std::string aec_helper_file_name();

// The resource folder reported by the shell, recorded once by the set-up step.
// Answers false (and changes nothing) when it was recorded before.
bool set_resource_dir(std::filesystem::path dir);
std::optional<std::filesystem::path> resource_dir();

// The first existing candidate, or nothing. Never fails, logs nothing.
std::optional<std::filesystem::path> resolve_resource_path();

// The same search with the resource folder and the executable's path given;
// an absent executable path skips candidates 2 to 6.
std::optional<std::filesystem::path> resolve_resource_path_in(
    const std::optional<std::filesystem::path>& resource_folder,
    const std::optional<std::filesystem::path>& executable_path);

}  // namespace quelby::app
