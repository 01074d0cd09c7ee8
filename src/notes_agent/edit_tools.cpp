// The four tools that change notes. None writes: each builds the action the
// model asked for and hands it to the proposal builder.
#include <nlohmann/json.hpp>

#include "core/log.h"
#include "core/text.h"
#include "notes_agent/action_proposal.h"
#include "notes_agent/tool_exec.h"

namespace quelby::notes_agent {
namespace {

constexpr std::string_view kEditLog = "quelby_lib::notes_agent";

// Gives every failure in this group the kind Invalid, whether an argument was missing or the
// proposal could not be built; the message alone tells them apart.
core::Error edit_error(std::string message) { return core::Error(core::ErrorKind::Invalid, std::move(message)); }

// Compact JSON text for the model. With its default handler nlohmann's dump throws on bytes that
// are not UTF-8; the replace handler writes U+FFFD instead, so a damaged title cannot turn a
// finished proposal into an exception.
std::string edit_result(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The first of `keys` present decides: its text, or "" when it is not a
// string; nothing when none is present.
std::optional<std::string> first_present_text(const core::Json& args, std::initializer_list<std::string_view> keys) {
  for (auto key : keys) {
    const core::Json* v = tool_arg(args, key);
    if (!v) continue;
    // Presence decides, not usefulness: {"markdown": 5, "text": "x"} stops at "markdown" and gives
    // "", and the later "text" is not looked at. The callers' blank check then turns that into an
    // error.
    return v->is_string() ? v->get<std::string>() : std::string();
  }
  return std::nullopt;
}

// An array argument: its string elements trimmed, blank ones dropped.
std::optional<std::vector<std::string>> tags_arg(const core::Json& args) {
  const core::Json* v = tool_arg(args, "tags");
  // Nothing and an empty list mean different things to rewrite_note: nothing (missing, or not an
  // array) keeps the note's tags, while [] or a list of blanks is a request for no tags. ["a ", 3,
  // " "] gives just "a".
  if (!v || !v->is_array()) return std::nullopt;
  std::vector<std::string> tags;
  for (const auto& t : *v) {
    if (!t.is_string()) continue;
    std::string_view s = core::text::trim(t.get_ref<const std::string&>());
    // The trimmed view points into the argument's own string; emplace_back makes the owned copy,
    // since std::string is not implicitly built from a string_view.
    if (!s.empty()) tags.emplace_back(s);
  }
  return tags;
}

// Keeps a key in the tool result with an explicit null when there is no text. Both arms are
// spelled as json because the conditional needs one common type.
nlohmann::json json_text_or_null(const std::optional<std::string>& s) {
  return s ? nlohmann::json(*s) : nlohmann::json(nullptr);
}

// Fills what the three tools on the open note share. The title here is the heading of the action
// itself; the note's own title travels in note_title or target_note_title. Callers check that
// there is a focused note before they dereference it.
RawAction focused_action(std::string_view kind, std::string_view title, std::string_view summary,
                         const notes::Note& focused) {
  RawAction raw;
  raw.kind = kind;
  raw.title = std::string(title);
  raw.summary = std::string(summary);
  raw.target_note_id = focused.id;
  return raw;
}

// Takes the section from the arguments, wraps it in an action on the open note and returns the
// prepared proposal with a short JSON result for the model.
core::Result<ToolOutcome> append_section(const notes::NotesFile& file, const core::Json& args,
                                         const std::optional<notes::Note>& focused) {
  if (!focused) return core::fail(edit_error("no current note is available to edit"));
  std::string section = first_present_text(args, {"markdown", "content", "text"}).value_or("");
  // Covers a missing key, a value that is not a string and text of white space alike, as all of
  // them arrive here as blank.
  if (core::text::is_blank(section)) return core::fail(edit_error("append_to_current_note requires `markdown`"));
  RawAction raw =
      focused_action("append_to_current_note", "Append to focused note", "Add the section to the focused note.", *focused);
  raw.markdown_preview = std::move(section);
  raw.target_note_title = focused->title;
  raw.target_notebook_id = focused->notebook_id;
  auto p = notes_agent_prepare_action(file, std::move(raw), focused);
  if (!p) return core::fail(edit_error("could not prepare the appended section"));
  // Measured on the prepared proposal because `section` and `raw` have been moved from by now. It
  // has to be built before the next line moves the proposal into the outcome. The length is in
  // bytes, not characters.
  nlohmann::json out = {{"appended_length", p->markdown_preview.size()}, {"target_note_id", focused->id}};
  return ToolOutcome{edit_result(out), std::move(p)};
}

// Builds a full replacement out of a partial request: whatever the model left out is copied from
// the focused note, so {"title": "Plan"} yields an action with the new title and the present
// content and tags.
core::Result<ToolOutcome> rewrite_note(const notes::NotesFile& file, const core::Json& args,
                                       const std::optional<notes::Note>& focused) {
  if (!focused) return core::fail(edit_error("no current note is available to edit"));
  auto title = tool_string_arg(args, "title");
  auto content = tool_string_arg(args, "content");
  auto tags = tags_arg(args);
  // An empty tag list still counts as a request, because the test is on whether the optional holds
  // a value and not on what is in it.
  if (!title && !content && !tags) return core::fail(edit_error("update_current_note requires title, content, or tags"));
  RawAction raw = focused_action("update_current_note", "Rewrite focused note",
                                 "Replace the focused note with the revised content.", *focused);
  raw.markdown_preview = content ? std::move(*content) : focused->content;
  raw.note_title = title ? std::move(*title) : focused->title;
  raw.target_note_title = focused->title;
  raw.target_notebook_id = focused->notebook_id;
  raw.tags = tags ? std::move(*tags) : focused->tags;
  auto p = notes_agent_prepare_action(file, std::move(raw), focused);
  if (!p) return core::fail(edit_error("could not prepare the note edit"));
  nlohmann::json out = {{"content_length", p->markdown_preview.size()}, {"target_note_id", focused->id}};
  return ToolOutcome{edit_result(out), std::move(p)};
}

core::Result<ToolOutcome> create_new_note(const notes::NotesFile& file, const core::Json& args,
                                          const std::optional<notes::Note>& focused) {
  std::optional<std::string> title;
  // A "title" that is present shuts out "note_title" even when it has the wrong type: {"title": 7,
  // "note_title": "A"} leaves the new note without a title in the action.
  if (const core::Json* t = tool_arg(args, "title")) {
    if (t->is_string()) title = t->get<std::string>();
  } else {
    title = tool_string_arg(args, "note_title");
  }
  std::string content = first_present_text(args, {"content", "markdown", "body", "text"}).value_or("");
  if (core::text::is_blank(content)) return core::fail(edit_error("create_note requires `content`"));
  RawAction raw;
  // The action kind differs from the tool name create_note that the model calls. The string is
  // what the proposal builder is given, so the two names are not interchangeable.
  raw.kind = "create_rich_note";
  raw.title = "Create a new note";
  raw.summary = "Create a brand-new note with formatted content.";
  raw.markdown_preview = std::move(content);
  raw.note_title = std::move(title);
  raw.target_notebook_id = tool_string_arg(args, "notebook_id");
  // Missing and empty tags come to the same here, as there is no earlier note whose tags could be
  // kept.
  raw.tags = tags_arg(args).value_or(std::vector<std::string>{});
  auto p = notes_agent_prepare_action(file, std::move(raw), focused);
  if (!p) return core::fail(edit_error("could not prepare the new note"));
  // Title and notebook are read back from the proposal, not from the arguments, so the model is
  // told what the prepared action holds; either may be null.
  nlohmann::json out = {{"content_length", p->markdown_preview.size()},
                        {"created", true},
                        {"note_title", json_text_or_null(p->note_title)},
                        {"target_notebook_id", json_text_or_null(p->target_notebook_id)}};
  return ToolOutcome{edit_result(out), std::move(p)};
}

// Needs no arguments and sends no text: the action carries just the id of the note to revert.
core::Result<ToolOutcome> undo_change(const notes::NotesFile& file, const std::optional<notes::Note>& focused) {
  if (!focused) return core::fail(edit_error("no current note is available to undo"));
  RawAction raw = focused_action("undo_last_change", "Undo last change",
                                 "Revert the focused note to its previous version.", *focused);
  auto p = notes_agent_prepare_action(file, std::move(raw), focused);
  if (!p) return core::fail(edit_error("could not prepare the undo"));
  nlohmann::json out = {{"target_note_id", focused->id}};
  return ToolOutcome{edit_result(out), std::move(p)};
}

}  // namespace

// Two layers of result: the outer nothing means the name is not one of these four tools, so the
// caller can look elsewhere; an error inside means the tool was recognised but could not prepare
// its action. The names must match those in the tool schemas.
std::optional<core::Result<ToolOutcome>> notes_agent_edit_tool(const notes::NotesFile& file, const ToolCall& call,
                                                               const std::optional<notes::Note>& focused) {
  if (call.name == "append_to_current_note") return append_section(file, call.args, focused);
  if (call.name == "update_current_note") return rewrite_note(file, call.args, focused);
  if (call.name == "create_note") return create_new_note(file, call.args, focused);
  if (call.name == "undo_last_change") return undo_change(file, focused);
  return std::nullopt;
}

// Gives back the new content with each attachment link of the old content that it lost put at its
// end. The pieces are cut straight out of old_content as views, so that buffer has to stay alive
// until the result is built.
std::string notes_agent_keep_embeds(std::string_view old_content, std::string_view new_content) {
  std::vector<std::string_view> dropped;
  std::set<std::string_view> seen;
  for (const auto& link : notes::attachment_links(old_content)) {
    // An attachment embedded several times is looked at once, so it is put back at most once, with
    // the label of its first link.
    if (!seen.insert(link.attachment_id).second) continue;
    const std::string needle = "attachment:" + std::string(link.attachment_id);
    // The search is for the id and not the whole link, so an embed whose label was reworded or
    // which was moved counts as kept.
    if (new_content.find(needle) != std::string_view::npos) continue;
    // The whole link: "[" label "](attachment:" id ")".
    const char* begin = link.label.data() - 1;
    // Rebuilds the link's bounds by pointer arithmetic, which holds only while label and id are
    // views into old_content. In "[pic](attachment:a1)" the label starts at 1, so begin is 0; the
    // id starts at 17 and has 2 characters, so end is 17 + 2 + 1 = 20, just past the ")".
    const char* end = link.attachment_id.data() + link.attachment_id.size() + 1;
    dropped.emplace_back(begin, static_cast<std::size_t>(end - begin));
  }
  // With nothing lost the text is returned exactly as given, trailing white space included; the
  // trimming below happens only when links are added.
  if (dropped.empty()) return std::string(new_content);
  core::log::warn(kEditLog, "[notes_agent] rewrite dropped {} attachment embed(s); re-appending to preserve them",
                  dropped.size());
  std::string out(core::text::trim_end(new_content));
  // The blank line keeps the links out of the last paragraph. "New text\n" with two lost links
  // becomes "New text", a blank line, then one link per line and a final line feed.
  out += "\n\n";
  for (std::size_t i = 0; i < dropped.size(); ++i) {
    if (i) out += '\n';
    out += dropped[i];
  }
  out += '\n';
  return out;
}

}  // namespace quelby::notes_agent
