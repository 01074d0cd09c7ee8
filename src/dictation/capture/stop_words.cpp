#include "dictation/capture/stop_words.h"

namespace quelby::dictation {

const std::array<std::string_view, 99> english_stop_words = {
    "a",     "about", "after", "again", "all",   "also",    "an",    "and",   "any",  "are",   "as",    "at",
    "be",    "because", "been", "before", "being", "but",   "by",    "can",   "could", "did",  "do",    "does",
    "for",   "from",  "get",   "got",   "had",   "has",     "have",  "he",    "her",  "here",  "him",   "his",
    "how",   "i",     "if",    "in",    "into",  "is",      "it",    "its",   "just", "know",  "me",    "more",
    "most",  "my",    "need",  "no",    "not",   "now",     "of",    "on",    "one",  "or",    "our",   "out",
    "really", "right", "said", "say",   "see",   "she",     "so",    "some",  "that", "the",   "their", "them",
    "then",  "there", "these", "they",  "this",  "to",      "too",   "up",    "us",   "use",   "very",  "want",
    "was",   "we",    "well",  "were",  "what",  "when",    "where", "which", "who",  "will",  "with",  "would",
    "yeah",  "you",   "your"};

}  // namespace quelby::dictation
