#include "settings/settings_lists.h"

#include <nlohmann/json.hpp>

#include <charconv>
#include <cstdint>
#include <cstring>

#include "core/text.h"
#include "settings/json_text.h"
#include "settings/settings_writer.h"

namespace quelby::settings {

namespace detail {

namespace {

// Length of the well-formed UTF-8 sequence starting at s[i] (a byte >= 0x80),
// or 0 when it is ill-formed.
std::size_t utf8_sequence(std::string_view s, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  const std::size_t left = s.size() - i;
  const auto cont = [&](std::size_t k) { return (b(k) & 0xC0) == 0x80; };
  if (c >= 0xC2 && c <= 0xDF) return left >= 2 && cont(i + 1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (left < 3 || !cont(i + 1) || !cont(i + 2)) return 0;
    if (c == 0xE0 && b(i + 1) < 0xA0) return 0;  // overlong
    if (c == 0xED && b(i + 1) > 0x9F) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (left < 4 || !cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return 0;
    if (c == 0xF0 && b(i + 1) < 0x90) return 0;  // overlong
    if (c == 0xF4 && b(i + 1) > 0x8F) return 0;  // beyond U+10FFFF
    return 4;
  }
  return 0;
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

}  // namespace

std::string utf8_repaired(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 8);
  for (std::size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      out.push_back(s[i++]);
      continue;
    }
    const std::size_t n = utf8_sequence(s, i);
    if (n == 0) {
      out.append(kReplacement);
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

void JsonText::newline_indent(std::size_t depth) {
  out_.push_back('\n');
  out_.append(2 * depth, ' ');
}

void JsonText::element() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (has_items_.empty()) return;
  if (has_items_.back()) out_.push_back(',');
  has_items_.back() = true;
  if (pretty_) newline_indent(has_items_.size());
}

void JsonText::open(char c) {
  element();
  out_.push_back(c);
  has_items_.push_back(false);
}

void JsonText::close(char c) {
  const bool had = has_items_.back();
  has_items_.pop_back();
  if (pretty_ && had) newline_indent(has_items_.size());
  out_.push_back(c);
}

void JsonText::key(std::string_view k) {
  element();
  append_json_string(out_, k);
  out_.push_back(':');
  if (pretty_) out_.push_back(' ');
  after_key_ = true;
}

void JsonText::string(std::string_view s) {
  element();
  append_json_string(out_, s);
}

void JsonText::boolean(bool b) {
  element();
  out_.append(b ? "true" : "false");
}

void JsonText::null() {
  element();
  out_.append("null");
}

void JsonText::u64(std::uint64_t v) {
  element();
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void JsonText::i64(std::int64_t v) {
  element();
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void JsonText::f32(float v) {
  element();
  append_f32(out_, v);
}

}  // namespace detail

std::string_view suggestion_source_name(SuggestionSource source) {
  return source == SuggestionSource::Corrected ? "corrected" : "mined";
}

std::vector<std::string> default_filler_words() { return {"um", "uh", "hmm"}; }

std::vector<NotesPromptPreset> default_notes_prompt_presets() {
  return {
      {"ask_notes", "Ask notes",
       "Answer from my notes about the topic I type next. Cite note titles and include short supporting "
       "passages."},
      {"meeting_prep", "Meeting prep",
       "Prepare me for a conversation about the topic I type next. Find prior meetings, decisions, open "
       "questions, and follow-ups. Cite note titles."},
      {"decisions", "Decisions",
       "Find decisions related to the topic I type next. Separate confirmed decisions from open questions "
       "and cite the notes they came from."},
      {"tasks", "Tasks",
       "Find unresolved action items and follow-ups related to the topic I type next. Group them by source "
       "note and cite where each came from."},
      {"related", "Related",
       "Find notes semantically related to the topic I type next and suggest useful backlinks I should add, "
       "explaining why each link helps."},
  };
}

std::vector<AppProfile> default_app_profiles() {
  return {
      {"thunderbird", "professional", ""}, {"evolution", "professional", ""},
      {"geary", "professional", ""},       {"gnome-terminal", "technical", ""},
      {"kitty", "technical", ""},          {"alacritty", "technical", ""},
      {"code", "technical", ""},           {"slack", "casual", ""},
      {"discord", "casual", ""},           {"telegram-desktop", "casual", ""},
  };
}

void append_json_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t run = 0;  // start of the pending unescaped run
  std::size_t i = 0;
  const auto flush = [&] { out.append(s.data() + run, i - run); };
  while (i < s.size()) {
    // Eight plain ASCII bytes at a time (long note texts are mostly that):
    // stop at a word holding a byte >= 0x80, < 0x20, '"' or '\\'.
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
    constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
    while (i + 8 <= s.size()) {
      std::uint64_t w = 0;
      std::memcpy(&w, s.data() + i, 8);
      const std::uint64_t quote = w ^ (kOnes * '"');
      const std::uint64_t slash = w ^ (kOnes * '\\');
      const std::uint64_t special =
          ((w - kOnes * 0x20) & ~w) | ((quote - kOnes) & ~quote) | ((slash - kOnes) & ~slash) | w;
      if (special & kHigh) break;
      i += 8;
    }
    if (i >= s.size()) break;
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\' && c < 0x80) {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      const std::size_t n = detail::utf8_sequence(s, i);
      if (n != 0) {
        i += n;
        continue;
      }
      flush();
      out.append(detail::kReplacement);
      run = ++i;
      continue;
    }
    flush();
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case 0x08: out.append("\\b"); break;
      case 0x09: out.append("\\t"); break;
      case 0x0A: out.append("\\n"); break;
      case 0x0C: out.append("\\f"); break;
      case 0x0D: out.append("\\r"); break;
      default: {
        const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out.append(esc, sizeof esc);
      }
    }
    run = ++i;
  }
  flush();
  out.push_back('"');
}

namespace detail {

void write_record(JsonText& w, const DictionaryEntry& e) {
  w.begin_object();
  w.key("from");
  w.string(e.from);
  w.key("to");
  w.string(e.to);
  w.end_object();
}

void write_record(JsonText& w, const WordSuggestion& e) {
  w.begin_object();
  w.key("word");
  w.string(e.word);
  w.key("count");
  w.u64(e.count);
  w.key("source");
  w.string(suggestion_source_name(e.source));
  w.end_object();
}

void write_record(JsonText& w, const NotesPromptPreset& e) {
  w.begin_object();
  w.key("id");
  w.string(e.id);
  w.key("label");
  w.string(e.label);
  w.key("prompt");
  w.string(e.prompt);
  w.end_object();
}

void write_record(JsonText& w, const AppProfile& e) {
  w.begin_object();
  w.key("app_class");
  w.string(e.app_class);
  w.key("llm_mode");
  w.string(e.llm_mode);
  w.key("custom_prompt");
  w.string(e.custom_prompt);
  w.end_object();
}

void write_record(JsonText& w, const VoiceLaunchEntry& e) {
  w.begin_object();
  w.key("name");
  w.string(e.name);
  w.key("command");
  w.string(e.command);
  w.end_object();
}

void write_record(JsonText& w, const Snippet& e) {
  w.begin_object();
  w.key("trigger");
  w.string(e.trigger);
  w.key("expansion");
  w.string(e.expansion);
  w.end_object();
}

namespace {

template <class T>
void compact_list(const std::vector<T>& list, std::string& out) {
  JsonText w(out, false);
  w.begin_array();
  for (const T& e : list) write_record(w, e);
  w.end_array();
}

nlohmann::json str_value(const std::string& s) {
  return core::text::is_valid_utf8(s) ? nlohmann::json(s) : nlohmann::json(utf8_repaired(s));
}

template <class T, class Fn>
nlohmann::json value_list(const std::vector<T>& list, Fn&& fill) {
  nlohmann::json arr = nlohmann::json::array();
  arr.get_ref<nlohmann::json::array_t&>().reserve(list.size());
  for (const T& e : list) {
    nlohmann::json obj = nlohmann::json::object();
    fill(obj, e);
    arr.push_back(std::move(obj));
  }
  return arr;
}

}  // namespace

nlohmann::json string_value(const std::string& s) { return str_value(s); }

}  // namespace detail

void from_to_pairs_to_json(const std::vector<DictionaryEntry>& l, std::string& out) { detail::compact_list(l, out); }
void word_suggestions_to_json(const std::vector<WordSuggestion>& l, std::string& out) { detail::compact_list(l, out); }
void prompt_presets_to_json(const std::vector<NotesPromptPreset>& l, std::string& out) { detail::compact_list(l, out); }
void app_profiles_to_json(const std::vector<AppProfile>& l, std::string& out) { detail::compact_list(l, out); }
void name_command_list_to_json(const std::vector<VoiceLaunchEntry>& l, std::string& out) { detail::compact_list(l, out); }
void snippets_to_json(const std::vector<Snippet>& l, std::string& out) { detail::compact_list(l, out); }

nlohmann::json dictionary_entries_to_value(const std::vector<DictionaryEntry>& list) {
  return detail::value_list(list, [](nlohmann::json& o, const DictionaryEntry& e) {
    o["from"] = detail::str_value(e.from);
    o["to"] = detail::str_value(e.to);
  });
}

nlohmann::json word_suggestions_to_value(const std::vector<WordSuggestion>& list) {
  return detail::value_list(list, [](nlohmann::json& o, const WordSuggestion& e) {
    o["word"] = detail::str_value(e.word);
    o["count"] = static_cast<std::uint64_t>(e.count);
    o["source"] = std::string(suggestion_source_name(e.source));
  });
}

nlohmann::json prompt_presets_to_value(const std::vector<NotesPromptPreset>& list) {
  return detail::value_list(list, [](nlohmann::json& o, const NotesPromptPreset& e) {
    o["id"] = detail::str_value(e.id);
    o["label"] = detail::str_value(e.label);
    o["prompt"] = detail::str_value(e.prompt);
  });
}

nlohmann::json app_profiles_to_value(const std::vector<AppProfile>& list) {
  return detail::value_list(list, [](nlohmann::json& o, const AppProfile& e) {
    o["app_class"] = detail::str_value(e.app_class);
    o["llm_mode"] = detail::str_value(e.llm_mode);
    o["custom_prompt"] = detail::str_value(e.custom_prompt);
  });
}

nlohmann::json voice_launch_entries_to_value(const std::vector<VoiceLaunchEntry>& list) {
  return detail::value_list(list, [](nlohmann::json& o, const VoiceLaunchEntry& e) {
    o["name"] = detail::str_value(e.name);
    o["command"] = detail::str_value(e.command);
  });
}

nlohmann::json snippets_to_value(const std::vector<Snippet>& list) {
  return detail::value_list(list, [](nlohmann::json& o, const Snippet& e) {
    o["trigger"] = detail::str_value(e.trigger);
    o["expansion"] = detail::str_value(e.expansion);
  });
}

}  // namespace quelby::settings
