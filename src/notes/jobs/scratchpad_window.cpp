#include "notes/jobs/scratchpad_window.h"

#include "core/log.h"
#include "notes/notes_state.h"

namespace quelby::notes {
namespace {

constexpr std::string_view kScratchpadLog = "quelby";

void scratchpad_build(const host::AppHandle& app) {
  if (app.window(kScratchpadWindowLabel)) return;  // another show built it meanwhile
  if (auto built = app.create_window(scratchpad_window_config()); !built) {
    core::log::error(kScratchpadLog, "[scratchpad] window build failed: {}", built.error().message);
  }
}

}  // namespace

host::WindowConfig scratchpad_window_config() {
  host::WindowConfig c;
  c.label = std::string(kScratchpadWindowLabel);
  c.url = "index.html";
  c.title = "Scratchpad";
  c.size = {360, 440};
  c.min_size = host::Size{280, 240};
  c.decorations = false;
  c.always_on_top = true;
  c.resizable = true;
  return c;
}

void scratchpad_show_window(const host::AppHandle& app) {
  if (auto window = app.window(kScratchpadWindowLabel)) {
    // Each step is tried whatever the one before answered.
    (void)window->unminimize();
    (void)window->show();
    (void)window->set_focus();
    return;
  }
  auto state = app.state<NotesState>();
  if (!state) {
    scratchpad_build(app);
    return;
  }
  // The caller (a command, the meeting start) does not wait for the build.
  if (auto started = state->jobs->try_start("scratchpad-build", [app](std::stop_token) { scratchpad_build(app); });
      !started) {
    core::log::error(kScratchpadLog, "[scratchpad] window build failed: {}", started.error().message);
  }
}

void scratchpad_close_window(const host::AppHandle& app) {
  if (auto window = app.window(kScratchpadWindowLabel)) (void)window->close();
}

void scratchpad_stop_mic(const host::AppHandle& app) {
  if (app.window(kScratchpadWindowLabel)) core::log::debug(kScratchpadLog, "[scratchpad] closed; window still there");
}

}  // namespace quelby::notes
