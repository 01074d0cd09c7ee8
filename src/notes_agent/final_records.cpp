/*
 * Reads the structured block of a reply in two stages, strict JSON and then typed record, and
 * checks its references against the notes file. Parsing is all or nothing, while resolving drops
 * single entries that do not hold up, so one dead note id does not cost the others.
 */
#include "notes_agent/final_records.h"

#include <array>

#include "core/json_strict.h"
#include "core/text.h"
#include "notes/search/live_queries.h"

namespace quelby::notes_agent {

std::optional<StructuredFinal> parse_structured_final(std::string_view text) {
  core::StrictJsonLimits limits;
  limits.allow_duplicate = [](std::string_view, std::string_view) { return true; };
  auto value = core::parse_strict(text, limits);
  if (!value || !value->is_object()) return std::nullopt;
  static constexpr std::array<std::string_view, 3> kKeys = {"suggestions", "actions", "offers"};
  bool any = false;
  for (auto key : kKeys) any = any || value->contains(key);
  // An object with none of the three keys, such as {"a": 1}, is not a block, so JSON that belongs
  // to the answer stays in the prose.
  if (!any) return std::nullopt;
  auto block = core::read_record<StructuredFinal>(*value);
  if (!block) return std::nullopt;
  return std::move(*block);
}

std::vector<AgentSuggestion> resolve_suggestions(const notes::NotesFile& file,
                                                 const std::vector<RawSuggestion>& suggestions) {
  std::vector<AgentSuggestion> out;
  for (const auto& s : suggestions) {
    auto note = notes::notes_get_live_note(file, s.target_note_id);
    // Id and title come from the stored note, not from the model.
    if (note) out.push_back({note->id, note->title, s.reason});
  }
  return out;
}

std::vector<AgentOffer> build_offers(const notes::NotesFile& file, const std::vector<RawOffer>& offers) {
  std::vector<AgentOffer> out;
  for (const auto& o : offers) {
    // Counts accepted offers, so a dropped one does not use up a place: with two invalid and three
    // valid offers, all three are kept.
    if (out.size() >= kMaxOffers) break;
    const bool labelled = !core::text::is_blank(o.label);
    if (o.kind == "add_backlink") {
      if (!o.target_note_id || core::text::is_blank(*o.target_note_id)) continue;
      auto note = notes::notes_get_live_note(file, *o.target_note_id);
      if (!note) continue;
      out.push_back({"add_backlink", labelled ? o.label : "Link to \"" + note->title + "\"", o.reason, note->id,
                     note->title, std::nullopt});
    } else if (o.kind == "insert_section") {
      if (!o.markdown || core::text::is_blank(*o.markdown)) continue;
      out.push_back({"insert_section", labelled ? o.label : "Add this as a section", o.reason, std::nullopt,
                     std::nullopt, o.markdown});
    }
  }
  return out;
}

}  // namespace quelby::notes_agent
