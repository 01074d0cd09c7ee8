// Clean-up plus smart formatting of one 1,000-word dictation, English and
// German, with the default settings and a small dictionary and snippet list
// (their patterns are compiled on the first call and kept). Target: at most
// 1 ms median each. There is no physical bound worth a ratio: the work is a
// few dozen passes over 6 kB that stays in the caches; words per second are
// printed instead.
#include <benchmark/benchmark.h>

#include "bench_support.h"

#include <cstdio>
#include <string>
#include <vector>

#include "settings/app_settings.h"
#include "text/postprocess.h"
#include "text/smart_formatting.h"

namespace {

using quelby::settings::AppSettings;

// Repeats ten sample sentences up to this many words and times two passes over the result:
// clean-up with filler words and dictionary, then smart formatting of the cleaned text. Both
// languages go through the same run() with the same word lists, so only the sentences and the
// language code differ. Text and settings are prepared before the timed loop. main() rebuilds the
// same text to turn each median into words per second.
constexpr std::size_t kWords = 1000;

// Sentences as a recogniser hands them over: fillers, stutters, commands,
// symbol names, self-corrections and one enumeration, repeated to length.
const std::vector<std::string> kEnglish = {
    "um so I I I wanted to give you a quick update on the project before the weekend.",
    "the the the new build went out on tuesday and most of the feedback has been positive.",
    "uh we still have a problem with the export on older machines, hmm, which we are looking into.",
    "however the team thinks it can be fixed by next friday at five actually six.",
    "my priorities for next week: one finish the report two call the client three book the flight.",
    "please send the numbers to Anna sorry Jane, she is collecting them for the board meeting.",
    "the meeting is moved to room twelve and starts at nine o'clock sharp.",
    "new paragraph also we need a decision on the budget em dash ideally before the end of the month.",
    "I think like we could split the work between the two offices and save some time.",
    "let me know if you have any questions or if anything is unclear, and I will get back to you.",
};

// The enumeration, the paragraph command, the dash name and the corrected time stand at the same
// positions as in the English list, so the two runs ask for similar work. The stuttered words
// occur only in English.
const std::vector<std::string> kGerman = {
    "äh also ich wollte dir kurz den Stand des Projekts vor dem Wochenende geben.",
    "der neue Build ist am Dienstag rausgegangen und die Rückmeldungen sind überwiegend positiv.",
    "wir haben noch ein Problem mit dem Export auf älteren Rechnern, äh, das schauen wir uns an.",
    "allerdings glaubt das Team, dass es bis Freitag um fünf eigentlich sechs behoben ist.",
    "meine Prioritäten für nächste Woche: eins den Bericht fertig machen zwei den Kunden anrufen drei den Flug buchen.",
    "bitte schick die Zahlen an Anna, sie sammelt sie für die Sitzung des Vorstands.",
    "die Besprechung ist in Raum zwölf verlegt und beginnt pünktlich um neun Uhr.",
    "neuer Absatz außerdem brauchen wir eine Entscheidung über das Budget Gedankenstrich am besten vor Monatsende.",
    "ich denke wir könnten die Arbeit zwischen den beiden Büros aufteilen und Zeit sparen.",
    "sag mir Bescheid, wenn du Fragen hast oder etwas unklar ist, dann melde ich mich bei dir.",
};

// Counts the places where a word begins, so repeated spaces add nothing: "a  b\nc" gives 3. Only
// space and newline separate words. The bytes of a letter such as "ä" are neither, so UTF-8 text
// counts correctly.
std::size_t word_count(const std::string& s) {
  std::size_t n = 0;
  bool in = false;
  for (const char c : s) {
    const bool space = c == ' ' || c == '\n';
    if (!space && !in) ++n;
    in = !space;
  }
  return n;
}

std::string transcript(const std::vector<std::string>& sentences) {
  std::string out;
  // Adds whole sentences, so the text can run past 1,000 words by part of a sentence. Recounting
  // each time is slow but happens outside the timed loop. The remainder wraps from the last
  // sentence to the first.
  for (std::size_t i = 0; word_count(out) < kWords; ++i) {
    if (!out.empty()) out += ' ';
    out += sentences[i % sentences.size()];
  }
  return out;
}

AppSettings bench_settings(const std::string& language) {
  AppSettings s;
  s.language = language;
  s.filler_words = {"um", "uh", "hmm", "äh", "ähm"};
  // These twenty keys occur in neither language's sentences, so they cost search time without
  // replacing anything. Only "tuesday" below finds a match, and only in English.
  for (int i = 0; i < 20; ++i) s.custom_dictionary.push_back({"mispeling" + std::to_string(i), "misspelling"});
  s.custom_dictionary.push_back({"tuesday", "Tuesday"});
  s.snippets = {{"my address", "12 Main Street"}, {"sig", "Best regards, Ann"}};
  return s;
}

void run(benchmark::State& state, const std::vector<std::string>& sentences, const std::string& language) {
  const std::string text = transcript(sentences);
  const AppSettings s = bench_settings(language);
  // Derived once, so the loop times the text work and not the conversion of settings.
  const auto formatting = quelby::text::text_options_from_settings(s).formatting;
  std::size_t out_size = 0;
  for (auto _ : state) {
    // The order matters: formatting takes the cleaned text as its input.
    const auto cleaned = quelby::text::postprocess_clean_transcript(text, s.filler_words, s.custom_dictionary);
    const auto formatted = quelby::text::smart_format_transcript(cleaned, formatting, s.language, false);
    out_size = formatted.size();
    benchmark::DoNotOptimize(formatted.data());
  }
  // This kind of counter is multiplied by the iterations and divided by the elapsed time. The
  // words of one pass are therefore the right value to give.
  state.counters["words_per_s"] =
      benchmark::Counter(static_cast<double>(word_count(text)), benchmark::Counter::kIsIterationInvariantRate);
  state.counters["out_bytes"] = static_cast<double>(out_size);
}

void BM_English1000Words(benchmark::State& state) { run(state, kEnglish, "en"); }
void BM_German1000Words(benchmark::State& state) { run(state, kGerman, "de"); }

// An odd count makes the median the time of one actual repetition, not a mean of two.
constexpr int kRepetitions = 9;
BENCHMARK(BM_English1000Words)->Repetitions(kRepetitions)->ReportAggregatesOnly(true)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_German1000Words)->Repetitions(kRepetitions)->ReportAggregatesOnly(true)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  quelby::bench::MedianReporter reporter;
  quelby::bench::run_with(reporter, argc, argv);
  // The names must equal the benchmark functions' names, or the median comes back as 0 and the
  // line is skipped.
  for (const auto& [name, sentences] :
       {std::pair{"BM_English1000Words", &kEnglish}, std::pair{"BM_German1000Words", &kGerman}}) {
    const double us = reporter.median_us(name);
    if (us <= 0) continue;
    const double words = static_cast<double>(word_count(transcript(*sentences)));
    // Words per microsecond equal millions of words per second: 1,000 words in 500 us print as
    // 2.00.
    std::printf("%s: clean-up + smart formatting %.0f us median (target 1000 us), %.2f M words/s\n", name, us,
                words / us);
  }
  return 0;
}
