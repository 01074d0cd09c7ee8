// quelby-gen-whisper-model: writes a small generated Whisper model, so the
// dictation road can be tried without real weights.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "gen_whisper_model/gen_whisper_model.h"

namespace {

constexpr const char* kUsage =
    "usage: quelby-gen-whisper-model [--size test|tiny|base] [--seed N] [--say TEXT] [--language CODE] OUTPUT\n";

// Exit status 2 marks a rejected command line, unknown sizes included; a failed write exits with
// 1.
int usage() {
  std::fputs(kUsage, stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using quelby::tools::WhisperModelSpec;
  std::string size = "test", output, seed_text, say, language = "en";
  bool scripted = false, language_given = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // Advancing i here makes the loop skip the value. The next argument is taken whatever it looks
    // like, so "--say --seed" sets the text to "--seed".
    const auto value = [&](std::string& into) {
      if (i + 1 >= argc) return false;
      into = argv[++i];
      return true;
    };
    if (arg == "--size") {
      if (!value(size)) return usage();
    } else if (arg == "--seed") {
      if (!value(seed_text)) return usage();
    } else if (arg == "--say") {
      if (!value(say)) return usage();
      // Kept apart from the text because --say "" is a valid script, for a model that says
      // nothing, not a random one.
      scripted = true;
    } else if (arg == "--language") {
      if (!value(language)) return usage();
      language_given = true;
    } else if (arg.starts_with("-") || !output.empty()) {
      return usage();
    } else {
      output = std::string(arg);
    }
  }
  // The language is stored only inside the script, so without --say it would be silently dropped.
  if (output.empty() || (language_given && !scripted)) return usage();

  auto spec = quelby::tools::whisper_model_spec_for_size(size);
  if (!spec) {
    std::fprintf(stderr, "quelby-gen-whisper-model: %s\n", spec.error().message.c_str());
    return usage();
  }
  if (!seed_text.empty()) {
    char* end = nullptr;
    const unsigned long long seed = std::strtoull(seed_text.c_str(), &end, 10);
    // strtoull turns "-1" into the largest value instead of failing, hence the sign test; "12x"
    // leaves end at the x.
    if (end == seed_text.c_str() || *end != '\0' || seed_text.front() == '-') return usage();
    spec->seed = seed;
  }
  if (scripted) spec->script = quelby::tools::WhisperScript{say, language};
  if (auto written = quelby::tools::write_whisper_test_model(output, *spec); !written) {
    std::fprintf(stderr, "quelby-gen-whisper-model: %s\n", written.error().message.c_str());
    return 1;
  }
  return 0;
}
