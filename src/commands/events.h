#pragma once
// Events with a JSON payload: encoded here so every sender escapes text the
// same way and text that is not UTF-8 drops the event instead of throwing.
#include <functional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/result.h"

namespace quelby::host {
class AppHandle;
}

namespace quelby::commands {

// Where code below the arms sends its events: the shell's emit (app_emit)
// or a recording in tests. The answer is the sending's.
using EventEmit = std::function<core::Status(std::string_view event, std::string_view payload_json)>;
EventEmit app_emit(const host::AppHandle& app);

// Sends `event` with `text` as a JSON string; an encoding or delivery
// failure is dropped, as events are best effort.
void emit_string(const host::AppHandle& app, std::string_view event, std::string_view text);
void emit_string(const EventEmit& emit, std::string_view event, std::string_view text);
// The same with `payload` as the event's JSON.
void emit_json(const host::AppHandle& app, std::string_view event, const nlohmann::json& payload);
void emit_json(const EventEmit& emit, std::string_view event, const nlohmann::json& payload);
// Keys in the order they were added.
void emit_ordered_json(const host::AppHandle& app, std::string_view event, const nlohmann::ordered_json& payload);
void emit_ordered_json(const EventEmit& emit, std::string_view event, const nlohmann::ordered_json& payload);
// The bare JSON `true` or `false`.
void emit_bool_event(const host::AppHandle& app, std::string_view event, bool value);
void emit_bool_event(const EventEmit& emit, std::string_view event, bool value);

}  // namespace quelby::commands
