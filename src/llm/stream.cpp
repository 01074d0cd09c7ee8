/*
 * Sends streamed chat requests and gathers the reply's text while passing each piece to a handler.
 * stream_post does the exchange and splits success bodies from error bodies; SseDeltaReader turns
 * the success bytes into lines and DeltaSax picks the text out of each. settle then makes one
 * result of transport, status and reader state. On top sit the cloud and provider requests, used
 * by enhancement and meeting titles, which fall back to a whole reply for providers they do not
 * stream.
 */
#include "llm/stream.h"

#include <chrono>

#include <fmt/format.h>

#include "core/json_io.h"
#include "core/log.h"
#include "core/text.h"
#include "llm/providers.h"
#include "llm/stream_http.h"
#include "llm/tasks.h"
#include "llm/wire.h"

namespace quelby::llm {
namespace wire {

// Only a 2xx body reaches on_body; any other is collected for the error message. The result can
// hold both a head and an error, when the connection fails after the answer began.
StreamExchange stream_post(const LlmClient& client, const core::HttpRequest& request,
                           const std::function<core::StreamAction(std::string_view)>& on_body,
                           std::optional<int> skip_body_of) {
  StreamExchange ex;
  // Set by the head callback and read by the body callback, so a body can be routed only once its
  // head has arrived.
  bool ok_status = false;
  auto res = client.http.send_streaming(
      request,
      [&](const core::HttpResponse& head) {
        ex.got_head = true;
        ex.status = head.status;
        ok_status = head.success();
        // The status is already recorded, so the caller can act on it without waiting for the
        // body.
        if (!ok_status && skip_body_of && head.status == *skip_body_of) return core::StreamAction::Stop;
        return core::StreamAction::Continue;
      },
      [&](std::string_view chunk) {
        if (ok_status) return on_body(chunk);
        // Cannot wrap: each append is cut to the room left, so error_body never exceeds the limit.
        const std::size_t room = kMaxErrorBodyBytes - ex.error_body.size();
        ex.error_body.append(chunk.substr(0, room));
        return ex.error_body.size() >= kMaxErrorBodyBytes ? core::StreamAction::Stop : core::StreamAction::Continue;
      });
  if (!res) ex.error = std::move(res.error());
  return ex;
}

}  // namespace wire

namespace {

constexpr std::string_view kStreamLog = "quelby_lib::llm";


core::HttpRequest stream_request(std::string url, std::string body, const StreamRequest& r) {
  core::HttpRequest req;
  req.method = "POST";
  req.url = std::move(url);
  req.body = std::move(body);
  req.headers.set("Content-Type", "application/json");
  req.headers.set("Accept", "text/event-stream");
  // The same number of seconds bounds the whole request and each silence within it.
  req.timeout = std::chrono::seconds(r.timeout_secs);
  req.idle_timeout = std::chrono::seconds(r.timeout_secs);
  req.cancel = r.cancel;
  return req;
}

// Reads a 2xx stream through `reader` and settles the outcome.
core::Result<StreamedText> finish_stream(wire::StreamExchange& ex, SseDeltaReader& reader) {
  // Cancellation wins over any text already read. Another read error is not returned as a failure:
  // it marks the reader, and the caller gets the partial text with `complete` false. After [DONE]
  // such an error no longer matters.
  if (ex.error) {
    if (ex.error->kind == core::ErrorKind::Cancelled)
      return core::fail(core::ErrorKind::Cancelled, "LLM request cancelled");
    if (!reader.done()) reader.read_failed(*ex.error);
  } else if (!reader.done() && !reader.failed()) {
    reader.finish();
  }
  return reader.take();
}

// The outcome of a streamed exchange: a send failure, an error status (its
// body in the message) or the text read.
core::Result<StreamedText> settle(wire::StreamExchange& ex, SseDeltaReader& reader, std::string_view send_failure,
                                  fmt::format_string<std::string, std::string> status_error) {
  // Without a head there is no status to judge, so this must come first.
  if (!ex.got_head) {
    return core::fail(wire::transport_error(ex.error.value_or(core::Error(core::ErrorKind::Network, "no answer")),
                                            std::string(send_failure)));
  }
  if (ex.status < 200 || ex.status > 299) {
    // A cancel while the error body was being read is reported as a cancel, not as an HTTP error.
    if (ex.error && ex.error->kind == core::ErrorKind::Cancelled)
      return core::fail(core::ErrorKind::Cancelled, "LLM request cancelled");
    return core::fail(core::ErrorKind::Http, fmt::format(status_error, wire::status_text(ex.status), wire::error_detail(ex.error_body)));
  }
  return finish_stream(ex, reader);
}

}  // namespace

SseDeltaReader::SseDeltaReader(DeltaHandler on_delta) : on_delta_(std::move(on_delta)) {
  // The sink holds this object's address, so the reader must stay where it was built; a copied or
  // moved reader would still call back into the old one.
  sink_ = [this](std::string_view line) { return on_line(line); };
}

// Reads one chunk without building a tree: only choices[0].delta.content and
// a top-level error member are kept. A payload that is not JSON fails the
// parse as a whole, as a tree parse would.
class DeltaSax : public nlohmann::json_sax<nlohmann::json> {
public:
  // Stays unset when the member is missing or null, and on_line treats both like an empty piece.
  std::optional<std::string> content;
  bool error = false;
  std::string error_text;
  // False for a payload that is valid JSON but a bare array or scalar, which on_line ignores.
  bool top_object = false;

  // Null has its own kind because "error": null means no error.
  bool null() override { return value(Kind::Null); }
  bool boolean(bool) override { return value(Kind::Other); }
  bool number_integer(number_integer_t) override { return value(Kind::Other); }
  bool number_unsigned(number_unsigned_t) override { return value(Kind::Other); }
  bool number_float(number_float_t, const string_t&) override { return value(Kind::Other); }
  bool binary(binary_t&) override { return value(Kind::Other); }
  bool string(string_t& v) override {
    if (at_content()) content = std::move(v);
    else if (at_error_text()) error_text = std::move(v);
    return value(Kind::Other);
  }
  // Deeper than any answer nests: not one to read.
  bool start_object(std::size_t) override {
    // Returning false aborts the parse, so on_line skips the line as it does malformed JSON.
    if (stack_.size() >= core::kMaxJsonDepth) return false;
    if (stack_.empty()) top_object = true;
    (void)value(Kind::Container);
    // The parent has already counted this value as its element; only then does the new frame go on
    // top.
    stack_.push_back({true, {}, 0, 0});
    return true;
  }
  bool key(string_t& k) override {
    // The key stays in the frame until the next one, so while a nested value is read the stack
    // spells out its path.
    stack_.back().key = std::move(k);
    return true;
  }
  bool end_object() override {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override {
    if (stack_.size() >= core::kMaxJsonDepth) return false;
    (void)value(Kind::Container);
    stack_.push_back({false, {}, 0, 0});
    return true;
  }
  bool end_array() override {
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

private:
  enum class Kind { Null, Container, Other };
  // One open object or array. `key` is used for objects, the two indexes for arrays.
  struct Frame {
    bool object;
    std::string key;
    std::size_t next;  // arrays: index of the next element
    std::size_t cur;   // arrays: index of the element being read
  };

  // Called at the start of every value: array positions move on, and a
  // top-level "error" that is not null is noted.
  bool value(Kind kind) {
    // A value outside any container has no parent to update.
    if (stack_.empty()) return true;
    Frame& top = stack_.back();
    // The first element gets cur 0 and leaves next at 1.
    if (!top.object) top.cur = top.next++;
    // Any value but null counts, even an empty string or object; the text may then be missing.
    if (stack_.size() == 1 && top.object && top.key == "error" && kind != Kind::Null) error = true;
    return true;
  }
  // For {"choices":[{"delta":{"content":"Hi"}}]} the stack at "Hi" is object "choices", array at
  // 0, object "delta", object "content": four frames. Content under choices[1] has cur 1 and is
  // passed over.
  bool at_content() const {
    return stack_.size() == 4 && stack_[0].object && stack_[0].key == "choices" && !stack_[1].object &&
           stack_[1].cur == 0 && stack_[2].object && stack_[2].key == "delta" && stack_[3].object &&
           stack_[3].key == "content";
  }
  // Accepts both shapes, {"error":"text"} and {"error":{"message":"text"}}.
  bool at_error_text() const {
    return !stack_.empty() && stack_[0].object && stack_[0].key == "error" &&
           (stack_.size() == 1 || (stack_.size() == 2 && stack_[1].object && stack_[1].key == "message"));
  }

  std::vector<Frame> stack_;
};

// Returning false ends the reading, on [DONE] or a provider error; lines with nothing to use
// return true.
bool SseDeltaReader::on_line(std::string_view line) {
  const auto payload = sse_data_payload(line);
  if (!payload || payload->empty()) return true;
  // Must be tested before the parse: the marker is not valid JSON and would be skipped as a bad
  // line.
  if (*payload == "[DONE]") {
    done_ = true;
    return false;
  }
  // A fresh parser for each event, so text picked up before a syntax error is thrown away with it.
  DeltaSax sax;
  if (!nlohmann::json::sax_parse(*payload, &sax)) {
    core::log::debug(kStreamLog, "[llm-sse] skipping malformed SSE line: {}", "not valid JSON");
    return true;
  }
  if (!sax.top_object) return true;
  // A provider that fails mid-stream says so in an error member: what came
  // before must not pass as the whole reply.
  if (sax.error) {
    stop_with(core::Error(core::ErrorKind::Http,
                          "provider error: " + (sax.error_text.empty() ? std::string("error") : sax.error_text)));
    return false;
  }
  if (!sax.content || sax.content->empty()) return true;
  // Added before the handler runs, so text_ already includes the piece being handed over.
  text_ += *sax.content;
  if (on_delta_) on_delta_(*sax.content);
  return true;
}

// Only the fact of failure is kept; the message goes to the log, and callers see it as an
// incomplete reply.
void SseDeltaReader::stop_with(const core::Error& error) {
  failed_ = true;
  core::log::warn(kStreamLog, "[llm-sse] read error mid-stream: {}", error.message);
}

core::StreamAction SseDeltaReader::feed(std::string_view chunk) {
  if (done_ || failed_) return core::StreamAction::Stop;
  if (auto s = lines_.feed(chunk, sink_); !s) {
    stop_with(s.error());
    return core::StreamAction::Stop;
  }
  return done_ ? core::StreamAction::Stop : core::StreamAction::Continue;
}

void SseDeltaReader::finish() {
  if (done_ || failed_) return;
  // The last line may lack its line feed and may itself be [DONE], so done_ is looked at only
  // afterwards.
  if (auto s = lines_.finish(sink_); !s) return stop_with(s.error());
  if (!done_) core::log::warn(kStreamLog, "[llm-sse] stream ended without [DONE]; the reply may be incomplete");
}

void SseDeltaReader::read_failed(const core::Error& error) {
  // The first failure stands, and a finished reply cannot be turned into a failed one.
  if (!done_ && !failed_) stop_with(error);
}

// Moves the text out, so call it once, at the end. The flag is true only if [DONE] was seen.
StreamedText SseDeltaReader::take() { return StreamedText{std::move(text_), done_}; }

core::Result<StreamedText> llm_stream_cloud_chat(const LlmClient& client, const StreamRequest& r) {
  nlohmann::json body;  // sorted keys
  // The system prompt is a member of its own here, while llm_stream_provider_chat sends it as the
  // first message.
  body["system"] = r.system_prompt;
  auto messages = nlohmann::json::array();
  for (const auto& m : r.messages) messages.push_back({{"content", m.content}, {"role", m.role}});
  body["messages"] = std::move(messages);
  body["model"] = r.connection.model;
  body["max_tokens"] = r.max_tokens;
  body["temperature"] = wire::temperature(r.temperature);
  body["stream"] = true;
  if (r.prediction && !core::text::is_blank(*r.prediction)) body["prediction"] = {{"content", *r.prediction}, {"type", "content"}};
  if (r.feature) body["feature"] = *r.feature;

  auto req = stream_request(client.endpoints.cloud + "/api/llm/chat/stream", wire::dump(body), r);
  req.headers.set("Authorization", "Bearer " + r.connection.api_key);
  SseDeltaReader reader(r.on_delta);
  // A 401 gets a fixed message, so its body is not read.
  auto ex = wire::stream_post(client, req, [&](std::string_view chunk) { return reader.feed(chunk); }, 401);
  // Must precede settle, which would report 401 like any other error status.
  if (ex.got_head && ex.status == 401) return core::fail(core::ErrorKind::Http, std::string(kSessionExpired));
  return settle(ex, reader, "Failed to reach Quelby Cloud LLM streaming endpoint", "Cloud LLM streaming error ({}): {}");
}

core::Result<StreamedText> llm_stream_provider_chat(const LlmClient& client, const StreamRequest& r) {
  const auto& c = r.connection;
  ChatCompletionRequest request;
  if (!core::text::is_blank(r.system_prompt)) request.messages.push_back({"system", r.system_prompt});
  request.messages.insert(request.messages.end(), r.messages.begin(), r.messages.end());
  // Unlike the cloud request, which sends the model as given, this fills in a default and replaces
  // retired ids.
  request.model = llm_resolve_model(c.provider, c.model);
  auto endpoint = llm_chat_endpoint_url(client.endpoints, c.provider, c.api_key, c.base_url);
  if (!endpoint) return core::fail(endpoint.error());
  request.max_tokens = r.max_tokens;
  request.temperature = r.temperature;
  // Sent to openai only; for other providers the prediction is silently left out.
  if (llm_canonical_provider(c.provider) == "openai" && r.prediction && !core::text::is_blank(*r.prediction))
    request.prediction = *r.prediction;

  auto req = stream_request(endpoint->url, llm_openai_request_body(c.provider, request, true), r);
  llm_apply_provider_headers(req.headers, c.provider, *endpoint);
  SseDeltaReader reader(r.on_delta);
  auto ex = wire::stream_post(client, req, [&](std::string_view chunk) { return reader.feed(chunk); });
  return settle(ex, reader, "Failed to reach LLM API (streaming)", "LLM API error (streaming, {}): {}");
}

core::Result<StreamedText> llm_stream_enhancement(const LlmClient& client, const EnhancementStream& e) {
  const auto& c = e.connection;
  if (auto valid = llm_validate_provider_config(c.provider, c.api_key, c.base_url, "AI enhancement (streaming)");
      !valid)
    return core::fail(valid.error());
  const std::string id = llm_canonical_provider(c.provider);
  StreamRequest r;
  r.connection = c;
  r.system_prompt = e.system_prompt;
  r.messages = {{"user", e.text}};
  r.max_tokens = e.max_tokens;
  r.temperature = 0.3f;
  r.timeout_secs = 30;
  r.prediction = e.prediction;
  r.on_delta = e.on_delta;
  r.cancel = e.cancel;
  if (id == "cloud") return llm_stream_cloud_chat(client, r);
  // custom and self_hosted are not in this list and take the blocking path, though
  // llm_stream_meeting_title streams them.
  if (id == "openai" || id == "groq" || id == "openrouter" || id == "local" || id == "local_embedded")
    return llm_stream_provider_chat(client, r);
  // The caller supplies the whole-reply call for the remaining providers; without it there is
  // nothing to run.
  if (!e.blocking) return core::fail(core::ErrorKind::Unavailable, "AI enhancement is not available");
  auto whole = e.blocking();
  if (!whole) return core::fail(std::move(whole.error()));
  // The handler gets the whole reply as one piece, and none at all when it is empty.
  if (!whole->empty() && e.on_delta) e.on_delta(*whole);
  return StreamedText{std::move(*whole), true};
}

std::string clean_meeting_title(std::string_view reply) {
  std::string_view t = core::text::trim(reply);
  // Quotes go before punctuation, so "Budget Review." in double quotes loses first the quotes,
  // then the full stop. The length test keeps a lone quote from counting as both ends.
  if (t.size() >= 2 && (t.front() == '"' || t.front() == '\'') && t.back() == t.front()) t = t.substr(1, t.size() - 2);
  while (!t.empty() && (t.back() == '.' || t.back() == '!' || t.back() == ':')) t.remove_suffix(1);
  std::string out;
  std::size_t n = 0;
  // Keeps at most eight words and joins them with single blanks, so line breaks in a reply vanish
  // too.
  for (auto word : core::text::split_whitespace(t)) {
    if (n == 8) break;
    if (n++ > 0) out += ' ';
    out += word;
  }
  return out;
}

core::Result<std::string> llm_stream_meeting_title(const LlmClient& client, MeetingTitleSink& sink,
                                                   std::string_view transcript, const LlmConnection& c,
                                                   std::string_view language_code, std::stop_token cancel) {
  // Cleared before any check, so an old title does not remain when the request is refused.
  sink.reset();
  const std::string_view trimmed = core::text::trim(transcript);
  if (core::text::split_whitespace(trimmed).size() < 8)
    return core::fail(core::ErrorKind::Invalid, "Transcript too short to title");
  const std::string_view excerpt = core::text::truncate_bytes(trimmed, 2000);
  if (auto valid = llm_validate_provider_config(c.provider, c.api_key, c.base_url, "meeting title"); !valid)
    return core::fail(valid.error());

  StreamRequest r;
  r.connection = c;
  r.system_prompt = output_language_line(language_code) +
                    "You name meetings. Given a transcript excerpt, return a short, specific title of 3 to 6 words "
                    "capturing the meeting's primary topic, using the title-casing convention appropriate to the "
                    "output language. No quotes, no trailing punctuation, no emoji, no preamble \xE2\x80\x94 output "
                    "only the title itself.";
  r.messages = {{"user", std::string(excerpt)}};
  r.max_tokens = 24;
  r.temperature = 0.3f;
  r.timeout_secs = 20;
  // The sink shows the raw pieces as they come; only the returned title is cleaned, so the two can
  // differ. It is held by reference, which suits a call that ends within this function.
  r.on_delta = [&sink](std::string_view piece) { sink.append(piece); };
  r.cancel = cancel;

  const std::string id = llm_canonical_provider(c.provider);
  std::string text;
  if (id == "cloud") {
    r.feature = "meeting title";
    auto s = llm_stream_cloud_chat(client, r);
    if (!s) return core::fail(std::move(s.error()));
    // A half title is refused, where the enhancement hands partial text to its caller. Pieces
    // already appended stay in the sink.
    if (!s->complete) return core::fail(core::ErrorKind::Network, "The title suggestion was cut off");
    text = std::move(s->text);
  } else if (id == "openai" || id == "groq" || id == "openrouter" || id == "local" || id == "local_embedded" ||
             id == "custom" || id == "self_hosted") {
    auto s = llm_stream_provider_chat(client, r);
    if (!s) return core::fail(std::move(s.error()));
    if (!s->complete) return core::fail(core::ErrorKind::Network, "The title suggestion was cut off");
    text = std::move(s->text);
  } else {
    // Remaining providers answer in one go, with the same token limit, temperature and timeout as
    // the streamed request above; change them together.
    ChatCall call;
    call.provider = c.provider;
    call.system_prompt = r.system_prompt;
    call.messages = r.messages;
    call.api_key = c.api_key;
    call.model = c.model;
    call.base_url = c.base_url;
    call.max_tokens = 24;
    call.temperature = 0.3f;
    call.timeout_secs = 20;
    call.cancel = cancel;
    auto whole = llm_chat_complete(client, std::move(call));
    if (!whole) return core::fail(std::move(whole.error()));
    // Appended before the text is moved away, so the sink is filled on this path as well.
    sink.append(*whole);
    text = std::move(*whole);
  }
  return clean_meeting_title(text);
}

}  // namespace quelby::llm
