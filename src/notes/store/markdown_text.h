#pragma once
// Markdown to plain text for typing into another application: code keeps
// its code, links and images their text, emphasis marks go, bullets become
// "• ", runs of blank lines shrink.
#include <string>
#include <string_view>

namespace quelby::notes {

std::string markdown_to_plain_text(std::string_view text);

// Every non-overlapping match of `pattern` (PCRE2, UTF + UCP) replaced by
// `replacement` with ${N} group references; an unset group is empty.
std::string markdown_replace_all(std::string_view text, std::string_view pattern, std::string_view replacement);

}  // namespace quelby::notes
