#include "notes_agent/board_proposal.h"

#include <array>

#include "boards/board_ops.h"
#include "core/ids.h"
#include "core/text.h"
#include "notes_agent/action_proposal.h"
#include "notes_agent/intents.h"

namespace quelby::notes_agent {
namespace {

constexpr std::array<std::string_view, 10> kActionHeadingWords = {
    "action", "task", "todo", "to-do", "next step", "follow", "decision", "milestone", "deliverable", "blocker"};
constexpr std::array<std::string_view, 17> kActionVerbs = {
    "create ", "draft ", "send ",  "review ",  "follow up", "schedule ", "prepare ", "finalize ", "update ",
    "fix ",    "ship ",  "decide ", "confirm ", "assign ",   "book ",     "call ",    "email "};
constexpr std::array<std::string_view, 9> kCheckboxMarkers = {"- [ ]", "* [ ]", "+ [ ]", "- [x]", "* [x]",
                                                              "+ [x]", "- [X]", "* [X]", "+ [X]"};
constexpr std::array<std::string_view, 3> kBulletMarkers = {"- ", "* ", "+ "};
constexpr std::size_t kMaxDerivedCards = 8;

template <std::size_t N>
bool has_any(std::string_view text, const std::array<std::string_view, N>& words) {
  for (auto w : words)
    if (text.find(w) != std::string_view::npos) return true;
  return false;
}

template <std::size_t N>
bool starts_with_any(std::string_view text, const std::array<std::string_view, N>& words) {
  for (auto w : words)
    if (text.starts_with(w)) return true;
  return false;
}

// The text of a numbered item ("12. x", "3) x"), or nothing.
std::optional<std::string_view> numbered_item(std::string_view line) {
  std::size_t i = 0;
  while (i < line.size() && line[i] >= '0' && line[i] <= '9') ++i;
  if (i == 0 || i + 1 >= line.size() || (line[i] != '.' && line[i] != ')')) return std::nullopt;
  const char gap = line[i + 1];
  if (gap != ' ' && gap != '\t' && gap != '\f' && gap != '\r' && gap != '\n') return std::nullopt;
  return core::text::trim(line.substr(i + 2));
}

std::string_view strip_repeated(std::string_view text, std::string_view prefix) {
  while (text.starts_with(prefix)) text.remove_prefix(prefix.size());
  return text;
}

std::string remove_all(std::string text, std::string_view what) {
  std::string out;
  std::size_t from = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, from)) {
    out.append(text, from, at - from);
    from = at + what.size();
  }
  out.append(text, from);
  return out;
}

std::string_view strip_ends(std::string_view text, char c) {
  while (!text.empty() && text.front() == c) text.remove_prefix(1);
  while (!text.empty() && text.back() == c) text.remove_suffix(1);
  return text;
}

// 32 hexadecimal digits; 8-4-4-4-12 with hyphens, bare, in braces or after
// "urn:uuid:".
bool is_uuid_text(std::string_view id) {
  if (id.size() == 32) {
    for (char c : id)
      if (!core::text::is_hex_digit(c)) return false;
    return true;
  }
  if (id.starts_with("urn:uuid:")) return core::is_uuid(id.substr(9));
  if (id.size() == 38 && id.front() == '{' && id.back() == '}') return core::is_uuid(id.substr(1, 36));
  return core::is_uuid(id);
}

std::string trimmed_title(const notes::Note& note) { return std::string(core::text::trim(note.title)); }

}  // namespace

std::vector<ProposedCard> clean_proposed_cards(const std::vector<ProposedCard>& cards) {
  std::vector<ProposedCard> out;
  for (const auto& card : cards) {
    const std::string_view title = core::text::trim(card.title);
    if (title.empty()) continue;
    ProposedCard c;
    c.title = std::string(title);
    c.owner = agent_clean_line(card.owner);
    c.due = agent_clean_line(card.due);
    if (card.body) {
      const std::string_view body = core::text::trim(*card.body);
      if (!body.empty()) c.body = std::string(body);
    }
    out.push_back(std::move(c));
  }
  return out;
}

std::optional<ResolvedBoard> resolve_existing_board(const boards::BoardsFile* boards,
                                                    const std::optional<std::string>& board_id,
                                                    const std::optional<std::string>& board_name,
                                                    const std::optional<notes::Note>& focused) {
  if (boards == nullptr) return std::nullopt;
  std::optional<std::string_view> note_id;
  if (focused) note_id = focused->id;
  const auto by_name = [&](const std::string& name) -> std::optional<ResolvedBoard> {
    if (auto b = boards::boards_find_by_name(*boards, name, note_id)) return ResolvedBoard{b->id, b->name};
    return std::nullopt;
  };
  if (const auto id = agent_clean_line(board_id)) {
    if (auto view = boards::get_board_view(*boards, *id)) return ResolvedBoard{view->board.id, view->board.name};
    if (auto b = by_name(*id)) return b;
  }
  if (const auto name = agent_clean_line(board_name)) return by_name(*name);
  return std::nullopt;
}

bool board_ref_is_not_uuid(const std::optional<std::string>& board_id) {
  if (!board_id) return true;
  return !is_uuid_text(core::text::trim(*board_id));
}

std::optional<std::string> clean_card_title(std::string_view text) {
  std::string_view t = core::text::trim(text);
  t = strip_repeated(t, "[ ]");
  t = strip_repeated(t, "[x]");
  t = strip_repeated(t, "[X]");
  std::string plain = remove_all(remove_all(std::string(core::text::trim(t)), "**"), "__");
  std::string_view s = core::text::trim(strip_ends(strip_ends(plain, '*'), '_'));
  std::string title(s);
  if (title.size() > 140) title = std::string(core::text::truncate_bytes(title, 137)) + "...";
  if (title.empty()) return std::nullopt;
  return title;
}

std::vector<ProposedCard> notes_agent_board_proposal(const notes::Note& note) {
  const std::string body = "From note: " + trimmed_title(note);
  std::vector<ProposedCard> cards;
  bool in_action_section = false;
  const std::string_view content = note.content;
  std::size_t start = 0;
  while (start <= content.size() && cards.size() < kMaxDerivedCards) {
    std::size_t end = content.find('\n', start);
    if (end == std::string_view::npos) end = content.size();
    std::string_view line = content.substr(start, end - start);
    start = end + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = core::text::trim(line);
    if (line.empty()) continue;
    if (line.starts_with('#')) {
      while (line.starts_with('#')) line.remove_prefix(1);
      in_action_section = has_any(notes_agent_lower(core::text::trim(line)), kActionHeadingWords);
      continue;
    }
    std::optional<std::string_view> item;
    if (line.size() >= 5 && starts_with_any(line, kCheckboxMarkers)) {
      item = core::text::trim(line.substr(5));
    } else {
      std::optional<std::string_view> listed;
      if (starts_with_any(line, kBulletMarkers)) {
        listed = core::text::trim(line.substr(2));
      } else {
        listed = numbered_item(line);
      }
      if (listed && (in_action_section || starts_with_any(notes_agent_lower(*listed), kActionVerbs))) item = listed;
    }
    if (!item) continue;
    auto title = clean_card_title(*item);
    if (!title) continue;
    bool repeated = false;
    for (const auto& c : cards) repeated = repeated || core::text::ascii_iequals(c.title, *title);
    if (repeated) continue;
    cards.push_back(ProposedCard{std::move(*title), std::nullopt, std::nullopt, body});
  }
  if (cards.empty()) {
    const std::string name = trimmed_title(note);
    cards.push_back(ProposedCard{name.empty() ? "Define the first next action" : "Define the next action for " + name,
                                 std::nullopt, std::nullopt,
                                 "No explicit action items were found in the note; use this card to decide the first "
                                 "tracked next step."});
  }
  return cards;
}

std::optional<AgentActionProposal> board_kind_proposal(AgentActionKind kind, const RawAction& raw,
                                                       const std::optional<notes::Note>& focused, ProposalCommon common,
                                                       const boards::BoardsFile* boards) {
  AgentActionProposal p;
  p.kind = kind;
  p.title = std::move(common.title);
  p.summary = std::move(common.summary);
  p.reason = agent_clean_line(raw.reason);
  const auto target_focused_note = [&] {
    p.target_note_id = focused->id;
    p.target_note_title = focused->title;
  };
  switch (kind) {
    case AgentActionKind::CreateBoardFromNote: {
      if (!focused) return std::nullopt;
      p.board_name = agent_clean_line(raw.board_name);
      if (!p.board_name) p.board_name = agent_clean_line(focused->title);
      if (!p.board_name) p.board_name = "Project board";
      p.cards = clean_proposed_cards(raw.cards);
      if (p.cards.empty()) p.cards = notes_agent_board_proposal(*focused);
      target_focused_note();
      return p;
    }
    case AgentActionKind::PlaceNoteOnBoard: {
      if (!focused) return std::nullopt;
      if (auto board = resolve_existing_board(boards, raw.board_id, raw.board_name, focused)) {
        p.board_id = board->id;
        p.board_name = board->name;
      } else if (auto id = agent_clean_line(raw.board_id)) {
        p.board_id = std::move(id);
        p.board_name = agent_clean_line(raw.board_name);
      } else {
        return std::nullopt;
      }
      p.column_id = agent_clean_line(raw.column_id);
      target_focused_note();
      return p;
    }
    case AgentActionKind::AddCardsToBoard: {
      p.cards = clean_proposed_cards(raw.cards);
      if (p.cards.empty()) return std::nullopt;
      const auto cleaned_id = agent_clean_line(raw.board_id);
      if (auto board = resolve_existing_board(boards, raw.board_id, raw.board_name, focused)) {
        p.board_id = board->id;
        p.board_name = board->name;
        p.column_id = agent_clean_line(raw.column_id);
        return p;
      }
      if (focused && board_ref_is_not_uuid(cleaned_id)) {
        // A name written where an id belongs, or no board at all: a new
        // board for the note, seeded with the given cards.
        p.kind = AgentActionKind::CreateBoardFromNote;
        p.title = "Create a project board";
        p.summary = "Create a Kanban board for this note and add the proposed cards.";
        p.board_name = agent_clean_line(raw.board_name);
        if (!p.board_name) p.board_name = cleaned_id;
        if (!p.board_name) p.board_name = trimmed_title(*focused) + " Plan";
        target_focused_note();
        return p;
      }
      if (!cleaned_id) return std::nullopt;
      p.board_id = cleaned_id;
      p.board_name = agent_clean_line(raw.board_name);
      p.column_id = agent_clean_line(raw.column_id);
      return p;
    }
    default:
      return std::nullopt;
  }
}

}  // namespace quelby::notes_agent
