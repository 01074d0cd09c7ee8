#include "commands/events.h"

#include "commands/reply.h"
#include "host/shell.h"

namespace quelby::commands {

void emit_string(const host::AppHandle& app, std::string_view event, std::string_view text) {
  if (auto json = encode_string(text)) (void)app.emit(event, *json);
}

void emit_json(const host::AppHandle& app, std::string_view event, const nlohmann::json& payload) {
  if (auto json = encode_json(payload)) (void)app.emit(event, *json);
}

void emit_ordered_json(const host::AppHandle& app, std::string_view event, const nlohmann::ordered_json& payload) {
  if (auto json = encode_json(payload)) (void)app.emit(event, *json);
}

void emit_bool_event(const host::AppHandle& app, std::string_view event, bool value) {
  (void)app.emit(event, value ? "true" : "false");
}

}  // namespace quelby::commands
