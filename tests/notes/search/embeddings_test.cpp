/*
 * Checks the path from text to vector: the tokenizer's ids, the normalised embeddings, the errors
 * of bad models, and the download that puts the model files in place. Expected ids are looked up
 * in the vocabulary file by a small reader of the test's own, so they follow the generated
 * vocabulary instead of fixed numbers. Broken models are made by generating one with a wrong width
 * or row count, or by writing garbage in place of the file. The download tests run against a local
 * fake host with very short retry waits.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "core/fs.h"
#include "fakes/download_host.h"
#include "notes/search/embeddings.h"
#include "search_fixture.h"

namespace quelby::notes {
namespace {

namespace fs = std::filesystem;

// Euclidean length. The squares are summed as doubles, so that float rounding does not use up the
// 1e-5 tolerance of the unit-length check.
double emb_length(const Embedding& e) {
  double s = 0;
  for (float v : e) s += static_cast<double>(v) * v;
  return std::sqrt(s);
}

// A token's id is its zero-based line number. The scan goes on after a match, so the last of
// several equal lines wins; -1 means the token is absent or the file could not be read.
std::int64_t vocab_id(const fs::path& dir, std::string_view token) {
  auto text = core::read_file(dir / "vocab.txt");
  std::int64_t id = 0, found = -1;
  std::size_t pos = 0;
  while (text && pos < text->size()) {
    std::size_t nl = text->find('\n', pos);
    // On a last line without a newline nl is npos; the count is then huge and substr clamps it to
    // the end of the text.
    if (std::string_view(*text).substr(pos, nl - pos) == token) found = id;
    ++id;
    // Without this break npos + 1 would wrap to 0 and the scan would start over for ever.
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  return found;
}

TEST(Embeddings, TokenizerOnTheGeneratedVocabulary) {
  auto e = testing::search_embedder();
  ASSERT_TRUE(e);
  const fs::path dir = testing::search_model_dir();
  auto id = [&](std::string_view t) { return vocab_id(dir, t); };
  const std::int64_t cls = id("[CLS]"), sep = id("[SEP]"), unk = id("[UNK]");
  ASSERT_EQ(e->cls_id(), cls);
  ASSERT_EQ(e->sep_id(), sep);
  ASSERT_EQ(e->unk_id(), unk);
  // The expected ids include both end markers, so a text with no word characters still gives two
  // ids. A word missing as a whole is split into its longest known pieces, as in tomato + ##es.
  struct Case {
    const char* text;
    std::vector<std::int64_t> ids;
  } cases[] = {
      {"", {cls, sep}},
      {"... !!", {cls, sep}},
      {"Budget PLAN", {cls, id("budget"), id("plan"), sep}},
      {"tomatoes", {cls, id("tomato"), id("##es"), sep}},
      {"playing, plays!", {cls, id("play"), id("##ing"), id("play"), id("##s"), sep}},
      {"don't", {cls, id("don"), unk, id("##t"), sep}},  // no "##'" in this vocabulary
      {"CAFÉ", {cls, id("café"), sep}},
      {"b\xe2\x82\xacz", {cls, id("b"), id("##z"), sep}},      // € is not a word character: dropped
      {"b\xce\xb1z", {cls, id("b"), unk, id("##z"), sep}},     // α is unknown: one [UNK], the rest goes on
  };
  for (const auto& c : cases) EXPECT_EQ(e->token_ids(c.text), c.ids) << c.text;
  std::string many;
  for (int i = 0; i < 300; ++i) many += "milk ";
  // Even at one id a word, 300 words and the two end markers need 302 ids. The words are cut to
  // fit, and the closing marker keeps the last place.
  auto ids = e->token_ids(many);
  ASSERT_EQ(ids.size(), kEmbeddingMaxTokens);
  EXPECT_EQ(ids.back(), sep);
  // A long unknown word costs one id per character, and stays bounded.
  auto long_word = e->token_ids(std::string(100000, 'q') + "\xce\xb1");
  EXPECT_EQ(long_word.size(), kEmbeddingMaxTokens);
}

TEST(Embeddings, UnitVectorsThatFollowTheWords) {
  auto e = testing::search_embedder();
  ASSERT_TRUE(e);
  auto a = local_embed_text(*e, "budget plan");
  auto b = local_embed_text(*e, "the budget plan q3");
  auto c = local_embed_text(*e, "grocery milk bread");
  auto empty = local_embed_text(*e, "");
  auto bad = local_embed_text(*e, "budget \xff\xfe plan");
  ASSERT_TRUE(a && b && c && empty && bad);
  // Empty text and invalid UTF-8 must give unit vectors too, not an error or a zero vector.
  for (const auto* v : {&*a, &*b, &*c, &*empty, &*bad}) EXPECT_NEAR(emb_length(*v), 1.0, 1e-5);
  // For unit vectors the dot product is the cosine, so it can be compared directly: b shares two
  // words with a, c shares none.
  auto dot = [](const Embedding& x, const Embedding& y) {
    double s = 0;
    for (std::size_t i = 0; i < x.size(); ++i) s += static_cast<double>(x[i]) * y[i];
    return s;
  };
  EXPECT_GT(dot(*a, *b), dot(*a, *c));
}

TEST(Embeddings, VocabularyDefaultsAndLaterLinesWin) {
  test::TempDir dir;
  fs::copy_file(testing::search_model_dir() / "model.onnx", dir / "model.onnx");
  // No [UNK], [CLS] or [SEP]; "milk" twice, CRLF lines.
  ASSERT_TRUE(core::write_file_atomic(dir / "vocab.txt", "[PAD]\r\nmilk\r\nx\r\nmilk\r\n"));
  // The lines count as [PAD] 0, milk 1, x 2, milk 3. So "milk" becomes 3, the later line, and "y"
  // falls back to the unknown id 0. The carriage returns must be stripped, or "milk" would match
  // no line.
  auto e = local_embedder_load(dir.path());
  ASSERT_TRUE(e) << e.error().message;
  EXPECT_EQ(e->unk_id(), 0);
  EXPECT_EQ(e->cls_id(), 101);
  EXPECT_EQ(e->sep_id(), 102);
  EXPECT_EQ(e->token_ids("milk y"), (std::vector<std::int64_t>{101, 3, 0, 102}));
  // The default ids 101 and 102 lie past this four-line vocabulary, and the model must still
  // accept them.
  auto v = local_embed_text(*e, "milk");
  ASSERT_TRUE(v) << v.error().message;
}

TEST(Embeddings, BrokenModelsFailWithTheirMessages) {
  {
    test::TempDir dir;
    ASSERT_TRUE(core::write_file_atomic(dir / "model.onnx", "this is not onnx"));
    fs::copy_file(testing::search_model_dir() / "vocab.txt", dir / "vocab.txt");
    auto e = local_embedder_load(dir.path());
    ASSERT_FALSE(e);
    // Just the start of the message is fixed; what follows the colon is left open.
    EXPECT_TRUE(e.error().message.starts_with("Failed to load ONNX model from " + (dir / "model.onnx").string() + ": "))
        << e.error().message;
  }
  {
    test::TempDir dir;
    // Both files are missing here, and the error names the vocabulary.
    auto e = local_embedder_load(dir.path());
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().message, "Cannot read " + (dir / "vocab.txt").string());
  }
  // A model of the wrong width loads without complaint; the mismatch shows when a text is
  // embedded, so the error is expected from that call.
  auto narrow = testing::search_embedder({"--width", "100"});
  ASSERT_TRUE(narrow);
  auto r = local_embed_text(*narrow, "milk");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Unexpected model output shape: [1, 256, 100] (expected [1, seq_len, 384])");
  auto short_rows = testing::search_embedder({"--rows", "1"});
  ASSERT_TRUE(short_rows);
  // Two words and the two end markers make the 4 tokens of the message, against the single row
  // this model returns.
  auto s = local_embed_text(*short_rows, "milk bread");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message, "Model output holds 1 rows for 4 tokens");
}

// Two waits mean three attempts: the first, and one after each wait. Waits of a millisecond keep
// the failing cases quick.
EmbeddingDownload fast_download(const test::FakeDownloadHost& host) {
  EmbeddingDownload how;
  how.base_url = host.base_url();
  how.timeout = std::chrono::seconds(10);
  how.retry_waits = {std::chrono::milliseconds(1), std::chrono::milliseconds(1)};
  return how;
}

TEST(Embeddings, FilesAreFetchedOnceAndNeverHalfWritten) {
  const fs::path src = testing::search_model_dir();
  auto model = core::read_file(src / "model.onnx");
  auto vocab = core::read_file(src / "vocab.txt");
  ASSERT_TRUE(model && vocab);
  test::FakeDownloadHost host;
  test::TempDir dir;
  const fs::path models = dir / "m";
  // The model's body is cut short: every attempt fails and nothing is left.
  auto cut = test::HostedFile::of(*model);
  // The vocabulary is served whole, so the failure can be traced to the model alone.
  cut.cut_after = model->size() / 2;
  host.serve(std::string(kEmbeddingModelPath), cut);
  host.serve(std::string(kEmbeddingVocabPath), test::HostedFile::of(*vocab));
  auto first = embedding_model_ensure_files(models, fast_download(host));
  ASSERT_FALSE(first);
  EXPECT_TRUE(first.error().message.starts_with("Failed to download MiniLM ONNX model: ")) << first.error().message;
  EXPECT_EQ(host.requests_for(kEmbeddingModelPath), 3u);
  EXPECT_FALSE(fs::exists(models / "model.onnx"));
  EXPECT_FALSE(embedding_model_files_present(models));

  host.serve(std::string(kEmbeddingModelPath), test::HostedFile::of(*model));
  ASSERT_TRUE(embedding_model_ensure_files(models, fast_download(host)));
  EXPECT_TRUE(embedding_model_files_present(models));
  // Comparing the bytes shows that the earlier, cut body left nothing behind in the file.
  EXPECT_EQ(core::read_file(models / "model.onnx").value(), *model);
  ASSERT_TRUE(local_embedder_load(models));
  // Present files are not fetched again.
  const auto asked = host.requested().size();
  // The host's request count is taken before this call and must not move.
  ASSERT_TRUE(embedding_model_ensure_files(models, fast_download(host)));
  EXPECT_EQ(host.requested().size(), asked);
}

TEST(Embeddings, StatusErrorsNameTheUrl) {
  test::FakeDownloadHost host;
  test::TempDir dir;
  // Nothing is served by this host yet, so the model request gets a 404 and the message must carry
  // the full address, base and path.
  auto r = embedding_model_ensure_files(dir / "m", fast_download(host));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Failed to download MiniLM ONNX model: HTTP 404 when downloading " + host.base_url() +
                                   std::string(kEmbeddingModelPath));
  // A folder where the model belongs: fetched, but it cannot be written.
  test::TempDir d2;
  fs::create_directories(d2 / "model.onnx");
  host.serve(std::string(kEmbeddingModelPath), test::HostedFile::of("x"));
  EXPECT_FALSE(embedding_model_ensure_files(d2.path(), fast_download(host)));
}

}  // namespace
}  // namespace quelby::notes
