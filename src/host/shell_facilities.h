#pragma once
// The shell's own facility operations that the front end calls ("window:show",
// "event:emit", "opener:open_url", ...), over the shell stand-in. Arguments
// and results are JSON texts; every call is thread-safe. Callers check access
// first (commands/permissions.h); this class only runs operations.
//
// What the stand-in shell does not keep (maximised state, registered
// shortcuts, the autostart flag, recorded notifications, opened links,
// dialog answers) is kept here and can be read or set by tests. Opening a
// link records the target and starts no program. The paths an open dialog
// answers also go to the managed host::PickedFiles (one is managed when the
// application has none).
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "host/shell.h"

namespace quelby::host {

// What the application-information operations report.
struct ShellInfo {
  std::string name;
  std::string version;
  std::string identifier;
  std::string bundle_type = "deb";
  std::string shell_version = "1.0.0";
};

// Answers the dialogs give. Unset: the user cancelled.
struct DialogAnswers {
  bool message_confirmed = false;
  std::optional<std::vector<std::string>> open_paths;
  std::optional<std::string> save_path;
  // When set, an open dialog answers the paths this file holds when it is
  // shown, one per line (all of them for a multiple pick, else the first);
  // a missing or empty file is a cancel. Takes the place of open_paths.
  std::optional<std::filesystem::path> open_answer_file;
};

// The answers a person on this machine gives the stand-in's dialogs: with
// QUELBY_SIM_DIALOG naming a file, the open dialogs answer what it holds
// (see open_answer_file); otherwise every dialog is cancelled.
DialogAnswers dialog_answers_from_environment();

struct ShownDialog {
  std::string kind;       // "message", "open" or "save"
  std::string args_json;  // the arguments it was shown with
};

struct RecordedNotification {
  std::int64_t id = 0;
  std::string title;
  std::string body;
  std::string options_json;  // everything the front end passed
};

// Open targets must be mail, telephone or web links with at least a word
// character after the scheme and one more character.
core::Status check_open_target(std::string_view target);

class ShellFacilities {
public:
  ShellFacilities(AppHandle app, ShellInfo info);
  ~ShellFacilities();
  ShellFacilities(const ShellFacilities&) = delete;
  ShellFacilities& operator=(const ShellFacilities&) = delete;

  // Runs `operation` for the window `window_label`. Window and web-view
  // operations act on the argument "label" when given, else on the caller.
  core::Result<std::string> call(std::string_view operation, std::string_view args_json,
                                 std::string_view window_label);

  // Every operation this class runs, each named in host/shell_operations.h;
  // any other answers "<operation> is not available in this build".
  static const std::vector<std::string>& operations();

  // State kept beside the shell.
  void set_dialog_answers(DialogAnswers answers);
  std::vector<ShownDialog> shown_dialogs() const;
  std::vector<RecordedNotification> notifications() const;
  std::vector<std::string> opened_targets() const;
  std::vector<std::string> registered_shortcuts() const;
  bool autostart_enabled() const;
  void set_launch_links(std::vector<std::string> links);
  bool restart_requested() const;
  bool is_maximized(std::string_view label) const;
  bool devtools_open(std::string_view label) const;

  struct Impl;  // defined in the .cpp

private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace quelby::host
