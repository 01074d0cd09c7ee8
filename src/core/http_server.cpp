// The server's own logic, free of Beast: request targets, headers, routes and
// the guard around user code. The connections are in http_server_conn.cpp,
// the listener in http_server_listen.cpp.
#include "core/http_server.h"

#include <algorithm>

#include "core/base64.h"
#include "core/http_server_io.h"
#include "core/log.h"
#include "core/panic.h"
#include "core/text.h"

namespace quelby::core {

namespace {

using text::ascii_lower;
using text::ascii_iequals;

// Splits on '&' and '=' before decoding, so "a=1%262" gives a the value "1&2". A name without '='
// gets an empty value, empty parts are skipped, and the last of repeated names wins.
std::map<std::string, std::string> parse_query(std::string_view q) {
  std::map<std::string, std::string> out;
  while (!q.empty()) {
    auto amp = q.find('&');
    auto part = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view{} : q.substr(amp + 1);
    if (part.empty()) continue;
    auto eq = part.find('=');
    std::string key = percent_decode(part.substr(0, eq), true);
    std::string value = eq == std::string_view::npos ? std::string{} : percent_decode(part.substr(eq + 1), true);
    out[std::move(key)] = std::move(value);
  }
  return out;
}

}  // namespace

namespace http_server_detail {

bool wants_close(const HeaderFields& headers) {
  auto it = headers.find(std::string_view("Connection"));
  return it != headers.end() && ascii_iequals(it->second, "close");
}

// A status without exactly three digits, such as 99 or 1000, goes out as 500.
unsigned status_code(int status) {
  return (status < 100 || status > 999) ? 500u : static_cast<unsigned>(status);
}

ServerResponse internal_error() { return ServerResponse::text(500, "internal server error"); }

ServerResponse dropped_answer() {
  return ServerResponse::text(500, "internal server error: the request was dropped unanswered");
}

// Stops whatever user code throws: it is logged under `what` and becomes false, so the caller can
// still send an answer.
bool run_user(std::string_view what, const std::function<void()>& fn) {
  try {
    fn();
    return true;
  } catch (const std::exception& e) {
    log::error(kLog, "[http-server] {} threw: {}", what, e.what());
  } catch (const Panic& p) {
    log::error(kLog, "[http-server] {} panicked: {}", what, p.message());
  } catch (...) {
    log::error(kLog, "[http-server] {} threw a non-standard exception", what);
  }
  return false;
}

// The target is cut at the first '?' before decoding, so "/a%3Fb?x=1" gives the path "/a?b" and
// x=1. A '+' in the path stays a plus. Headers are not filled here; add_header appends them.
ServerRequest begin_request(std::string_view method, std::string_view target, std::string body,
                            std::string peer, std::uint16_t peer_port) {
  ServerRequest out;
  out.method = std::string(method);
  out.target = std::string(target);
  auto qpos = target.find('?');
  out.path = percent_decode(target.substr(0, qpos));
  if (qpos != std::string_view::npos) out.query = parse_query(target.substr(qpos + 1));
  out.body = std::move(body);
  out.peer_address = std::move(peer);
  out.peer_port = peer_port;
  return out;
}

void add_header(ServerRequest& req, std::string_view name, std::string_view value) {
  req.header_list.emplace_back(std::string(name), std::string(value));
  // One search, whether the name is new or repeated.
  auto it = req.headers.lower_bound(name);
  // lower_bound already rules out a key below `name`, so if `name` is not below the key either,
  // the two are equal but for case. "Accept: a" and then "accept: b" leave one map entry "a, b",
  // while header_list keeps both fields.
  if (it != req.headers.end() && !req.headers.key_comp()(name, it->first)) {
    it->second += ", ";
    it->second += value;
    return;
  }
  req.headers.emplace_hint(it, req.header_list.back());
}

// The first match wins, so a prefix route hides later routes under it. The pointer refers into
// `routes` and lasts only while that vector is unchanged.
const WsRoute* find_ws_route(const std::vector<WsRoute>& routes, const std::string& path) {
  for (const auto& route : routes) {
    if (route.path == path || (route.prefix && path.starts_with(route.path))) return &route;
  }
  return nullptr;
}

bool valid_ws_key(const ServerRequest& req) {
  std::optional<std::string_view> key;
  // Reads header_list because the map would have merged two fields into one value and hidden the
  // repetition.
  for (const auto& [name, value] : req.header_list) {
    if (!text::ascii_iequals(name, "Sec-WebSocket-Key")) continue;
    if (key) return false;  // one key, never two
    key = value;
  }
  if (!key) return false;
  auto nonce = base64_decode(text::trim(*key));
  return nonce && nonce->size() == 16;
}

// ---- answers owed ----

namespace {
// The server whose handler or I/O code this thread is running, if any.
thread_local const ServerCore* tl_running_server = nullptr;
thread_local std::size_t tl_io_index = kNotIoThread;
}  // namespace

bool ServerCore::on_own_thread() const { return tl_running_server == this; }

void mark_server_thread(const ServerCore* srv, std::size_t io_index) {
  tl_running_server = srv;
  tl_io_index = io_index;
}

std::size_t io_thread_index() { return tl_io_index; }

std::shared_ptr<Responder::State> ServerCore::owe(std::shared_ptr<AnswerSink> sink, bool keep_alive,
                                                  unsigned version) {
  auto st = std::make_shared<Responder::State>();
  st->server = weak_from_this();
  st->sink = std::move(sink);
  st->keep_alive = keep_alive;
  st->version = version;
  st->stop = stopping.get_token();
  std::lock_guard lk(owed_mu);
  if (owed_closed) {
    // Also makes ~State return at once when this slot is released below.
    st->answered = true;  // nothing to answer: the caller sends the stop answer
    st->sink.reset();
    return nullptr;
  }
  st->id = next_owed++;
  owed.emplace(st->id, st);
  return st;
}

void ServerCore::settle(std::uint64_t id) {
  std::lock_guard lk(owed_mu);
  owed.erase(id);
}

// Runs the user's handler for one slot. While handler_thread is set, an answer given on this
// thread is parked in `held` by State::answer; it is delivered only after the handler has
// returned. An answer from another thread takes its own way out and leaves `held` empty.
void ServerCore::run_handler(const std::shared_ptr<Responder::State>& slot, ServerRequest request, bool on_strand) {
  {
    std::lock_guard lk(slot->mu);
    slot->handler_thread = std::this_thread::get_id();
    slot->handler_on_strand = on_strand;
  }
  if (on_strand) enter_in_place();
  if (deferred) {
    const bool ran = run_user("request handler", [&] { deferred(std::move(request), Responder(slot)); });
    // Has no effect if the handler had answered before it threw, since the first answer wins.
    if (!ran) slot->answer(internal_error());
  } else {
    auto res = guarded("request handler", [&] { return handler(request); });
    slot->answer(res ? std::move(*res) : internal_error());
  }
  if (on_strand) leave_in_place();
  std::optional<ServerResponse> held;
  std::shared_ptr<AnswerSink> sink;
  bool keep = false;
  {
    std::lock_guard lk(slot->mu);
    // Must be cleared once the handler is done: a deferred answer given later on this same thread
    // would otherwise be parked in `held` with nobody left to deliver it.
    slot->handler_thread = {};
    slot->handler_on_strand = false;
    if (slot->held) {
      held = std::move(slot->held);
      slot->held.reset();
      sink = std::move(slot->sink);
      keep = slot->keep_alive;
    }
  }
  if (!held || !sink) return;
  const unsigned version = slot->version;
  if (!on_strand) {
    // Off the strand the delivery is posted; the lambda's copy of `sink` keeps the connection
    // object alive until it has run.
    sink->post([sink, res = std::move(*held), keep, version]() mutable { sink->deliver(std::move(res), keep, version); });
  } else {
    sink->deliver(std::move(*held), keep, version);
  }
}

}  // namespace http_server_detail

// ---- Responder -------------------------------------------------------------

using http_server_detail::AnswerSink;
using http_server_detail::ServerCore;

// Runs when the last reference to an unanswered slot goes, for example when a deferred handler
// drops its Responder without responding.
Responder::State::~State() {
  if (answered) return;
  // A job that a stop dropped before the stop's own answer reached it gets
  // the stop answer, not the one for a handler that forgot to answer.
  auto srv = server.lock();
  answer(srv && srv->stopped.load() ? srv->opts.stop_response : http_server_detail::dropped_answer());
}

// Settles the slot once: the first caller sets `answered` under the lock and later ones get false.
// The response then takes one of three ways: parked for run_handler, sent from outside the strand
// for a stop, or posted to the sink. True means this call's response was accepted, not that it has
// reached the peer.
bool Responder::State::answer(ServerResponse response, bool from_stop) {
  // Declared first, so released last: when this holds the last reference
  // to a stopped server, its io_context must outlive the connection's socket.
  std::shared_ptr<ServerCore> srv;
  std::shared_ptr<AnswerSink> to;
  std::shared_ptr<AnswerSink> outside;
  {
    std::lock_guard lk(mu);
    if (answered) return false;
    // A handler that stops its own server still gives its own answer.
    if (from_stop && handler_thread == std::this_thread::get_id()) return false;
    answered = true;
    srv = server.lock();
    // With the server or the sink gone there is nowhere to send to; the slot still counts as
    // answered, so the destructor does not try again.
    if (!srv || !sink) {
      sink.reset();
      return false;
    }
    // Outside a handler run handler_thread is the default id, which no running thread has, so this
    // is false then.
    if (handler_thread == std::this_thread::get_id()) {
      held = std::move(response);
    } else if (from_stop && handler_on_strand && handler_thread != std::thread::id{}) {
      // The handler holds the strand (perhaps the only I/O thread): the stop
      // answer cannot wait for it.
      outside = std::move(sink);
    } else {
      to = std::move(sink);
    }
  }
  // Called after `mu` is released, so the slot's lock and owed_mu are never held together here.
  srv->settle(id);
  if (outside) {
    // The response is passed without a move because a refusal falls back to posting the same
    // response below.
    if (outside->answer_from_outside(response, version)) return true;
    to = std::move(outside);
  }
  if (!to) return true;
  const bool keep = keep_alive;
  const unsigned v = version;
  to->post([to, response = std::move(response), keep, v]() mutable { to->deliver(std::move(response), keep, v); });
  return true;
}

Responder::Responder(std::shared_ptr<State> state) : state_(std::move(state)) {}

bool Responder::respond(ServerResponse response) const { return state_ && state_->answer(std::move(response)); }

// An empty Responder owes nothing and so counts as answered.
bool Responder::answered() const {
  if (!state_) return true;
  std::lock_guard lk(state_->mu);
  return state_->answered;
}

// Without a slot this is a default token, on which a stop is never requested.
std::stop_token Responder::stop_token() const { return state_ ? state_->stop : std::stop_token{}; }

// ---- small public helpers ----------------------------------------------------

bool HeaderNameLess::operator()(std::string_view a, std::string_view b) const {
  // Folds ASCII case only. Names that differ just in case are equivalent to the map, so "Host" and
  // "host" share one entry.
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                      [](char x, char y) { return ascii_lower(x) < ascii_lower(y); });
}

std::string ServerRequest::header(std::string_view name) const {
  auto it = headers.find(name);
  return it == headers.end() ? std::string{} : it->second;
}

// Tells an absent parameter (nullopt) from one given without a value (empty string), which
// header() does not do for fields.
std::optional<std::string> ServerRequest::query_param(std::string_view name) const {
  auto it = query.find(std::string(name));
  if (it == query.end()) return std::nullopt;
  return it->second;
}

ServerResponse ServerResponse::text(int status, std::string body, std::string content_type) {
  ServerResponse r;
  r.status = status;
  r.headers["Content-Type"] = std::move(content_type);
  r.body = std::move(body);
  return r;
}

ServerResponse ServerResponse::json(int status, std::string body) {
  return text(status, std::move(body), "application/json");
}

// Decodes in a single pass, so "%2541" becomes "%41" and not "A". A '%' without two hex digits
// after it is copied as it stands: "100%" stays "100%".
std::string percent_decode(std::string_view text, bool plus_as_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%' && i + 2 < text.size()) {
      int hi = text::hex_digit_value(text[i + 1]);
      int lo = text::hex_digit_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        // "%41" gives 4 * 16 + 1 = 65, 'A'. The continue skips the plus rule, so "%2B" stays a
        // plus even with plus_as_space.
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(plus_as_space && c == '+' ? ' ' : c);
  }
  return out;
}

}  // namespace quelby::core
