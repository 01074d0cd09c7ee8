#pragma once
// The English stop words that neither the recogniser's hot words nor the
// mined vocabulary suggestions take.
#include <array>
#include <string_view>

namespace quelby::dictation {

extern const std::array<std::string_view, 99> english_stop_words;

}  // namespace quelby::dictation
