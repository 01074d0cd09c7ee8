#include "core/json_strict.h"

#include <fmt/format.h>
#include <simdjson.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace quelby::core {

namespace {

std::string printable(std::string_view s, std::size_t max = 80) { return printable_ascii(s, max); }

// An input iterator that publishes how far the lexer has read, so SAX events
// can name a byte position.
struct CountingIterator {
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  const char* p = nullptr;
  const char** seen = nullptr;

  reference operator*() const { return *p; }
  CountingIterator& operator++() {
    ++p;
    *seen = p;
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator old = *this;
    ++*this;
    return old;
  }
  bool operator==(const CountingIterator& o) const { return p == o.p; }
};

void append_pointer_token(std::string& out, std::string_view key) {
  for (char c : key) {
    if (c == '~')
      out += "~0";
    else if (c == '/')
      out += "~1";
    else
      out.push_back(c);
  }
}

std::string escape_pointer_token(std::string_view key) {
  std::string out;
  append_pointer_token(out, key);
  return out;
}

template <class BasicJson>
class StrictSax {
public:
  using number_integer_t = typename BasicJson::number_integer_t;
  using number_unsigned_t = typename BasicJson::number_unsigned_t;
  using number_float_t = typename BasicJson::number_float_t;
  using string_t = typename BasicJson::string_t;
  using binary_t = typename BasicJson::binary_t;

  StrictSax(const char* begin, const char** seen, const StrictJsonLimits& limits)
      : begin_(begin), seen_(seen), limits_(limits) {}

  bool null() { return add(BasicJson(nullptr)); }
  bool boolean(bool v) { return add(BasicJson(v)); }
  bool number_integer(number_integer_t v) { return add(BasicJson(v)); }
  bool number_unsigned(number_unsigned_t v) { return add(BasicJson(v)); }
  bool number_float(number_float_t v, const string_t& raw) {
    // The lexer turns an integer literal that overflows 64 bits into a float;
    // that would silently change its kind and value.
    if (!limits_.wide_integers_as_floats && raw.find_first_of(".eE") == string_t::npos)
      return refuse(ErrorKind::Parse,
                    fmt::format("integer {} out of range at byte {}", printable(raw), pos()));
    return add(BasicJson(v));
  }
  bool string(string_t& v) { return add(BasicJson(std::move(v))); }
  bool binary(binary_t& v) { return add(BasicJson::binary(std::move(v))); }

  bool start_object(std::size_t) { return open(BasicJson::object()); }
  bool start_array(std::size_t) { return open(BasicJson::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(string_t& k) {
    Frame& f = stack_.back();
    pending_slot_ = kNoSlot;
    bool duplicate = false;
    if constexpr (kOrdered) {
      // The member a repeat lands on, found without a search through the
      // whole object: a short scan while it is small, an index past that.
      const auto& members = members_of(*f.node);
      if (f.index.empty() && members.size() < kSetThreshold) {
        for (std::size_t i = 0; i < members.size(); ++i) {
          if (members[i].first == k) {
            pending_slot_ = i;
            break;
          }
        }
      } else {
        if (f.index.empty())
          for (std::size_t i = 0; i < members.size(); ++i) f.index.emplace(members[i].first, i);
        auto [it, fresh] = f.index.emplace(k, members.size());
        if (!fresh) pending_slot_ = it->second;
      }
      duplicate = pending_slot_ != kNoSlot;
    } else {
      duplicate = f.node->contains(k);
    }
    if (duplicate && !(limits_.allow_duplicate && limits_.allow_duplicate(pointer_, k)))
      return refuse(ErrorKind::Parse,
                    fmt::format("duplicate key \"{}\" at \"{}\" (byte {})", printable(k),
                                printable(pointer_ + "/" + escape_pointer_token(k), 200), pos()));
    pending_key_ = std::move(k);
    return true;
  }

  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) {
    if (error_) return false;  // our own refusal came first
    if (have_root_ && stack_.empty())
      error_ = Error(ErrorKind::Parse,
                     fmt::format("unexpected data after the JSON value at byte {}", position));
    else if (last_read_nul_outside_string(ex))
      error_ = Error(ErrorKind::Parse, fmt::format("invalid JSON at byte {}: unexpected NUL byte", position));
    else
      error_ = Error(ErrorKind::Parse, fmt::format("invalid JSON at byte {}: {}", position,
                                                  json_exception_text(ex.what())));
    return false;
  }

  // The lexer takes a NUL outside a string for the end of the input: a
  // value followed by one parses, and one in the middle reads as cut short.
  // Either way it is a byte that does not belong there. Answers whether the
  // parse stopped at such a byte (a NUL in a string has a message of its own).
  bool stopped_at_nul() const { return *seen_ > begin_ && (*seen_)[-1] == '\0'; }
  std::size_t pos_after_stop() const { return pos(); }

  std::optional<Error>& error() { return error_; }
  BasicJson take() { return std::move(root_); }

private:
  static constexpr std::size_t kSetThreshold = 32;
  static constexpr std::size_t kNoSlot = static_cast<std::size_t>(-1);
  static constexpr bool kOrdered = std::is_same_v<typename BasicJson::object_t, nlohmann::ordered_json::object_t>;

  // An ordered object's members as the vector they are, indexable.
  static auto& members_of(BasicJson& object) {
    return static_cast<typename BasicJson::object_t::Container&>(
        object.template get_ref<typename BasicJson::object_t&>());
  }

  struct Frame {
    BasicJson* node;
    std::size_t parent_pointer = 0;  // the pointer's length before this container's token
    std::unordered_map<std::string, std::size_t> index;  // member positions of a large object
  };

  std::size_t pos() const { return static_cast<std::size_t>(*seen_ - begin_); }

  bool last_read_nul_outside_string(const nlohmann::detail::exception& ex) const {
    return stopped_at_nul() && std::string_view(ex.what()).find("end of input") != std::string_view::npos;
  }

  bool refuse(ErrorKind kind, std::string message) {
    if (!error_) error_ = Error(kind, std::move(message));
    return false;
  }

  // Places a value; answers where it landed.
  BasicJson* place(BasicJson&& v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      have_root_ = true;
      return &root_;
    }
    BasicJson& parent = *stack_.back().node;
    if (parent.is_array()) {
      parent.push_back(std::move(v));
      return &parent.back();
    }
    if constexpr (kOrdered) {
      // The ordered map's own insert searches every member first, which
      // makes a large object quadratic: a new key goes at the end, a repeat
      // onto the member found for it.
      auto& members = members_of(parent);
      if (pending_slot_ == kNoSlot) {
        members.emplace_back(std::move(pending_key_), std::move(v));
        return &members.back().second;
      }
      BasicJson& slot = members[pending_slot_].second;
      slot = std::move(v);
      return &slot;
    } else {
      BasicJson& slot = parent[std::move(pending_key_)];
      slot = std::move(v);
      return &slot;
    }
  }

  bool add(BasicJson&& v) {
    place(std::move(v));
    return true;
  }

  bool open(BasicJson&& v) {
    if (stack_.size() >= limits_.max_depth)
      return refuse(ErrorKind::TooLarge, fmt::format("JSON nested deeper than {} levels at byte {}",
                                                     limits_.max_depth, pos()));
    // The pointer grows by this container's token and shrinks back when it
    // closes: a repeated key is told its object's pointer without the
    // pointer being built again for every repeat.
    const std::size_t parent_pointer = pointer_.size();
    if (!stack_.empty()) {
      pointer_ += '/';
      if (stack_.back().node->is_array()) {
        pointer_ += std::to_string(stack_.back().node->size());
      } else {
        append_pointer_token(pointer_, pending_key_);
      }
    }
    BasicJson* node = place(std::move(v));
    stack_.push_back(Frame{node, parent_pointer, {}});
    return true;
  }

  bool close() {
    pointer_.resize(stack_.back().parent_pointer);
    stack_.pop_back();
    return true;
  }

  const char* begin_;
  const char** seen_;
  StrictJsonLimits limits_;
  BasicJson root_;
  bool have_root_ = false;
  std::vector<Frame> stack_;
  std::string pointer_;  // the JSON pointer of the innermost open container
  string_t pending_key_;
  std::size_t pending_slot_ = kNoSlot;  // the member a repeated key lands on
  std::optional<Error> error_;
};

// The fast road: simdjson validates the whole text (syntax, UTF-8, number
// ranges, trailing data, depth) and the tree is built from its document. It
// only ever answers a tree the SAX road below would build the same; whatever
// it cannot vouch for (any error, a repeated key, a "-0") goes to that road,
// which decides and words the refusal.
// Its depth bounds the recursion of the tree building. The parsers keep
// simdjson's own depth, which is this; a parse's smaller limit is checked
// while its tree is built.
constexpr std::size_t kFastMaxDepth = simdjson::DEFAULT_MAX_DEPTH;

// Texts up to this size are read with the thread's kept parser; a larger one
// gets a parser of its own, so a thread that once read a large file does not
// keep buffers of several times its size.
constexpr std::size_t kKeptParserBytes = std::size_t{256} << 10;

// A parser kept by its thread between parses: making one allocates its
// buffers, which cost more than reading a small message. The trees built
// from it copy every string, so nothing refers to its buffers once a parse
// returns; while one parse uses it, a parse on the same thread takes a
// parser of its own.
struct KeptParser {
  simdjson::dom::parser parser{kKeptParserBytes};
  bool busy = false;
};

class ParserLease {
public:
  explicit ParserLease(std::size_t text_size) {
    thread_local KeptParser kept;
    if (text_size <= kKeptParserBytes && !kept.busy) {
      kept.busy = true;
      kept_ = &kept;
    } else {
      own_.emplace();
    }
  }
  ~ParserLease() {
    if (kept_) kept_->busy = false;
  }
  ParserLease(const ParserLease&) = delete;
  ParserLease& operator=(const ParserLease&) = delete;
  simdjson::dom::parser& get() { return kept_ ? kept_->parser : *own_; }

private:
  KeptParser* kept_ = nullptr;
  std::optional<simdjson::dom::parser> own_;
};

template <class BasicJson>
class FastBuild {
public:
  explicit FastBuild(std::size_t max_depth) : max_depth_(max_depth) {}

  // nullopt: not decided here.
  std::optional<BasicJson> parse(std::string_view text) {
    ParserLease lease(text.size());
    simdjson::dom::parser& parser = lease.get();
    // The parser grows to the text (keeping its depth of kFastMaxDepth);
    // without spare readable bytes after the text, it reads a padded copy.
    simdjson::dom::element root;
    if (parser.parse(text.data(), text.size(), /*realloc_if_needed=*/true).get(root) != simdjson::SUCCESS)
      return std::nullopt;
    BasicJson out;
    if (!build(root, out, 0)) return std::nullopt;
    // simdjson reads "-0" as the integer 0, which the SAX road keeps signed.
    if (saw_zero_ && may_hold_negative_zero(text)) return std::nullopt;
    return out;
  }

private:
  // Whether the text may hold an integer "-0" (outside strings: the "-0" of
  // a UUID or a date inside one is not one). The text is valid JSON here, so
  // such a number follows ':', ',' or '[' (whitespace between) or starts the
  // text, and "-0" is followed by neither '.' nor an exponent. A "-0" inside
  // a string after one of those (", -0") answers true too: the SAX road
  // then reads the text, to the same tree.
  static bool may_hold_negative_zero(std::string_view text) {
    const char* const data = text.data();
    const std::size_t n = text.size();
    for (std::size_t i = 0; i + 1 < n; ++i) {
      const void* minus = std::memchr(data + i, '-', n - 1 - i);
      if (!minus) return false;
      i = static_cast<std::size_t>(static_cast<const char*>(minus) - data);
      if (data[i + 1] != '0') continue;
      const char next = i + 2 < n ? data[i + 2] : ' ';
      if (next == '.' || next == 'e' || next == 'E') continue;
      std::size_t j = i;
      while (j > 0 && (data[j - 1] == ' ' || data[j - 1] == '\n' || data[j - 1] == '\r' || data[j - 1] == '\t')) --j;
      // At the start (or after a byte-order mark, should simdjson ever take one).
      if (j <= 3) return true;
      const char before = data[j - 1];
      if (before == ':' || before == ',' || before == '[') return true;
    }
    return false;
  }

  // A scalar as the SAX road reads it; false for an array or an object.
  bool scalar(simdjson::dom::element e, BasicJson& out) {
    using simdjson::dom::element_type;
    switch (e.type()) {
      case element_type::INT64: {
        const std::int64_t v = e.get_int64().value_unsafe();
        // The SAX road keeps a literal without a sign unsigned.
        if (v >= 0) {
          saw_zero_ = saw_zero_ || v == 0;
          out = BasicJson(static_cast<std::uint64_t>(v));
        } else {
          out = BasicJson(v);
        }
        return true;
      }
      case element_type::UINT64: out = BasicJson(e.get_uint64().value_unsafe()); return true;
      case element_type::DOUBLE: out = BasicJson(e.get_double().value_unsafe()); return true;
      case element_type::STRING: {
        const std::string_view v = e.get_string().value_unsafe();
        out = BasicJson(typename BasicJson::string_t(v.data(), v.size()));
        return true;
      }
      case element_type::BOOL: out = BasicJson(e.get_bool().value_unsafe()); return true;
      case element_type::NULL_VALUE: out = BasicJson(nullptr); return true;
      default: return false;
    }
  }

  bool build(simdjson::dom::element e, BasicJson& out, std::size_t depth) {
    using simdjson::dom::element_type;
    switch (e.type()) {
      case element_type::ARRAY: {
        if (depth >= max_depth_) return false;
        out = BasicJson::array();
        auto& items = out.template get_ref<typename BasicJson::array_t&>();
        simdjson::dom::array a(e);
        items.reserve(a.size());
        for (simdjson::dom::element v : a) {
          items.emplace_back();
          if (!scalar(v, items.back()) && !build(v, items.back(), depth + 1)) return false;
        }
        return true;
      }
      case element_type::OBJECT: {
        if (depth >= max_depth_) return false;
        out = BasicJson::object();
        auto& members = out.template get_ref<typename BasicJson::object_t&>();
        simdjson::dom::object o(e);
        if constexpr (std::is_same_v<typename BasicJson::object_t, nlohmann::ordered_json::object_t>) {
          members.reserve(o.size());
          // Keys into the parser's own copy of the strings, set up only for
          // a large object.
          std::unordered_set<std::string_view> keys;
          for (auto field : o) {
            if (members.size() < kSetThreshold) {
              // Length and first byte first: most keys differ there.
              for (const auto& m : members)
                if (m.first.size() == field.key.size() && (field.key.empty() || m.first[0] == field.key[0]) &&
                    m.first == field.key)
                  return false;
            } else {
              if (keys.empty())
                for (auto f : o) {
                  if (keys.size() == members.size()) break;
                  keys.insert(f.key);
                }
              if (!keys.insert(field.key).second) return false;
            }
            members.emplace_back(std::string(field.key), BasicJson());
            BasicJson& slot = members.back().second;
            if (!scalar(field.value, slot) && !build(field.value, slot, depth + 1)) return false;
          }
        } else {
          for (auto field : o) {
            auto [it, fresh] = members.emplace(std::string(field.key), BasicJson());
            if (!fresh) return false;
            if (!scalar(field.value, it->second) && !build(field.value, it->second, depth + 1)) return false;
          }
        }
        return true;
      }
      default: return scalar(e, out);
    }
  }

  static constexpr std::size_t kSetThreshold = 32;
  std::size_t max_depth_;
  bool saw_zero_ = false;
};

template <class BasicJson>
Result<BasicJson> parse_strict_impl(std::string_view text, const StrictJsonLimits& limits) {
  if (text.size() > limits.max_bytes)
    return fail(ErrorKind::TooLarge, fmt::format("JSON input of {} bytes exceeds the limit of {} bytes",
                                                 text.size(), limits.max_bytes));
  if (limits.max_depth <= kFastMaxDepth && !text.empty())
    if (auto fast = FastBuild<BasicJson>(limits.max_depth).parse(text)) return std::move(*fast);
  const char* seen = text.data();
  StrictSax<BasicJson> sax(text.data(), &seen, limits);
  CountingIterator first{text.data(), &seen};
  CountingIterator last{text.data() + text.size(), &seen};
  bool ok = false;
  try {
    ok = BasicJson::sax_parse(first, last, &sax, nlohmann::detail::input_format_t::json,
                              /*strict=*/true);
  } catch (const nlohmann::json::exception& e) {
    return fail(ErrorKind::Parse, fmt::format("invalid JSON: {}", json_exception_text(e.what())));
  }
  if (sax.error()) return fail(std::move(*sax.error()));
  if (!ok) return fail(ErrorKind::Parse, "invalid JSON");
  if (sax.stopped_at_nul())
    return fail(ErrorKind::Parse,
                fmt::format("unexpected data after the JSON value at byte {}", sax.pos_after_stop()));
  return sax.take();
}

}  // namespace

Result<Json> parse_strict(std::string_view text, const StrictJsonLimits& limits) {
  return parse_strict_impl<Json>(text, limits);
}

Result<nlohmann::json> parse_strict_plain(std::string_view text, const StrictJsonLimits& limits) {
  return parse_strict_impl<nlohmann::json>(text, limits);
}

bool json_nesting_within(std::string_view text, std::size_t max_depth) noexcept {
  std::size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"': in_string = true; break;
      case '[':
      case '{':
        if (++depth > max_depth) return false;
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      default: break;
    }
  }
  return true;
}

}  // namespace quelby::core
