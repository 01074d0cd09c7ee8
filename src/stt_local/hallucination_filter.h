#pragma once
// Whisper invents text on silence, noise and music: video outros, subtitle
// credits, sound labels, loops, or an echo of the language-steering sentence
// of the initial prompt. These tests decide whether a transcript is such an
// invention and which rule caught it. Pure functions, safe from any thread.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quelby::stt_local {

// The community subtitling site whose credits Whisper learnt from film
// subtitles.
inline constexpr std::string_view kSubtitleSiteDomain = "amara.org";

// Transcripts of at most this many word tokens are short: the phrase and
// local-repetition rules only judge those, so a long dictation that merely
// contains "please subscribe" or one word said four times is kept.
inline constexpr std::size_t kShortTranscriptMaxTokens = 12;

// "known_hallucination", "steering_sentence_echo", "hallucination_regex",
// "meaningless_phrase", "repeated_word", "phrase_repetition",
// "repetition_ratio", or nothing.
std::optional<std::string_view> whisper_hallucination_reason(std::string_view text);

// The whole transcript is a known invented phrase, or one short word said
// over and over.
bool whisper_known_hallucination(std::string_view text);

// Whitespace-separated pieces reduced to their letters, digits and combining
// marks, lower-cased; pieces that reduce to nothing are dropped.
std::vector<std::string> transcript_word_tokens(std::string_view text);

// The comparison form of a transcript: letters, digits, combining marks and
// apostrophes kept, everything else a space, lower-cased, single spaces.
std::string meeting_filler_word_filter(std::string_view text);

}  // namespace quelby::stt_local
