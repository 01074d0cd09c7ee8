/*
 * Routes `quelby` URLs to the account code or to a front-end notification action, and brings the
 * running window forward when a second launch arrives. Text is parsed first, then the parsed
 * overload checks the scheme and picks one branch by sign-in test, host and path. A second launch
 * first passes the deep-link step, which records and announces a lone link, and then the
 * forwarder, which acts on the links and raises the window.
 */
#include "app/deep_link.h"

#include <nlohmann/json.hpp>

#include <memory>

#include "account/sign_in_callback.h"
#include "core/log.h"
#include "core/text.h"
#include "host/shell_facilities.h"
#include "host/single_instance.h"
#include "notifications/notification_delivery.h"

namespace quelby::app {

namespace {

constexpr std::string_view kDeepLinkLog = "quelby_lib::deep_link";
constexpr std::string_view kScheme = "quelby";

// Sends a window request and drops its failure: these are fire-and-forget.
template <class Fn>
void request(Fn&& fn) {
  [[maybe_unused]] auto ignored = fn();
}

void emit_ignoring_failure(const host::AppHandle& app, std::string_view name, const std::string& payload) {
  [[maybe_unused]] auto ignored = app.emit(name, payload);
}

// Strips slashes at both ends only: "/n1/c2/" becomes "n1/c2", and "//" becomes empty.
std::string trim_slashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

// Compact JSON on one line. Launch arguments may hold bytes that are not UTF-8; the replace
// handler substitutes them where the default handler would throw.
std::string dump(const nlohmann::ordered_json& j) { return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

void emit_action(const host::AppHandle& app, std::string_view kind, const std::string& target) {
  focus_main_window(app);
  notifications::emit_notification_action(app, kind, target);
}

}  // namespace

void focus_main_window(const host::AppHandle& app) { host::show_and_focus_window(app, "main"); }

void deep_link_handle_url(const host::AppHandle& app, const core::ParsedUrl& url) {
  if (url.scheme != kScheme) {
    core::log::write(core::log::Level::Debug, kDeepLinkLog, "[deep-link] ignoring URL with non-channel scheme",
                     {{"scheme", url.scheme}, {"expected", std::string(kScheme)}});
    return;
  }
  const std::string host = url.host.value_or("");
  // Tested before the note and card hosts, so a callback ends here whatever accepting it returns.
  if (account::is_sign_in_callback(url)) {
    (void)account::sign_in_callback_accept(app, url);
    return;
  }
  if (url.host && host == "note") {
    std::string id = trim_slashes(url.path);
    if (id.empty()) return;
    return emit_action(app, "open-note", id);
  }
  if (url.host && host == "card") {
    std::string target = trim_slashes(url.path);
    // A card needs two parts: "/n1/c2" passes as "n1/c2", while "/n1/" trims to "n1" and is
    // dropped without an event.
    if (target.find('/') == std::string::npos) return;
    return emit_action(app, "open-card", target);
  }
  core::log::write(core::log::Level::Warn, kDeepLinkLog, "[deep-link] received quelby:// URL that is not /auth/callback; ignoring",
                   {{"host", host}, {"path", url.path}});
}

void deep_link_handle_url(const host::AppHandle& app, std::string_view text) {
  auto url = core::parse_url(text);
  if (!url) {
    core::log::write(core::log::Level::Debug, kDeepLinkLog, "[deep-link] ignoring text that is not a URL",
                     {{"bytes", std::to_string(text.size())}});
    return;
  }
  deep_link_handle_url(app, *url);
}

void single_instance_forward(const host::AppHandle& app, const std::vector<std::string>& args, std::string_view) {
  core::log::write(core::log::Level::Info, "quelby_lib::single_instance",
                   "[single-instance] second-instance launch detected; forwarding to running instance",
                   {{"argc", std::to_string(args.size())}});
  std::vector<core::ParsedUrl> links;
  // Starts at 1 because the first argument is the program itself; an empty list simply yields no
  // links.
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (!args[i].starts_with("quelby:")) continue;
    if (auto url = core::parse_url(args[i])) links.push_back(std::move(*url));
  }
  for (const auto& url : links) deep_link_handle_url(app, url);
  // Runs without links too, so a plain second launch still raises the window. Each request goes
  // out even if the one before it failed.
  if (auto main = app.window("main")) {
    request([&] { return main->unminimize(); });
    request([&] { return main->show(); });
    request([&] { return main->set_focus(); });
  }
}

void deep_link_second_launch(const host::AppHandle& app, host::ShellFacilities* facilities,
                             const host::SecondLaunch& launch) {
  // Program name plus one argument. With more arguments this step is skipped, but the forwarder
  // below still handles each link.
  if (launch.args.size() == 2) {
    if (auto url = core::parse_url(launch.args[1]); url && url->scheme == kScheme) {
      // Stored before the event goes out, so a listener that asks for the current link finds the
      // new one.
      if (facilities) facilities->set_launch_links({launch.args[1]});
      emit_ignoring_failure(app, "deep-link://new-url", dump(nlohmann::ordered_json::array({launch.args[1]})));
    }
  }
  single_instance_forward(app, launch.args, launch.cwd);
}

}  // namespace quelby::app
