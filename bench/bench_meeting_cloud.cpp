// Meeting cloud post-processing, each beside its bare baseline in the same
// process:
//  - grouping two hours of multichannel words (40,000 tokens per channel,
//    two channels) into segments, sorted. Target: at most 20 ms; printed
//    beside a bare pass that only appends every token's text to its
//    channel's string;
//  - the strict reading of a 10 MB multichannel reply (repeated keys
//    refused, trailing data refused, every value's kind checked) against a
//    bare nlohmann parse of the same text. Target: ratio at most 2.
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <string>
#include <vector>

#include "bench_support.h"
#include "meeting/post/cloud_replies.h"
#include "meeting/post/multichannel_batch.h"

namespace {

using namespace quelby;

const char* const kWords[] = {"budget", "release", "customer", "planning", "numbers", "quarter", "support", "design",
                              "contract", "meeting", "schedule", "review", "team", "launch", "feedback", "roadmap"};

// `tokens` tokens over two hours: words and spacing alternate, a sentence
// ends every twelve words with a pause of 0.4 s after it, a pause of 1.5 s
// every fifty words.
meeting::ScribeChannelTranscript channel(std::uint64_t index, std::size_t tokens) {
  meeting::ScribeChannelTranscript c;
  c.channel_index = index;
  // Leaves room for the pauses within the two hours.
  const double step = 6400.0 / double(tokens);
  double t = 0.0;
  for (std::size_t i = 0; i < tokens; ++i) {
    const std::size_t word = i / 2;
    if (i % 2 == 1) {
      c.words.push_back({" ", t, t + step, "spacing"});
    } else {
      std::string text = kWords[(word * 7 + index) % 16];
      if (word % 12 == 11) text += '.';
      c.words.push_back({std::move(text), t, t + step * 0.9, "word"});
    }
    t += step + (i % 100 == 99 ? 1.5 : 0.0) + (i % 24 == 23 ? 0.4 : 0.0);
  }
  return c;
}

meeting::ScribeBatchEnvelope two_hours() {
  meeting::ScribeBatchEnvelope e;
  e.result.transcripts = {channel(0, 40000), channel(1, 40000)};
  return e;
}

void BM_GroupTwoHours(benchmark::State& state) {
  const auto reply = two_hours();
  std::size_t segments = 0;
  for (auto _ : state) {
    auto out = meeting::scribe_batch_segments(reply);
    segments = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["segments"] = double(segments);
}
BENCHMARK(BM_GroupTwoHours)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_BareConcatenate(benchmark::State& state) {
  const auto reply = two_hours();
  for (auto _ : state) {
    std::vector<std::string> texts;
    for (const auto& c : reply.result.transcripts) {
      std::string& s = texts.emplace_back();
      for (const auto& w : c.words) s += w.text;
    }
    benchmark::DoNotOptimize(texts.data());
  }
}
BENCHMARK(BM_BareConcatenate)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

// A multichannel reply of at least 10 MB.
const std::string& ten_megabytes() {
  static const std::string body = [] {
    nlohmann::json transcripts = nlohmann::json::array();
    for (std::uint64_t index : {0, 1}) {
      nlohmann::json words = nlohmann::json::array();
      const auto c = channel(index, 70000);
      for (const auto& w : c.words) words.push_back({{"text", w.text}, {"start", *w.start}, {"end", *w.end}, {"type", w.type}});
      transcripts.push_back({{"channel_index", index}, {"words", std::move(words)}});
    }
    std::string out = nlohmann::json{{"result", {{"transcripts", std::move(transcripts)}}}}.dump();
    return out;
  }();
  return body;
}

void BM_StrictReply(benchmark::State& state) {
  const std::string& body = ten_megabytes();
  for (auto _ : state) {
    auto r = meeting::read_scribe_batch_reply(body);
    if (!r) return state.SkipWithError(r.error().message.c_str());
    benchmark::DoNotOptimize(r->result.transcripts.data());
  }
  state.counters["MB"] = double(body.size()) / 1e6;
}
BENCHMARK(BM_StrictReply)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_BareNlohmannParse(benchmark::State& state) {
  const std::string& body = ten_megabytes();
  for (auto _ : state) {
    auto j = nlohmann::json::parse(body);
    benchmark::DoNotOptimize(j.size());
  }
}
BENCHMARK(BM_BareNlohmannParse)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
  bench::MedianReporter reporter;
  bench::run_with(reporter, argc, argv);
  const double group = reporter.median_us("BM_GroupTwoHours"), concat = reporter.median_us("BM_BareConcatenate");
  if (group > 0 && concat > 0)
    std::printf("grouping 2 h of multichannel words (2 x 40,000 tokens): %.2f ms target <= 20 ms; %.2f against "
                "concatenating alone (%.2f ms)\n",
                group / 1e3, group / concat, concat / 1e3);
  const double strict = reporter.median_us("BM_StrictReply"), bare = reporter.median_us("BM_BareNlohmannParse");
  if (strict > 0 && bare > 0)
    std::printf("strict reading of a %.1f MB multichannel reply: %.2f ms, %.3f against a bare nlohmann parse (%.2f ms) "
                "target <= 2\n",
                double(ten_megabytes().size()) / 1e6, strict / 1e3, strict / bare, bare / 1e3);
  std::printf("load average: %s\n", bench::load_average().c_str());
  return 0;
}
