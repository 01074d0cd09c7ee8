/*
 * Runs a chat turn with tools against the cloud proxy, either as one blocking request or as a
 * stream, and turns the answer into whole tool calls. Both ways share the body builder, the status
 * check and the final parse of calls. In a stream, chunks go to the line reader, lines to the
 * stream state, and tool-call fragments into entries addressed by index. Those entries become JSON
 * and then parsed calls only once "[DONE]" has been seen, so a broken stream gives text but no
 * calls.
 */
#include "llm/tool_chat.h"

#include <chrono>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/json_io.h"
#include "core/log.h"
#include "core/text.h"
#include "llm/chat.h"
#include "llm/sse_lines.h"
#include "llm/stream_http.h"
#include "llm/wire.h"

namespace quelby::llm {
namespace {

constexpr std::string_view kToolChatLog = "quelby_lib::llm";


// Unset optionals are left out of the object altogether instead of being sent as null.
nlohmann::json message_json(const ToolChatMessage& m) {
  nlohmann::json out;
  out["role"] = m.role;
  if (m.content) out["content"] = *m.content;
  if (m.tool_calls) out["tool_calls"] = *m.tool_calls;
  if (m.tool_call_id) out["tool_call_id"] = *m.tool_call_id;
  if (m.name) out["name"] = *m.name;
  return out;
}

nlohmann::json tool_json(const ToolDefinition& t) {
  auto params = wire::parse(t.parameters_json);
  // Schema text that does not parse is replaced by an empty object, so one bad definition does not
  // spoil the whole request.
  if (params.is_discarded()) params = nlohmann::json::object();
  return {{"type", t.kind}, {"function", {{"name", t.name}, {"description", t.description}, {"parameters", params}}}};
}

// What one streamed turn has read so far.
class ToolStreamState {
public:
  explicit ToolStreamState(const ToolEventSink& sink) : sink_(sink) {}

  // False ends the reading.
  bool on_line(std::string_view line) {
    const auto payload = sse_data_payload(line);
    // Lines without a data payload carry nothing to read and do not end the stream.
    if (!payload || payload->empty()) return true;
    // The end mark is not JSON, so it has to be tested before the parse. The flag it sets later
    // decides whether tool calls are returned.
    if (*payload == "[DONE]") {
      done = true;
      return false;
    }
    const auto value = wire::parse(*payload);
    if (value.is_discarded()) {
      core::log::debug(kToolChatLog, "[llm-sse-tools] skipping malformed SSE line: {}", "not valid JSON");
      return true;
    }
    if (!value.is_object()) return true;
    if (auto err = value.find("error"); err != value.end() && err->is_string()) {
      // A string error ends the reading and later fails the whole turn, even when some text has
      // already reached the sink.
      error = core::Error(core::ErrorKind::Http, fmt::format("Cloud LLM streaming error: {}", err->get<std::string>()));
      return false;
    }
    auto choices = value.find("choices");
    if (choices == value.end() || !choices->is_array() || choices->empty()) return true;
    // Only the first choice is read.
    const auto& first = (*choices)[0];
    if (!first.is_object()) return true;
    auto delta = first.find("delta");
    if (delta == first.end() || !delta->is_object()) return true;
    // Empty text is passed over, so the sink gets no content event without text.
    if (auto c = delta->find("content"); c != delta->end() && c->is_string() && !c->get_ref<const std::string&>().empty()) {
      content += c->get_ref<const std::string&>();
      if (sink_) sink_(ToolContentEvent{c->get<std::string>()});
    }
    auto calls = delta->find("tool_calls");
    if (calls == delta->end() || !calls->is_array()) return true;
    for (const auto& frag : *calls) fragment(frag);
    return true;
  }

  // Merges one fragment into the entry at its index. For example, index 0 with name "f" and
  // arguments {"x" followed by index 0 with arguments :1} leaves one entry "f" with {"x":1}. A
  // missing, negative or non-integer index counts as 0.
  void fragment(const nlohmann::json& frag) {
    ToolCallEvent ev;
    if (frag.is_object()) {
      if (auto i = frag.find("index"); i != frag.end() && i->is_number_integer()) {
        // Unsigned values are read as such, so one above the signed 64-bit maximum is not turned
        // negative and taken for 0.
        if (i->is_number_unsigned()) {
          ev.index = i->get<std::uint64_t>();
        } else if (i->get<std::int64_t>() >= 0) {
          ev.index = static_cast<std::uint64_t>(i->get<std::int64_t>());
        }
      }
      if (auto id = frag.find("id"); id != frag.end() && id->is_string()) ev.id = id->get<std::string>();
      if (auto fn = frag.find("function"); fn != frag.end() && fn->is_object()) {
        if (auto n = fn->find("name"); n != fn->end() && n->is_string()) ev.name = n->get<std::string>();
        if (auto a = fn->find("arguments"); a != fn->end() && a->is_string()) ev.arguments = a->get<std::string>();
      }
    }
    // An index far past the calls seen is a broken peer, not a call to make
    // room for.
    if (ev.index > entries.size() + kMaxIndexGap) return;
    // Slots opened below the new index stay empty until their own fragments arrive; those that
    // never get a name are dropped in llm_tool_calls_to_json.
    if (ev.index >= entries.size()) entries.resize(ev.index + 1);
    auto& entry = entries[ev.index];
    // The first non-empty id and name stand, and later ones are ignored; only the arguments grow
    // by appending.
    if (ev.id && entry.id.empty()) entry.id = *ev.id;
    if (ev.name && entry.name.empty()) entry.name = *ev.name;
    entry.arguments += ev.arguments;
    // The sink gets the bare fragment, not the merged entry, so a listener that wants whole
    // arguments must join them by index itself.
    if (sink_) sink_(ev);
  }

  // With no entries yet, index 64 is accepted and makes 65 slots, while 65 is dropped without
  // reaching the sink. This bounds how much memory one fragment can claim.
  static constexpr std::uint64_t kMaxIndexGap = 64;

  std::string content;
  std::vector<ToolCallEntry> entries;
  std::optional<core::Error> error;
  bool done = false;

private:
  // Held by reference, so the sink must outlive this state. It may be an empty function, which is
  // why it is tested before each call.
  const ToolEventSink& sink_;
};

}  // namespace

std::string llm_tools_request_body(const ToolTurn& turn, bool stream) {
  nlohmann::json body;  // std::map keys: sorted at every level
  body["system"] = turn.system_prompt;
  auto messages = nlohmann::json::array();
  for (const auto& m : turn.messages) messages.push_back(message_json(m));
  body["messages"] = std::move(messages);
  body["model"] = turn.model;
  body["max_tokens"] = turn.max_tokens;
  body["temperature"] = wire::temperature(turn.temperature);
  // Without tools both keys are absent, so "tool_choice" is never sent on its own.
  if (!turn.tools.empty()) {
    auto tools = nlohmann::json::array();
    for (const auto& t : turn.tools) tools.push_back(tool_json(t));
    body["tools"] = std::move(tools);
    body["tool_choice"] = "auto";
  }
  if (turn.feature && !core::text::is_blank(*turn.feature)) body["feature"] = *turn.feature;
  if (stream) body["stream"] = true;
  return wire::dump(body);
}

core::Status cloud_llm_check_status(int status, std::string_view body) {
  if (status >= 200 && status <= 299) return core::ok();
  // Tested before the general case so that callers get a fixed text they can recognise, without
  // the status or body mixed in.
  if (status == 401) return core::fail(core::ErrorKind::Http, std::string(kSessionExpired));
  return core::fail(core::ErrorKind::Http,
                    fmt::format("Cloud LLM error ({}): {}", wire::status_text(status), wire::error_detail(body)));
}

// Entries without a function object or a string name are skipped, so the result can be shorter
// than the input and positions need not match; a missing id stays empty.
std::vector<NativeToolCall> parse_tool_calls(const std::vector<nlohmann::json>& values) {
  std::vector<NativeToolCall> out;
  for (const auto& v : values) {
    if (!v.is_object()) continue;
    auto fn = v.find("function");
    if (fn == v.end() || !fn->is_object()) continue;
    auto name = fn->find("name");
    if (name == fn->end() || !name->is_string()) continue;
    NativeToolCall call;
    if (auto id = v.find("id"); id != v.end() && id->is_string()) call.id = id->get<std::string>();
    call.name = name->get<std::string>();
    // The default stands when the arguments are missing, not a string, or blank. Other text is
    // kept as it came and is not checked for being JSON.
    call.arguments = "{}";
    if (auto a = fn->find("arguments"); a != fn->end() && a->is_string() && !core::text::is_blank(a->get_ref<const std::string&>()))
      call.arguments = a->get<std::string>();
    out.push_back(std::move(call));
  }
  return out;
}

core::Result<CloudChatAnswer> llm_cloud_chat(const LlmClient& client, const ToolTurn& turn,
                                             std::chrono::seconds timeout) {
  core::HttpRequest req;
  req.method = "POST";
  req.url = client.endpoints.cloud + "/api/llm/chat";
  req.body = llm_tools_request_body(turn);
  req.headers.set("Content-Type", "application/json");
  req.headers.set("Authorization", "Bearer " + turn.session_token);
  req.timeout = timeout;
  req.max_response_bytes = client.max_reply_bytes;
  req.cancel = turn.cancel;
  auto res = client.http.send(req);
  if (!res) {
    core::Error cause = res.error();
    return core::fail(core::wrap_error(std::move(cause), "Failed to reach Quelby Cloud LLM"));
  }
  // The status comes before the parse, because an error body need not be JSON and should be
  // reported by its status.
  if (auto s = cloud_llm_check_status(res->status, res->body); !s) return core::fail(s.error());
  const auto parsed = wire::parse(res->body);
  if (parsed.is_discarded()) {
    auto reason = core::parse(res->body);  // read again only for the position of the fault
    core::Error cause = reason ? core::Error(core::ErrorKind::Parse, "invalid JSON") : reason.error();
    return core::fail(core::wrap_error(std::move(cause), "Failed to parse Cloud LLM response"));
  }
  CloudChatAnswer answer;
  // Valid JSON that is not an object leaves the answer empty and so ends in the "No response"
  // error below.
  if (parsed.is_object()) {
    if (auto t = parsed.find("text"); t != parsed.end() && t->is_string())
      answer.text = std::string(core::text::trim(t->get_ref<const std::string&>()));
    if (auto calls = parsed.find("tool_calls"); calls != parsed.end() && calls->is_array())
      answer.raw_tool_calls.assign(calls->begin(), calls->end());
  }
  answer.tool_calls = parse_tool_calls(answer.raw_tool_calls);
  // The parsed calls count here, not the raw ones: raw entries that all fail to parse are no
  // answer.
  if (answer.text.empty() && answer.tool_calls.empty())
    return core::fail(core::ErrorKind::Parse, "No response from Cloud LLM");
  return answer;
}

std::vector<nlohmann::json> llm_tool_calls_to_json(const std::vector<ToolCallEntry>& entries) {
  std::vector<nlohmann::json> out;
  for (const auto& e : entries) {
    // A nameless entry is a gap in the indexes or a call whose name never came, and cannot be run.
    if (e.name.empty()) continue;
    out.push_back({{"id", e.id},
                   {"type", "function"},
                   {"function", {{"name", e.name}, {"arguments", e.arguments.empty() ? "{}" : e.arguments}}}});
  }
  return out;
}

core::Result<ToolChatResult> llm_chat_with_tools(const LlmClient& client, const ToolTurn& turn,
                                                 const ToolEventSink& sink) {
  core::HttpRequest req;
  req.method = "POST";
  req.url = client.endpoints.cloud + "/api/llm/chat/stream";
  req.body = llm_tools_request_body(turn, true);
  req.headers.set("Content-Type", "application/json");
  req.headers.set("Accept", "text/event-stream");
  req.headers.set("Authorization", "Bearer " + turn.session_token);
  req.timeout = std::chrono::seconds(60);
  req.idle_timeout = std::chrono::seconds(60);
  req.cancel = turn.cancel;

  ToolStreamState state(sink);
  SseLineReader lines;
  // Captures the state by reference; a false from on_line is what stops the line reader.
  const LineSink on_line = [&](std::string_view line) { return state.on_line(line); };
  std::optional<core::Error> read_error;
  auto ex = wire::stream_post(
      client, req,
      [&](std::string_view chunk) {
        if (auto s = lines.feed(chunk, on_line); !s) {
          // A reader failure is noted, not returned, so the text gathered so far survives.
          read_error = s.error();
          return core::StreamAction::Stop;
        }
        return lines.stopped() ? core::StreamAction::Stop : core::StreamAction::Continue;
      },
      401);
  // Without a response head there is no status to judge, so the transport error is the whole
  // story.
  if (!ex.got_head) {
    return core::fail(wire::transport_error(ex.error.value_or(core::Error(core::ErrorKind::Network, "no answer")),
                                            "Failed to reach Quelby Cloud LLM streaming endpoint"));
  }
  // Cancellation goes first, so a cancelled request is not reported as a status or stream failure.
  if (ex.error && ex.error->kind == core::ErrorKind::Cancelled)
    return core::fail(core::ErrorKind::Cancelled, "LLM request cancelled");
  if (auto s = cloud_llm_check_status(ex.status, ex.error_body); !s) return core::fail(s.error());
  if (state.error) return core::fail(*state.error);
  // After a clean end without "[DONE]", finish may still hand over a last line. That line can be
  // the end mark or an error, so both are looked at again afterwards.
  if (!state.done && !read_error && !ex.error) {
    if (auto s = lines.finish(on_line); !s) read_error = s.error();
    if (state.error) return core::fail(*state.error);
  }
  if (!read_error && ex.error) read_error = ex.error;
  if (read_error && !state.done)
    core::log::warn(kToolChatLog, "[llm-sse-tools] read error mid-stream: {}; ending stream", read_error->message);
  else if (!state.done)
    core::log::warn(kToolChatLog, "[llm-sse-tools] stream ended without [DONE]; no tool calls are run");
  // Sent after a broken stream too, but not on the error returns above; it means that no more
  // events follow, not that the turn is complete.
  if (sink) sink(ToolDoneEvent{});

  ToolChatResult result;
  result.content = std::move(state.content);
  // A stream that breaks after a good status is still a success result, so callers must look at
  // this flag before they trust the absence of calls.
  result.complete = state.done;
  if (state.done) {
    result.raw_tool_calls = llm_tool_calls_to_json(state.entries);
    result.tool_calls = parse_tool_calls(result.raw_tool_calls);
  }
  return result;
}

}  // namespace quelby::llm
