#pragma once
// What the tool handlers need of the rest of the program, and the handlers
// of the direct, calendar and notes-read groups. Start-up fills the needs
// from the application's state; tests fill them with their own.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "boards/boards_store.h"
#include "calendar/calendar_events.h"
#include "core/result.h"
#include "host/shell.h"
#include "mcp/mcp_tools.h"
#include "notes/store/notes_store.h"

namespace quelby::mcp {

// The application text goes to, as the injection target and the
// enhancement's context.
struct McpFocusedApp {
  std::string name;
  bool is_self = false;  // this program's own window
};

struct McpEnhanceRequest {
  std::string text;
  std::string style;
  std::string app_name;
  std::string app_category;
  std::optional<std::string> prediction;  // built-in styles only
};

// The ranked word search's ids, best first, fused with the vector index's
// nearest neighbours; none while the index is not ready.
using McpVectorSearch = std::function<std::optional<std::vector<std::string>>(
    const std::vector<std::string>& ranked_ids, std::string_view query, std::size_t limit)>;

struct McpToolDeps {
  // The folder of history.json.
  std::function<std::filesystem::path()> config_dir;
  std::function<notes::NotesFile()> notes_file;
  // The application that has the keyboard focus, if any.
  std::function<std::optional<McpFocusedApp>()> focused_app;
  std::function<std::string(std::string_view app_name)> app_category;
  // Pastes into the focused application, saving and restoring the clipboard.
  std::function<core::Status(std::string_view text)> paste;
  // Replaces the record of the last injection (target app or none, text).
  std::function<void(std::optional<std::string> target_app, std::string text)> record_injection;
  // The user's llm_mode now.
  std::function<std::string()> llm_mode;
  std::function<core::Result<std::string>(const McpEnhanceRequest&)> enhance;
  std::function<std::vector<calendar::CalendarEvent>()> calendar_events;
  McpVectorSearch vector_search;  // unset: no index
  // boards.json of the board tools; unset: the one the environment names
  // when the tools are made (boards::boards_file_from_environment).
  std::optional<boards::BoardsFile> boards;
  // The application the write tools tell of their changes: its events, the
  // inbox, the calendar export, the search index and the syncs. Unset: the
  // stores change and nothing else follows.
  std::optional<host::AppHandle> app;
};

// Handlers by tool name for one group.
std::map<std::string, McpToolHandler, std::less<>> mcp_direct_handlers(const McpToolDeps& deps);
std::map<std::string, McpToolHandler, std::less<>> mcp_calendar_handlers(const McpToolDeps& deps);
std::map<std::string, McpToolHandler, std::less<>> mcp_notes_read_handlers(const McpToolDeps& deps);
std::map<std::string, McpToolHandler, std::less<>> mcp_notes_write_handlers(const McpToolDeps& deps);
std::map<std::string, McpToolHandler, std::less<>> mcp_boards_read_handlers(const McpToolDeps& deps);
std::map<std::string, McpToolHandler, std::less<>> mcp_boards_write_handlers(const McpToolDeps& deps);

// deps.boards, or the file the environment names.
boards::BoardsFile mcp_boards_file(const McpToolDeps& deps);

// The JSON forms the handlers answer.
std::string mcp_calendar_events_json(const std::vector<calendar::CalendarEvent>& events);

}  // namespace quelby::mcp
