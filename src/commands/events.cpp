/*
 * Encodes event payloads as JSON and passes them to a sender, which is either the application
 * handle or an EventEmit sink. Both kinds of overload meet in the same templates, so a recording
 * sink receives exactly the payload text the shell would. The sender's status is discarded
 * throughout.
 */
#include "commands/events.h"

#include "commands/reply.h"
#include "host/shell.h"

namespace quelby::commands {

namespace {

// Through the handle itself or a sink: the encoding is the same.
template <class Send>
void send_string(const Send& send, std::string_view event, std::string_view text) {
  // Text that cannot be encoded gives no value, and the event is then not sent at all.
  if (auto json = encode_string(text)) (void)send(event, *json);
}

// Generic over the JSON type so that an ordered_json reaches the encoder as it is, without a
// conversion that would lose its key order.
template <class Send, class Json>
void send_json(const Send& send, std::string_view event, const Json& payload) {
  if (auto json = encode_json(payload)) (void)send(event, *json);
}

template <class Send>
void send_bool(const Send& send, std::string_view event, bool value) {
  (void)send(event, value ? "true" : "false");
}

// Holds the handle by reference, which is enough because the emit functions use the result only
// within the same call.
auto via(const host::AppHandle& app) {
  return [&app](std::string_view event, std::string_view payload) { return app.emit(event, payload); };
}

}  // namespace

EventEmit app_emit(const host::AppHandle& app) {
  // The handle is captured by value, since the returned function may be kept after the caller's
  // reference is gone.
  return [app](std::string_view event, std::string_view payload) { return app.emit(event, payload); };
}

void emit_string(const host::AppHandle& app, std::string_view event, std::string_view text) {
  send_string(via(app), event, text);
}
void emit_string(const EventEmit& emit, std::string_view event, std::string_view text) { send_string(emit, event, text); }

void emit_json(const host::AppHandle& app, std::string_view event, const nlohmann::json& payload) {
  send_json(via(app), event, payload);
}
void emit_json(const EventEmit& emit, std::string_view event, const nlohmann::json& payload) {
  send_json(emit, event, payload);
}

void emit_ordered_json(const host::AppHandle& app, std::string_view event, const nlohmann::ordered_json& payload) {
  send_json(via(app), event, payload);
}
void emit_ordered_json(const EventEmit& emit, std::string_view event, const nlohmann::ordered_json& payload) {
  send_json(emit, event, payload);
}

void emit_bool_event(const host::AppHandle& app, std::string_view event, bool value) { send_bool(via(app), event, value); }
void emit_bool_event(const EventEmit& emit, std::string_view event, bool value) { send_bool(emit, event, value); }

}  // namespace quelby::commands
