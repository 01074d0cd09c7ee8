#include "notes/store/notes_json.h"

#include <array>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "core/text.h"
#include "settings/json_text.h"
#include "settings/settings_lists.h"

namespace quelby::notes {

// ---------------------------------------------------------------- writing

namespace {

// Field helpers over the settings writers' JSON text writer, which also
// repairs ill-formed UTF-8 so a caller's bad bytes never make the file
// unreadable.
class Out {
public:
  Out(std::string& s, bool pretty) : w_(s, pretty) {}

  void open_object() { w_.begin_object(); }
  void close_object() { w_.end_object(); }
  void open_array() { w_.begin_array(); }
  void close_array() { w_.end_array(); }
  void key(std::string_view k) { w_.key(k); }
  void str(std::string_view v) { w_.string(v); }
  void number(std::uint64_t v) { w_.u64(v); }

  void str_field(std::string_view k, std::string_view v) {
    w_.key(k);
    w_.string(v);
  }
  void opt_field(std::string_view k, const std::optional<std::string>& v) {
    w_.key(k);
    if (v) w_.string(*v);
    else w_.null();
  }
  void bool_field(std::string_view k, bool v) {
    w_.key(k);
    w_.boolean(v);
  }
  void strings_field(std::string_view k, const std::vector<std::string>& v) {
    w_.key(k);
    w_.begin_array();
    for (const auto& e : v) w_.string(e);
    w_.end_array();
  }
  void numbers_field(std::string_view k, const std::vector<std::uint32_t>& v) {
    w_.key(k);
    w_.begin_array();
    for (auto e : v) w_.u64(e);
    w_.end_array();
  }
  void lead_times_field(const std::optional<std::vector<std::uint32_t>>& v) {
    if (v) {
      numbers_field("lead_times", *v);
    } else {
      w_.key("lead_times");
      w_.null();
    }
  }

private:
  settings::detail::JsonText w_;
};

void write_notebook(Out& o, const Notebook& b) {
  o.open_object();
  o.str_field("id", b.id);
  o.str_field("name", b.name);
  o.str_field("created_at", b.created_at);
  o.str_field("updated_at", b.updated_at);
  if (b.deleted_at) o.str_field("deleted_at", *b.deleted_at);
  o.close_object();
}

void write_note(Out& o, const Note& n) {
  o.open_object();
  o.str_field("id", n.id);
  o.str_field("notebook_id", n.notebook_id);
  o.str_field("title", n.title);
  o.str_field("content", n.content);
  o.str_field("created_at", n.created_at);
  o.str_field("updated_at", n.updated_at);
  o.str_field("source", note_source_name(n.source));
  o.strings_field("tags", n.tags);
  o.opt_field("raw_transcription", n.raw_transcription);
  o.opt_field("current_revision", n.current_revision);
  o.strings_field("outgoing_links", n.outgoing_links);
  o.strings_field("unresolved_links", n.unresolved_links);
  if (n.deleted_at) o.str_field("deleted_at", *n.deleted_at);
  o.opt_field("meeting_id", n.meeting_id);
  o.bool_field("is_todo", n.is_todo);
  o.opt_field("todo_due", n.todo_due);
  o.opt_field("todo_completed", n.todo_completed);
  o.opt_field("reminder_at", n.reminder_at);
  o.bool_field("reminder_fired", n.reminder_fired);
  o.bool_field("todo_due_fired", n.todo_due_fired);
  o.lead_times_field(n.lead_times);
  o.numbers_field("lead_fired", n.lead_fired);
  o.close_object();
}

void write_revision_source(Out& o, const RevisionSource& s) {
  if (s.kind != RevisionSource::Kind::AiAction) {
    o.str(revision_source_name(s.kind));
    return;
  }
  o.open_object();
  o.str_field("AiAction", s.action);
  o.close_object();
}

void write_revision(Out& o, const NoteRevision& r) {
  o.open_object();
  o.str_field("revision_id", r.revision_id);
  o.str_field("note_id", r.note_id);
  o.opt_field("parent_revision_id", r.parent_revision_id);
  o.str_field("title", r.title);
  o.str_field("content", r.content);
  o.strings_field("tags", r.tags);
  o.str_field("timestamp", r.timestamp);
  o.key("source");
  write_revision_source(o, r.source);
  o.close_object();
}

void write_tombstone(Out& o, const Tombstone& t) {
  o.open_object();
  o.str_field("id", t.id);
  o.str_field("kind", t.kind);
  o.str_field("deleted_at", t.deleted_at);
  if (t.by_user) o.bool_field("by_user", true);
  o.close_object();
}

template <class T, class Fn>
void write_list(Out& o, const std::vector<T>& items, Fn&& each) {
  o.open_array();
  for (const auto& item : items) each(o, item);
  o.close_array();
}

template <class T, class Fn>
std::string compact_list(const std::vector<T>& items, Fn&& each) {
  std::string s;
  Out o(s, false);
  write_list(o, items, each);
  return s;
}

std::size_t estimate_size(const NotesStore& store) {
  std::size_t n = 64;
  for (const auto& note : store.notes) n += note.content.size() + note.title.size() + 700;
  for (const auto& r : store.revisions) n += r.content.size() + r.title.size() + 300;
  n += store.notebooks.size() * 160 + store.tombstones.size() * 120;
  return n;
}

}  // namespace

std::string notes_store_to_json(const NotesStore& store) {
  std::string s;
  notes_store_write_json(s, store);
  return s;
}

void notes_store_write_json(std::string& s, const NotesStore& store) {
  s.clear();
  s.reserve(estimate_size(store));
  Out o(s, true);
  o.open_object();
  o.key("notebooks");
  write_list(o, store.notebooks, write_notebook);
  o.key("notes");
  write_list(o, store.notes, write_note);
  o.key("revisions");
  write_list(o, store.revisions, write_revision);
  o.key("tombstones");
  write_list(o, store.tombstones, write_tombstone);
  if (store.sync_reset_at) o.str_field("sync_reset_at", *store.sync_reset_at);
  o.close_object();
}

void lead_times_pretty_to_json(std::string& out, const std::optional<std::vector<std::uint32_t>>& lead_times,
                               int indent) {
  out += "\"lead_times\": ";
  if (!lead_times) {
    out += "null";
    return;
  }
  if (lead_times->empty()) {
    out += "[]";
    return;
  }
  out.push_back('[');
  bool first = true;
  for (auto v : *lead_times) {
    if (!first) out.push_back(',');
    first = false;
    out.push_back('\n');
    out.append(static_cast<std::size_t>(indent) + 2, ' ');
    fmt::format_to(std::back_inserter(out), "{}", v);
  }
  out.push_back('\n');
  out.append(static_cast<std::size_t>(indent), ' ');
  out.push_back(']');
}

void lead_times_to_json(std::string& out, const std::optional<std::vector<std::uint32_t>>& lead_times, bool first) {
  if (!first) out.push_back(',');
  out += "\"lead_times\":";
  if (!lead_times) {
    out += "null";
    return;
  }
  out.push_back('[');
  for (std::size_t i = 0; i < lead_times->size(); ++i) {
    if (i) out.push_back(',');
    fmt::format_to(std::back_inserter(out), "{}", (*lead_times)[i]);
  }
  out.push_back(']');
}

namespace {
template <class T, class Fn>
std::string compact_one(const T& record, Fn&& write, std::size_t reserve = 256) {
  std::string s;
  s.reserve(reserve);
  Out o(s, false);
  write(o, record);
  return s;
}
}  // namespace

std::string note_to_json(const Note& note) { return compact_one(note, write_note, note.content.size() + 512); }
std::string notes_to_json(const std::vector<Note>& notes) { return compact_list(notes, write_note); }
std::string note_refs_to_json(const std::vector<const Note*>& notes) {
  std::size_t reserve = 2;
  for (const Note* n : notes) reserve += n->content.size() + n->title.size() + 512;
  std::string s;
  s.reserve(reserve);
  Out o(s, false);
  o.open_array();
  for (const Note* n : notes) write_note(o, *n);
  o.close_array();
  return s;
}
std::string notebook_to_json(const Notebook& notebook) { return compact_one(notebook, write_notebook); }
std::string notebooks_to_json(const std::vector<Notebook>& notebooks) {
  return compact_list(notebooks, write_notebook);
}
std::string note_revision_to_json(const NoteRevision& revision) {
  return compact_one(revision, write_revision, revision.content.size() + 256);
}
std::string note_revisions_to_json(const std::vector<NoteRevision>& revisions) {
  return compact_list(revisions, write_revision);
}

std::string note_graph_to_json(const NoteGraph& graph) {
  std::string s;
  Out o(s, false);
  o.open_object();
  o.key("nodes");
  write_list(o, graph.nodes, [](Out& w, const GraphNode& n) {
    w.open_object();
    w.str_field("id", n.id);
    w.str_field("title", n.title);
    w.str_field("notebook_id", n.notebook_id);
    w.key("tag_count");
    w.number(n.tag_count);
    w.close_object();
  });
  o.key("edges");
  write_list(o, graph.edges, [](Out& w, const GraphEdge& e) {
    w.open_object();
    w.str_field("source", e.source);
    w.str_field("target", e.target);
    w.close_object();
  });
  o.close_object();
  return s;
}

// ---------------------------------------------------------------- reading

namespace {

// A reader for exactly the notes.json schema. Faster than building a
// generic tree first (the file holds every note's text), and it keeps the
// store's own rules: repeated keys, wrong types and unknown enumeration
// names make the whole text unreadable.
class Reader {
public:
  explicit Reader(std::string_view text) : p_(text.data()), begin_(text.data()), end_(text.data() + text.size()) {}

  bool failed() const { return !error_.empty(); }
  const std::string& error() const { return error_; }

  bool fail(std::string_view what) {
    if (error_.empty()) error_ = fmt::format("{} at byte {}", what, p_ - begin_);
    return false;
  }

  void ws() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }
  bool at_end() {
    ws();
    return p_ == end_;
  }
  char peek() {
    ws();
    return p_ < end_ ? *p_ : '\0';
  }
  bool consume(char c) {
    if (peek() != c) return false;
    ++p_;
    return true;
  }
  bool expect(char c) { return consume(c) || fail(fmt::format("expected '{}'", c)); }

  bool literal(std::string_view word) {
    ws();
    if (static_cast<std::size_t>(end_ - p_) < word.size() || std::memcmp(p_, word.data(), word.size()) != 0)
      return fail("invalid literal");
    p_ += word.size();
    return true;
  }
  bool null_next() { return peek() == 'n'; }

  bool string(std::string& out) {
    if (peek() != '"') return fail("expected a string");
    ++p_;
    out.clear();
    const char* run = p_;
    while (true) {
      // Copy plain bytes in one go; the text was checked for UTF-8 already.
      while (p_ < end_ && *p_ != '"' && *p_ != '\\' && static_cast<unsigned char>(*p_) >= 0x20) ++p_;
      out.append(run, static_cast<std::size_t>(p_ - run));
      if (p_ == end_) return fail("unterminated string");
      char c = *p_;
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c != '\\') return fail("control character in a string");
      if (++p_ == end_) return fail("unterminated string");
      switch (*p_++) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          std::uint32_t cp = 0;
          if (!hex4(cp)) return false;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            std::uint32_t lo = 0;
            if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return fail("lone surrogate");
            p_ += 2;
            if (!hex4(lo)) return false;
            if (lo < 0xDC00 || lo > 0xDFFF) return fail("lone surrogate");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            return fail("lone surrogate");
          }
          core::text::append_char(out, static_cast<char32_t>(cp));
          break;
        }
        default: return fail("invalid escape");
      }
      run = p_;
    }
  }

  bool boolean(bool& out) {
    char c = peek();
    if (c == 't') return literal("true") && (out = true, true);
    if (c == 'f') return literal("false") && (out = false, true);
    return fail("expected true or false");
  }

  bool u32(std::uint32_t& out) {
    ws();
    if (p_ == end_ || *p_ < '0' || *p_ > '9') return fail("expected a non-negative integer");
    std::uint64_t v = 0;
    const char* start = p_;
    while (p_ < end_ && *p_ >= '0' && *p_ <= '9') {
      v = v * 10 + static_cast<std::uint64_t>(*p_ - '0');
      if (v > std::numeric_limits<std::uint32_t>::max()) return fail("number out of range");
      ++p_;
    }
    if (*start == '0' && p_ - start > 1) return fail("leading zero");
    if (p_ < end_ && (*p_ == '.' || *p_ == 'e' || *p_ == 'E')) return fail("expected an integer");
    out = static_cast<std::uint32_t>(v);
    return true;
  }

  bool opt_string(std::optional<std::string>& out) {
    if (null_next()) {
      out.reset();
      return literal("null");
    }
    out.emplace();
    return string(*out);
  }

  bool strings(std::vector<std::string>& out) {
    out.clear();
    if (!expect('[')) return false;
    if (consume(']')) return true;
    do {
      out.emplace_back();
      if (!string(out.back())) return false;
    } while (consume(','));
    return expect(']');
  }

  bool numbers(std::vector<std::uint32_t>& out) {
    out.clear();
    if (!expect('[')) return false;
    if (consume(']')) return true;
    do {
      out.emplace_back();
      if (!u32(out.back())) return false;
    } while (consume(','));
    return expect(']');
  }

  // Any JSON value, read and dropped; nesting is counted, not recursed.
  bool skip_value() {
    std::string scratch;
    std::vector<char> stack;
    std::vector<std::vector<std::string>> keys;  // keys seen per open object
    while (true) {
      char c = peek();
      if (c == '{') {
        ++p_;
        stack.push_back('}');
        keys.emplace_back();
        if (consume('}')) {
          stack.pop_back();
          keys.pop_back();
        } else {
          if (!object_key(scratch, keys.back())) return false;
          continue;
        }
      } else if (c == '[') {
        ++p_;
        stack.push_back(']');
        if (consume(']')) stack.pop_back();
        else continue;
      } else if (c == '"') {
        if (!string(scratch)) return false;
      } else if (c == 't' || c == 'f') {
        bool b = false;
        if (!boolean(b)) return false;
      } else if (c == 'n') {
        if (!literal("null")) return false;
      } else if (!number()) {
        return false;
      }
      // After a value: close what ends here, or move to the next element.
      while (true) {
        if (stack.empty()) return true;
        if (consume(',')) {
          if (stack.back() == '}' && !object_key(scratch, keys.back())) return false;
          break;
        }
        if (!expect(stack.back())) return false;
        if (stack.back() == '}') keys.pop_back();
        stack.pop_back();
      }
    }
  }

  // `"key":` of an object being skipped; repeated keys are refused there too.
  bool object_key(std::string& scratch, std::vector<std::string>& seen) {
    if (!string(scratch)) return false;
    for (const auto& k : seen)
      if (k == scratch) return fail(fmt::format("duplicate field `{}`", scratch));
    seen.push_back(scratch);
    return expect(':');
  }

  bool number() {
    ws();
    const char* start = p_;
    if (p_ < end_ && *p_ == '-') ++p_;
    const char* digits = p_;
    while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    if (p_ == digits) return fail("unexpected character");
    if (*digits == '0' && p_ - digits > 1) return fail("leading zero");
    if (p_ < end_ && *p_ == '.') {
      const char* f = ++p_;
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
      if (p_ == f) return fail("invalid number");
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      const char* e = p_;
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
      if (p_ == e) return fail("invalid number");
    }
    return p_ > start;
  }

private:
  bool hex4(std::uint32_t& out) {
    if (end_ - p_ < 4) return fail("invalid \\u escape");
    out = 0;
    for (int i = 0; i < 4; ++i) {
      char c = *p_++;
      out <<= 4;
      if (c >= '0' && c <= '9') out |= static_cast<std::uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f') out |= static_cast<std::uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') out |= static_cast<std::uint32_t>(c - 'A' + 10);
      else return fail("invalid \\u escape");
    }
    return true;
  }

  const char* p_;
  const char* begin_;
  const char* end_;
  std::string error_;
};

// One record type's fields: their names in writing order, which are
// required, and how each is read.
template <class Rec>
struct Fields {
  std::vector<std::string_view> names;
  std::uint32_t required = 0;  // bit i: field i must be given
  bool (*read)(Reader&, Rec&, std::size_t index);
};

int field_index(const std::vector<std::string_view>& names, std::string_view key) {
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == key) return static_cast<int>(i);
  return -1;
}

// An object with the fields in any order, or an array of the values in
// writing order (trailing fields that are not required may be left out).
template <class Rec>
bool read_record(Reader& r, Rec& rec, const Fields<Rec>& f, std::string_view what) {
  std::uint32_t seen = 0;
  if (r.consume('[')) {
    std::size_t i = 0;
    if (!r.consume(']')) {
      do {
        if (i >= f.names.size()) return r.fail(fmt::format("too many values for a {}", what));
        if (!f.read(r, rec, i)) return false;
        seen |= 1u << i;
        ++i;
      } while (r.consume(','));
      if (!r.expect(']')) return false;
    }
  } else {
    if (!r.expect('{')) return false;
    std::string key;
    std::vector<std::string> unknown;
    if (!r.consume('}')) {
      do {
        if (!r.string(key) || !r.expect(':')) return false;
        int idx = field_index(f.names, key);
        if (idx < 0) {
          for (const auto& k : unknown)
            if (k == key) return r.fail(fmt::format("duplicate field `{}`", key));
          unknown.push_back(key);
          if (!r.skip_value()) return false;
          continue;
        }
        auto bit = 1u << static_cast<unsigned>(idx);
        if (seen & bit) return r.fail(fmt::format("duplicate field `{}`", key));
        seen |= bit;
        if (!f.read(r, rec, static_cast<std::size_t>(idx))) return false;
      } while (r.consume(','));
      if (!r.expect('}')) return false;
    }
  }
  std::uint32_t missing = f.required & ~seen;
  if (missing) {
    for (std::size_t i = 0; i < f.names.size(); ++i)
      if (missing & (1u << i)) return r.fail(fmt::format("missing field `{}` in a {}", f.names[i], what));
  }
  return true;
}

template <class Rec>
bool read_list(Reader& r, std::vector<Rec>& out, const Fields<Rec>& f, std::string_view what) {
  out.clear();
  if (!r.expect('[')) return false;
  if (r.consume(']')) return true;
  do {
    out.emplace_back();
    if (!read_record(r, out.back(), f, what)) return false;
  } while (r.consume(','));
  return r.expect(']');
}

bool read_note_source(Reader& r, NoteSource& out) {
  std::string name;
  if (!r.string(name)) return false;
  auto s = note_source_from_name(name);
  if (!s) return r.fail(fmt::format("unknown note source `{}`", name));
  out = *s;
  return true;
}

std::optional<RevisionSource::Kind> unit_revision_kind(std::string_view name) {
  using K = RevisionSource::Kind;
  for (K k : {K::UserEdit, K::VoiceDictation, K::VoiceInstruction, K::SyncMerge, K::Restored})
    if (revision_source_name(k) == name) return k;
  return std::nullopt;
}

bool read_revision_source(Reader& r, RevisionSource& out) {
  std::string name;
  if (r.peek() == '"') {
    if (!r.string(name)) return false;
    auto k = unit_revision_kind(name);
    if (!k) return r.fail(fmt::format("unknown revision source `{}`", name));
    out = RevisionSource::of(*k);
    return true;
  }
  if (!r.expect('{') || !r.string(name) || !r.expect(':')) return false;
  if (name == "AiAction") {
    out.kind = RevisionSource::Kind::AiAction;
    if (!r.string(out.action)) return false;
  } else if (auto k = unit_revision_kind(name)) {
    if (!r.literal("null")) return false;
    out = RevisionSource::of(*k);
  } else {
    return r.fail(fmt::format("unknown revision source `{}`", name));
  }
  return r.expect('}');
}

const Fields<Notebook>& notebook_fields() {
  static const Fields<Notebook> f{
      {"id", "name", "created_at", "updated_at", "deleted_at"}, 0b00111, [](Reader& r, Notebook& b, std::size_t i) {
        switch (i) {
          case 0: return r.string(b.id);
          case 1: return r.string(b.name);
          case 2: return r.string(b.created_at);
          case 3: return r.string(b.updated_at);
          default: return r.opt_string(b.deleted_at);
        }
      }};
  return f;
}

const Fields<Note>& note_fields() {
  static const Fields<Note> f{
      {"id", "notebook_id", "title", "content", "created_at", "updated_at", "source", "tags", "raw_transcription",
       "current_revision", "outgoing_links", "unresolved_links", "deleted_at", "meeting_id", "is_todo", "todo_due",
       "todo_completed", "reminder_at", "reminder_fired", "todo_due_fired", "lead_times", "lead_fired"},
      0xFF, [](Reader& r, Note& n, std::size_t i) {
        switch (i) {
          case 0: return r.string(n.id);
          case 1: return r.string(n.notebook_id);
          case 2: return r.string(n.title);
          case 3: return r.string(n.content);
          case 4: return r.string(n.created_at);
          case 5: return r.string(n.updated_at);
          case 6: return read_note_source(r, n.source);
          case 7: return r.strings(n.tags);
          case 8: return r.opt_string(n.raw_transcription);
          case 9: return r.opt_string(n.current_revision);
          case 10: return r.strings(n.outgoing_links);
          case 11: return r.strings(n.unresolved_links);
          case 12: return r.opt_string(n.deleted_at);
          case 13: return r.opt_string(n.meeting_id);
          case 14: return r.boolean(n.is_todo);
          case 15: return r.opt_string(n.todo_due);
          case 16: return r.opt_string(n.todo_completed);
          case 17: return r.opt_string(n.reminder_at);
          case 18: return r.boolean(n.reminder_fired);
          case 19: return r.boolean(n.todo_due_fired);
          case 20:
            if (r.null_next()) {
              n.lead_times.reset();
              return r.literal("null");
            }
            n.lead_times.emplace();
            return r.numbers(*n.lead_times);
          default: return r.numbers(n.lead_fired);
        }
      }};
  return f;
}

const Fields<NoteRevision>& revision_fields() {
  static const Fields<NoteRevision> f{
      {"revision_id", "note_id", "parent_revision_id", "title", "content", "tags", "timestamp", "source"}, 0b11111011,
      [](Reader& r, NoteRevision& v, std::size_t i) {
        switch (i) {
          case 0: return r.string(v.revision_id);
          case 1: return r.string(v.note_id);
          case 2: return r.opt_string(v.parent_revision_id);
          case 3: return r.string(v.title);
          case 4: return r.string(v.content);
          case 5: return r.strings(v.tags);
          case 6: return r.string(v.timestamp);
          default: return read_revision_source(r, v.source);
        }
      }};
  return f;
}

const Fields<Tombstone>& tombstone_fields() {
  static const Fields<Tombstone> f{
      {"id", "kind", "deleted_at", "by_user"}, 0b0111, [](Reader& r, Tombstone& t, std::size_t i) {
        switch (i) {
          case 0: return r.string(t.id);
          case 1: return r.string(t.kind);
          case 2: return r.string(t.deleted_at);
          default: return r.boolean(t.by_user);
        }
      }};
  return f;
}

}  // namespace

core::Result<NotesStore> notes_store_from_json(std::string_view text) {
  if (auto utf8 = core::text::check_utf8(text); !utf8) return std::unexpected(utf8.error());
  Reader r(text);
  NotesStore store;
  static const Fields<NotesStore> top{
      {"notebooks", "notes", "revisions", "tombstones", "sync_reset_at"}, 0b00011,
      [](Reader& rd, NotesStore& s, std::size_t i) {
        switch (i) {
          case 0: return read_list(rd, s.notebooks, notebook_fields(), "notebook");
          case 1: return read_list(rd, s.notes, note_fields(), "note");
          case 2: return read_list(rd, s.revisions, revision_fields(), "revision");
          case 3: return read_list(rd, s.tombstones, tombstone_fields(), "tombstone");
          default: return rd.opt_string(s.sync_reset_at);
        }
      }};
  if (read_record(r, store, top, "notes store") && !r.at_end()) r.fail("trailing characters");
  if (r.failed()) return core::fail(core::ErrorKind::Parse, r.error());
  return store;
}

}  // namespace quelby::notes
