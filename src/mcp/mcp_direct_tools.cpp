// get_history, inject_text, enhance_text and get_upcoming_events.
#include "core/record.h"
#include "core/text.h"
#include "mcp/mcp_handlers.h"
#include "settings/history_store.h"
#include "text/style_names.h"

namespace quelby::mcp {

namespace {

std::string entry_text(const settings::HistoryEntry& e) {
  const std::string_view processed = core::text::trim(e.processed_text);
  return std::string(processed.empty() ? core::text::trim(e.raw_text) : processed);
}

// One entry as get_history answers it, members in byte order of their
// names like every answer of the server.
struct HistoryItem {
  std::optional<std::string> app_name;
  std::optional<std::uint64_t> duration_ms;  // never recorded: null
  std::string id;
  std::string language;
  bool llm_used = false;
  std::string mode;
  std::string model_name;
  std::string text;
  std::string timestamp;
};

inline auto record_fields(core::RecordTag<HistoryItem>) {
  using H = HistoryItem;
  return core::record_table<H>("HistoryItem", core::field("app_name", &H::app_name),
                               core::field("duration_ms", &H::duration_ms), core::field("id", &H::id),
                               core::field("language", &H::language), core::field("llm_used", &H::llm_used),
                               core::field("mode", &H::mode), core::field("model_name", &H::model_name),
                               core::field("text", &H::text), core::field("timestamp", &H::timestamp));
}

HistoryItem history_item(const settings::HistoryEntry& e) {
  return {e.source_app, std::nullopt, e.id, e.language, e.llm_used, e.mode, e.model_name, entry_text(e), e.timestamp};
}

core::Result<std::string> get_history(const McpToolDeps& deps, const McpToolArgs& args) {
  // Every entry of the file, those a sync marked deleted included, as the
  // history command answers them.
  const std::vector<settings::HistoryEntry> all =
      settings::history_store_load(deps.config_dir ? deps.config_dir() : ".");
  const std::uint64_t n = std::max<std::uint64_t>(args.count("limit").value_or(10), 1);
  std::vector<const settings::HistoryEntry*> picked;
  for (auto it = all.rbegin(); it != all.rend() && picked.size() < n; ++it) picked.push_back(&*it);
  if (args.text("format") == "text") {
    if (all.empty()) return std::string("No transcription history yet.");
    std::string out;
    for (const auto* e : picked) {
      if (!out.empty()) out += '\n';
      out += "[" + e->timestamp + "] " + entry_text(*e);
    }
    return out;
  }
  std::vector<HistoryItem> items;
  items.reserve(picked.size());
  for (const auto* e : picked) items.push_back(history_item(*e));
  return core::json_text(items);
}

core::Result<std::string> inject_text(const McpToolDeps& deps, const McpToolArgs& args) {
  const std::string text = args.required("text");
  std::optional<std::string> target;
  if (deps.focused_app) {
    if (auto app = deps.focused_app(); app && !app->is_self) target = app->name;
  }
  if (!deps.paste) return core::fail(core::ErrorKind::Unavailable, "no text injector is available");
  if (auto st = deps.paste(text); !st) return core::fail(std::move(st.error()));
  if (deps.record_injection) deps.record_injection(std::move(target), text);
  return std::string("Injected text at the cursor position.");
}

core::Result<std::string> enhance_text(const McpToolDeps& deps, const McpToolArgs& args) {
  McpEnhanceRequest req;
  req.text = args.required("text");
  std::optional<McpFocusedApp> app = deps.focused_app ? deps.focused_app() : std::nullopt;
  if (app && !app->name.empty()) {
    req.app_name = app->name;
    req.app_category = deps.app_category ? deps.app_category(app->name) : std::string("other");
  } else {
    req.app_name = "mcp";
    req.app_category = "automation";
  }
  req.style = args.text("mode").value_or(deps.llm_mode ? deps.llm_mode() : std::string("smart"));
  if (text::is_builtin_style_name(req.style)) req.prediction = req.text;
  if (!deps.enhance) return core::fail(core::ErrorKind::Unavailable, "AI enhancement is not available");
  return deps.enhance(req);
}

}  // namespace

std::string mcp_calendar_events_json(const std::vector<calendar::CalendarEvent>& events) {
  return calendar::calendar_events_json_text(events);
}

std::map<std::string, McpToolHandler, std::less<>> mcp_direct_handlers(const McpToolDeps& deps) {
  return {{"get_history", [deps](const McpToolArgs& a) { return get_history(deps, a); }},
          {"inject_text", [deps](const McpToolArgs& a) { return inject_text(deps, a); }},
          {"enhance_text", [deps](const McpToolArgs& a) { return enhance_text(deps, a); }}};
}

std::map<std::string, McpToolHandler, std::less<>> mcp_calendar_handlers(const McpToolDeps& deps) {
  return {{"get_upcoming_events", [deps](const McpToolArgs& a) -> core::Result<std::string> {
             std::vector<calendar::CalendarEvent> events = deps.calendar_events ? deps.calendar_events()
                                                                                 : std::vector<calendar::CalendarEvent>{};
             const std::uint64_t n = a.count("limit").value_or(10);
             if (events.size() > n) events.resize(n);
             return mcp_calendar_events_json(events);
           }}};
}

}  // namespace quelby::mcp
