#pragma once
// The structured block a model may end its final reply with: reading it
// (all-or-nothing typing; a repeated key keeps its last value) and turning
// its suggestions and offers into the answer's.
#include <optional>
#include <string_view>
#include <vector>

#include "notes/store/notes_store.h"
#include "notes_agent/agent_records.h"

namespace quelby::notes_agent {

inline constexpr std::size_t kMaxOffers = 3;

// Nothing unless the text is exactly one JSON object (white space around it
// allowed) with at least one of "suggestions", "actions", "offers", every
// value of the right type.
std::optional<StructuredFinal> parse_structured_final(std::string_view text);

// The suggestions whose note is live, with its id and title.
std::vector<AgentSuggestion> resolve_suggestions(const notes::NotesFile& file,
                                                 const std::vector<RawSuggestion>& suggestions);

// "add_backlink" offers to a live note and "insert_section" offers with
// Markdown, at most three; others are dropped.
std::vector<AgentOffer> build_offers(const notes::NotesFile& file, const std::vector<RawOffer>& offers);

}  // namespace quelby::notes_agent
