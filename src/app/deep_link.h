#pragma once
// Deep links of the `quelby` scheme and the hand-over of a second launch.
//
// Start-up wiring (with host/single_instance.h): manage one
// account::PendingSignIn on the shell, and once the shell facilities exist
// set the single-instance handler to
//   [app, facilities](host::SecondLaunch l) { app::deep_link_second_launch(app, facilities.get(), l); }
// which runs the deep-link facility's step and then single_instance_forward.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/url.h"
#include "host/shell.h"

namespace quelby::host {
class ShellFacilities;
struct SecondLaunch;
}  // namespace quelby::host

namespace quelby::app {

// Hands a sign-in callback to the account subsystem and turns a note or
// card link into its front-end event; never fails towards the caller.
void deep_link_handle_url(const host::AppHandle& app, const core::ParsedUrl& url);
// The same for text; text that is not a URL logs a debug line.
void deep_link_handle_url(const host::AppHandle& app, std::string_view url);

// The running instance's callback for a second launch: its `quelby:` links,
// then the main window to the front.
void single_instance_forward(const host::AppHandle& app, const std::vector<std::string>& args, std::string_view cwd);

// Shows, unminimizes and focuses the window "main" when it exists.
void focus_main_window(const host::AppHandle& app);

// The deep-link facility's look at a second launch (exactly one argument
// that is a `quelby` URL: it becomes the current link and is announced as
// "deep-link://new-url"), then single_instance_forward. `facilities` may be
// null (no current link is kept then).
void deep_link_second_launch(const host::AppHandle& app, host::ShellFacilities* facilities,
                             const host::SecondLaunch& launch);

}  // namespace quelby::app
