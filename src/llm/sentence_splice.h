#pragma once
// The splice of a rejected enhancement reply: both texts split into
// sentences, aligned on word overlap, and each aligned chunk taken from the
// reply where it is faithful and from the dictation where it is not.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quelby::llm {

struct TextSegment {
  std::string_view text;        // trimmed, never empty; a view into the source
  std::size_t breaks_after = 0;  // line feeds in the white space that follows
};

// The spliced text, or none when the splice gives up (the caller then keeps
// the dictation).
std::optional<std::string> salvage_splice(std::string_view dictation, std::string_view candidate, bool self_corrected);

std::vector<TextSegment> split_sentences_with_breaks(std::string_view text);
// Segments [from, to), each but the last followed by its line feeds (or one
// blank when it has none).
std::string join_segments(const std::vector<TextSegment>& segments, std::size_t from, std::size_t to);
// 2|A∩B| / (|A|+|B|) over the distinct lower-cased words; 1 for two empty texts.
double word_set_dice(std::string_view a, std::string_view b);

}  // namespace quelby::llm
