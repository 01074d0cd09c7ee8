/*
 * Checks the registry of local models, from its packed document to the records and JSON built from
 * it. Loading combines a registry row with a directory and a base address to give a model its file
 * path and download URL, and the files found there decide its download flags. The file tests work
 * in a temporary directory; nothing is downloaded.
 */
#include "llm/local_models.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>

#include "core/hash.h"
#include "support/test_support.h"

namespace quelby::llm {
namespace {

TEST(LocalModels, RegistryListsEveryFamilyInDocumentOrder) {
  test::TempDir dir;
  auto models = local_llm_registry_load({dir.path(), "https://hf.example"});
  ASSERT_TRUE(models) << models.error().message;
  std::vector<std::string> families;
  // A family is noted when it differs from the one before, so its rows have to be adjacent: qwen,
  // llama, qwen would list qwen twice and fail the comparison.
  for (const auto& m : *models)
    if (families.empty() || families.back() != m.provider_id) families.push_back(m.provider_id);
  EXPECT_EQ(families, (std::vector<std::string>{"qwen", "mistral", "llama", "openai-oss", "gemma"}));
  EXPECT_EQ(models->front().id, "qwen3.5-9b-q4_k_m");
  EXPECT_EQ(models->back().id, "gemma-3-1b-it-q4_k_m");
  for (const auto& m : *models) {
    if (m.id != "qwen3-32b-q4_k_m") continue;
    EXPECT_EQ(m.size_bytes, 21260251955u);
    // Built from the base address, the repository, "/resolve/main/" and the file name; the path
    // below joins the directory and the same file name.
    EXPECT_EQ(m.download_url, "https://hf.example/Qwen/Qwen3-32B-GGUF/resolve/main/Qwen3-32B-Q4_K_M.gguf");
    EXPECT_EQ(m.path, dir.path() / "Qwen3-32B-Q4_K_M.gguf");
    EXPECT_FALSE(m.recommended);
  }
}

TEST(LocalModels, DefaultModelsOfTheFamiliesAreRegistryRows) {
  for (const char* id : {"llama-3.2-3b-instruct-q4_k_m", "gemma-4-e4b-it-q4_k_m", "mistral-nemo-12b-instruct-q4_k_m",
                         "gpt-oss-20b-mxfp4", "qwen3.5-4b-q4_k_m"})
    EXPECT_TRUE(local_llm_model_find(id)) << id;
}

TEST(LocalModels, FindIsExact) {
  auto found = local_llm_model_find("gpt-oss-20b-mxfp4");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->first.id, "openai-oss");
  EXPECT_EQ(found->first.name, "OpenAI");
  // The lookup does not fold case, and the message repeats the id as it was given.
  auto upper = local_llm_model_find("GPT-OSS-20B-MXFP4");
  ASSERT_FALSE(upper);
  EXPECT_EQ(upper.error().message, "Unknown local LLM model: GPT-OSS-20B-MXFP4");
}

TEST(LocalModels, DownloadedAndPartialAreSeenApart) {
  test::TempDir dir;
  const LocalModelPlaces places{dir.path(), "https://hf.example"};
  auto found = local_llm_model_find("gemma-3-1b-it-q4_k_m");
  ASSERT_TRUE(found);
  // These names refer into `found`, which has to outlive them.
  const auto& [provider, model] = *found;
  // The partial file is the model's file name with a dot in front and ".part" behind, in the same
  // directory.
  EXPECT_EQ(local_llm_model_partial_path(places, model), dir.path() / ".google_gemma-3-1b-it-Q4_K_M.gguf.part");
  auto info = local_llm_model_info(places, provider, model);
  EXPECT_FALSE(info.downloaded);
  EXPECT_FALSE(info.partial_download);
  // The temporary stream closes at the end of the statement, so the file exists before the flags
  // are read again.
  std::ofstream(local_llm_model_partial_path(places, model)) << "x";
  info = local_llm_model_info(places, provider, model);
  EXPECT_FALSE(info.downloaded);
  EXPECT_TRUE(info.partial_download);
  std::ofstream(dir.path() / model.file_name) << "x";
  info = local_llm_model_info(places, provider, model);
  EXPECT_TRUE(info.downloaded);
  // The flags are independent: a leftover partial file is still reported beside the finished one.
  EXPECT_TRUE(info.partial_download);
  // Parsed as ordered_json to check the written key order; the plain type would sort the keys.
  const auto json = nlohmann::ordered_json::parse(local_model_definitions_to_json(info));
  std::vector<std::string> keys;
  for (const auto& [k, v] : json.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"provider_id", "provider_name", "id", "name", "size", "size_bytes",
                                            "description", "file_name", "hf_repo", "download_url", "path",
                                            "downloaded", "partial_download", "recommended"}));
}

// Captured from the writer before it moved onto the record codec.
TEST(LocalModels, ModelJsonBytes) {
  // partial_download is not set below, so the expected text also fixes its default of false.
  LocalModelInfo info;
  info.provider_id = "qwen";
  info.provider_name = "Qwen";
  info.id = "qwen3-8b-q4_k_m";
  info.name = "Qwen3 8B";
  info.size = "5.0 GB";
  info.size_bytes = 5027783488;
  info.description = "Balanced \"general\" model";
  info.file_name = "Qwen3-8B-Q4_K_M.gguf";
  info.hf_repo = "Qwen/Qwen3-8B-GGUF";
  info.download_url = "https://huggingface.co/Qwen/Qwen3-8B-GGUF/resolve/main/Qwen3-8B-Q4_K_M.gguf";
  info.path = "/home/u/llm-models/Qwen3-8B-Q4_K_M.gguf";
  info.downloaded = true;
  info.recommended = true;
  EXPECT_EQ(local_model_definitions_to_json(info),
            R"({"provider_id":"qwen","provider_name":"Qwen","id":"qwen3-8b-q4_k_m","name":"Qwen3 8B","size":"5.0 GB",)"
            R"("size_bytes":5027783488,"description":"Balanced \"general\" model","file_name":"Qwen3-8B-Q4_K_M.gguf",)"
            R"("hf_repo":"Qwen/Qwen3-8B-GGUF",)"
            R"("download_url":"https://huggingface.co/Qwen/Qwen3-8B-GGUF/resolve/main/Qwen3-8B-Q4_K_M.gguf",)"
            R"("path":"/home/u/llm-models/Qwen3-8B-Q4_K_M.gguf","downloaded":true,"partial_download":false,)"
            R"("recommended":true})");
  // Read back through the codec and written again: the same bytes.
  const std::string text = local_model_definitions_to_json(info);
  // Catches a field that is written but not read back, which would return with its default value.
  auto back = core::read_record<LocalModelInfo>(nlohmann::json::parse(text));
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(local_model_definitions_to_json(*back), text);
  // A path that is not UTF-8 is mended, not a failed reply.
  info.path = "/m/\xFF.gguf";
  // The invalid byte FF is replaced by U+FFFD, which is EF BF BD in UTF-8.
  EXPECT_NE(local_model_definitions_to_json(info).find("\"path\":\"/m/\xEF\xBF\xBD.gguf\""), std::string::npos);
}

// The registry moved from a source literal into a packed resource file; its
// parsed content is the one the literal held (the hash of its canonical dump).
TEST(LocalModels, PackedRegistryHoldsTheSameDocument) {
  // With exceptions off, a parse error gives a discarded value, which is not an object and stops
  // the test here.
  const auto doc = nlohmann::json::parse(model_registry_document(), nullptr, false);
  ASSERT_TRUE(doc.is_object());
  // dump() sorts object keys and adds no whitespace, so reformatting the resource keeps the hash,
  // while a changed value or list order alters it. A deliberate registry edit needs a new hash
  // here.
  EXPECT_EQ(core::sha256_hex(doc.dump()), "c07d347453576e4a3a37f8b927a62396b5b783c54c521c289b1f9fff3f5ed5a7");
}

TEST(LocalModels, ParseRules) {
  // "recommended" is missing from this row and is read as false.
  auto absent = local_llm_registry_parse_text(
      R"({"localProviders":[{"id":"f","name":"F","models":[{"id":"a","name":"A","size":"1GB","sizeBytes":1,
          "description":"d","fileName":"a.gguf","hfRepo":"o/r"}]}]})");
  ASSERT_TRUE(absent) << absent.error().message;
  EXPECT_FALSE(absent->local_providers[0].models[0].recommended);
  // Wrong top-level type, no provider list, a provider without models, and a model with only an
  // id: one bad row fails the whole document, with the same message in the four cases.
  for (const char* bad : {"[]", "{}", R"({"localProviders":[{"id":"f","name":"F"}]})",
                          R"({"localProviders":[{"id":"f","name":"F","models":[{"id":"a"}]}]})"}) {
    auto r = local_llm_registry_parse_text(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message, "Failed to parse AI model registry");
  }
}

}  // namespace
}  // namespace quelby::llm
