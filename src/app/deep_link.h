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

#include "host/shell.h"

namespace quelby::host {
class ShellFacilities;
struct SecondLaunch;
}  // namespace quelby::host

namespace quelby::app {

// A URL as the WHATWG URL parser reads it for a non-special scheme: the host
// is opaque and stays as written. Only the parts the handlers need.
struct ParsedUrl {
  std::string scheme;               // lower case
  std::optional<std::string> host;  // unset when the URL has no authority
  std::string path;                 // serialized: "/a/b", "" or an opaque path
  std::optional<std::string> query;
  std::optional<std::string> fragment;
};

// Unset when `input` is not a URL (or not well-formed UTF-8).
std::optional<ParsedUrl> parse_url(std::string_view input);

// application/x-www-form-urlencoded pairs, in order (invalid UTF-8 after
// decoding becomes U+FFFD).
std::vector<std::pair<std::string, std::string>> form_decode(std::string_view query);

// Turns a sign-in callback, note or card link into its front-end event;
// never fails towards the caller. A sign-in callback counts only while a
// sign-in is pending (account::PendingSignIn in the shell's managed state)
// and its `state` query value matches that sign-in's one-time state.
void deep_link_handle_url(const host::AppHandle& app, const ParsedUrl& url);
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
