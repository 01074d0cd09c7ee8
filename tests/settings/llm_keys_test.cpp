/*
 * Checks how provider names map to keyring accounts, how API keys are stored and read there, and
 * how legacy keys held in the settings move into it. Tests that touch storage build a fresh
 * in-memory keyring, so no entry carries over from one case to the next. The migration tests look
 * at the outcome from several sides: the return value, the settings fields, the keyring entries
 * and the captured log. The thread through them is that a legacy field is emptied only once its
 * key is in the store or gives way to one already there, and that no key text reaches the log.
 */
#include "settings/llm_keys.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/log.h"
#include "support/log_capture.h"

namespace quelby::settings {
namespace {

// Tells a failed read from an absent entry. A read error fails the calling test here and then
// comes back as nullopt, the same value as no entry, so a comparison with nullopt cannot hide a
// broken store.
std::optional<std::string> stored(host::MemoryKeyring& keyring, std::string_view account) {
  auto got = keyring.get(kLlmKeyringService, account);
  EXPECT_TRUE(got.has_value());
  return got.value_or(std::nullopt);
}

TEST(LlmProviders, AccountsAndCanonicalIds) {
  struct Case {
    std::string_view provider;
    std::string_view canonical;
    std::optional<std::string_view> account;
  };
  // The rows cover three steps of the mapping. Outer white space and case go first, so " Groq\t"
  // gives "groq". Then other spellings are unified: "google" becomes "gemini" and "self-hosted"
  // becomes "self_hosted". Having a canonical name does not mean having an account: "bedrock" is
  // known but owns no entry.
  const Case cases[] = {
      {"openai", "openai", "openai"},          {" Groq\t", "groq", "groq"},
      {"google", "gemini", "gemini"},          {"azure", "azure", "azure"},
      {"vertex", "vertex", "vertex"},          {"custom", "custom", "custom"},
      {"OpenRouter", "openrouter", "openrouter"}, {"bedrock", "bedrock", std::nullopt},
      {"local", "local", std::nullopt},        {"self-hosted", "self_hosted", std::nullopt},
      {"local_embedded", "local_embedded", std::nullopt}, {"llama", "local_embedded", std::nullopt},
      {"cloud", "cloud", std::nullopt},
      // Unrecognised text routes like openrouter but owns no entry of its own.
      {"mystery", "openrouter", std::nullopt}, {"", "openrouter", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.provider));
    EXPECT_EQ(llm_canonical_provider(c.provider), c.canonical);
    const auto account = llm_provider_keyring_account(c.provider);
    // Presence is compared on its own, so an account missing on one side fails here. The block
    // below then dereferences the two optionals only when both are set.
    EXPECT_EQ(account.has_value(), c.account.has_value());
    if (account && c.account) {
      EXPECT_EQ(*account, *c.account);
    }
  }
}

TEST(LlmApiKeyStore, TrimsReplacesDeletesAndRefusesAccountless) {
  host::MemoryKeyring keyring;
  ASSERT_TRUE(llm_api_key_store(keyring, "groq", "  gk-1 \n").has_value());
  EXPECT_EQ(stored(keyring, "groq"), "gk-1");
  ASSERT_TRUE(llm_api_key_store(keyring, "groq", "gk-2").has_value());
  EXPECT_EQ(stored(keyring, "groq"), "gk-2");
  // A key made of blanks is a request to delete. Three spaces trim to nothing, and the entry that
  // held "gk-2" must be gone afterwards.
  ASSERT_TRUE(llm_api_key_store(keyring, "groq", "   ").has_value());
  EXPECT_EQ(stored(keyring, "groq"), std::nullopt);

  // A real openrouter entry is planted because "mystery" has "openrouter" as its canonical name.
  // If storing went by that name instead of the account, "intruder" would replace "or-real", which
  // the check after the loop would show.
  ASSERT_TRUE(keyring.set(kLlmKeyringService, "openrouter", "or-real").has_value());
  for (std::string_view provider : {"local", "bedrock", "cloud", "mystery"}) {
    auto st = llm_api_key_store(keyring, provider, "intruder");
    ASSERT_FALSE(st.has_value()) << provider;
    EXPECT_EQ(st.error().kind, core::ErrorKind::Invalid);
  }
  EXPECT_EQ(stored(keyring, "openrouter"), "or-real");
}

TEST(KeyringLlmApiKeyGet, ReadsStoredSecretAsIs) {
  host::MemoryKeyring keyring;
  // Written straight to the keyring, since llm_api_key_store would trim the very blanks this test
  // is about.
  ASSERT_TRUE(keyring.set(kLlmKeyringService, "openai", "  sk-spaced  ").has_value());
  ASSERT_TRUE(keyring.set(kLlmKeyringService, "anthropic", " \t ").has_value());
  struct Case {
    std::string_view provider;
    std::optional<std::string_view> want;
  };
  const Case cases[] = {
      {"openai", "  sk-spaced  "},  // spaces around a real key are kept
      {"OpenAI ", "  sk-spaced  "},
      {"anthropic", std::nullopt},  // only white space: no key
      {"groq", std::nullopt},       // no entry
  };
  for (const auto& c : cases) {
    auto got = keyring_llm_api_key_get(keyring, c.provider);
    ASSERT_TRUE(got.has_value()) << c.provider;
    EXPECT_EQ(got->has_value(), c.want.has_value()) << c.provider;
    // The result has two layers: the outer one says whether the read worked, the inner one whether
    // there is a key. `*got` tests the inner layer and `**got` is the text.
    if (*got && c.want) {
      EXPECT_EQ(**got, *c.want);
    }
  }
}

TEST(KeyringLlmApiKeyGet, ReadErrorIsNotNoKeyButAccountlessNeverAsks) {
  host::MemoryKeyring keyring;
  ASSERT_TRUE(keyring.set(kLlmKeyringService, "openai", "sk").has_value());
  // The key is stored before the keyring starts to fail, so an entry does exist and "no key" would
  // be a wrong answer, not just a vague one.
  keyring.fail_with(core::Error(core::ErrorKind::Unavailable, "store locked"));

  auto got = keyring_llm_api_key_get(keyring, "openai");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message, "store locked");

  // These have no account, so the failing store is never reached.
  for (std::string_view provider : {"bedrock", "cloud", "local"}) {
    auto none = keyring_llm_api_key_get(keyring, provider);
    ASSERT_TRUE(none.has_value()) << provider;
    EXPECT_FALSE(none->has_value()) << provider;
  }
}

// The migration tests stand the memory store in for one that lasts.
constexpr auto kLasting = host::MemoryKeyring::Lifetime::StandsInForLasting;

// One settings record before the migration and what it must leave behind. The provider fields are
// input only: the test expects them back unchanged, so they have no "after" counterpart.
struct MigrationCase {
  std::string_view name;
  std::string llm_provider, llm_api_key, notes_provider, notes_api_key;
  std::string_view account;  // where the single moved key must land; empty: nothing stored
  std::string_view key;
  bool changed;
  std::string left_main, left_notes;  // fields after the migration
};

TEST(MigrateLlmKeys, MovesTrimmedKeysToTheRightAccount) {
  // In the second row the notes provider is empty, so the notes key follows the main provider. "
  // anthropic " is trimmed for the lookup and "an-notes" lands under "anthropic", while the
  // provider field keeps its blanks. In the last row blank text is no key: nothing moves, and the
  // fields keep their white space as it was.
  const MigrationCase cases[] = {
      {"main key with spaces", "groq", "  gk-main  ", "", "", "groq", "gk-main", true, "", ""},
      {"notes falls back to main provider", " anthropic ", "", "", "an-notes", "anthropic", "an-notes", true, "",
       ""},
      {"notes provider of its own", "groq", "", "gemini", "\tgm ", "gemini", "gm", true, "", ""},
      {"blank fields", "openai", "  ", "", "\n", "", "", false, "  ", "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    test::LogCapture log(core::log::LevelFilter::Info);
    // The lasting lifetime is needed here, because the migration moves nothing into a store that
    // ends with the process.
    host::MemoryKeyring keyring{kLasting};
    AppSettings s;
    s.llm_provider = c.llm_provider;
    s.llm_api_key = c.llm_api_key;
    s.notes_llm_provider = c.notes_provider;
    s.notes_llm_api_key = c.notes_api_key;

    EXPECT_EQ(migrate_llm_keys_to_keyring(s, keyring), c.changed);
    EXPECT_EQ(s.llm_api_key, c.left_main);
    EXPECT_EQ(s.notes_llm_api_key, c.left_notes);
    EXPECT_EQ(s.llm_provider, c.llm_provider);
    EXPECT_EQ(s.notes_llm_provider, c.notes_provider);
    if (!c.account.empty()) {
      EXPECT_EQ(stored(keyring, c.account), c.key);
    }
    if (!c.changed) {
      EXPECT_EQ(log.text(), "");
    }
    // Rows without a key are skipped: searching for an empty string succeeds at position 0 of any
    // text and would report a leak that is not there.
    if (!c.key.empty()) {
      EXPECT_EQ(log.text().find(std::string(c.key)), std::string::npos) << "secret in log";
    }
  }
}

TEST(MigrateLlmKeys, LogsEachMovedKey) {
  test::LogCapture log(core::log::LevelFilter::Info);
  host::MemoryKeyring keyring{kLasting};
  AppSettings s;
  s.llm_provider = "openai";
  s.llm_api_key = "sk-main";
  s.notes_llm_provider = "anthropic";
  s.notes_llm_api_key = "an-notes";
  ASSERT_TRUE(migrate_llm_keys_to_keyring(s, keyring));
  EXPECT_EQ(stored(keyring, "openai"), "sk-main");
  EXPECT_EQ(stored(keyring, "anthropic"), "an-notes");
  const std::string text = log.text();
  // The positions are kept, not just the presence, to pin that the main key moves before the notes
  // key. That order decides which key wins when both aim at the same account.
  const auto main_at = text.find("[Quelby] Migrated legacy main AI key to secure storage");
  const auto notes_at = text.find("[Quelby] Migrated legacy notes AI key to secure storage");
  ASSERT_NE(main_at, std::string::npos) << text;
  ASSERT_NE(notes_at, std::string::npos) << text;
  EXPECT_LT(main_at, notes_at);
}

// A provider without an account of its own files its legacy key under
// "openrouter"; a key the store already holds is never replaced by a
// legacy one, whichever account it is.
TEST(MigrateLlmKeys, LegacyKeysLandUnderTheirAccountAndNeverReplaceAStoredKey) {
  struct Case {
    std::string_view name;
    std::string provider;
    // An empty optional means no such entry, both for what is planted before the run and for what
    // must be found after it.
    std::optional<std::string> openrouter_before, openai_before;
    std::optional<std::string> openrouter_after, openai_after;
    // False in the last row although an entry exists: " legacy-main " trims to the stored text, so
    // nothing is lost and no warning is due.
    bool warned;  // the legacy key was dropped for a stored one
  } cases[] = {
      {"cloud, nothing stored", "cloud", {}, "sk-user", "legacy-main", "sk-user", false},
      {"unrecognised provider", "mystery", {}, {}, "legacy-main", {}, false},
      {"cloud, openrouter key stored", "cloud", "or-real", {}, "or-real", {}, true},
      {"openai key stored", "openai", {}, "sk-user", {}, "sk-user", true},
      {"the same key stored", "openai", {}, "legacy-main", {}, "legacy-main", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    test::LogCapture log(core::log::LevelFilter::Info);
    host::MemoryKeyring keyring{kLasting};
    if (c.openrouter_before) {
      ASSERT_TRUE(keyring.set(kLlmKeyringService, "openrouter", *c.openrouter_before));
    }
    if (c.openai_before) {
      ASSERT_TRUE(keyring.set(kLlmKeyringService, "openai", *c.openai_before));
    }
    AppSettings s;
    s.llm_provider = c.provider;
    s.llm_api_key = " legacy-main ";

    // True even where the legacy key is dropped, because the field is emptied in those rows too
    // and the settings have changed.
    EXPECT_TRUE(migrate_llm_keys_to_keyring(s, keyring));
    EXPECT_EQ(s.llm_api_key, "");
    EXPECT_EQ(stored(keyring, "openrouter"), c.openrouter_after);
    EXPECT_EQ(stored(keyring, "openai"), c.openai_after);
    const std::string text = log.text();
    EXPECT_EQ(text.find("legacy-main"), std::string::npos) << text;
    // The search result is compared as a bool with `warned`, so the line is required where a key
    // is dropped and forbidden in the other rows.
    EXPECT_EQ(text.find("[Quelby] Failed to migrate legacy main AI key: the credential store already holds a") !=
                  std::string::npos,
              c.warned)
        << text;

    // The user switches to OpenAI and saves: nothing legacy is left to
    // reach the OpenAI entry.
    s.llm_provider = "openai";
    EXPECT_FALSE(migrate_llm_keys_to_keyring(s, keyring));
    EXPECT_EQ(stored(keyring, "openai"), c.openai_after);
  }
}

TEST(MigrateLlmKeys, StoreFailureKeepsBothKeysAndTriesEach) {
  test::LogCapture log(core::log::LevelFilter::Info);
  host::MemoryKeyring keyring{kLasting};
  keyring.fail_with(core::Error(core::ErrorKind::Unavailable, "no credential store"));
  AppSettings s;
  s.llm_provider = "groq";
  s.llm_api_key = "gk";
  // No notes provider is set, so both keys aim at the "groq" entry. This sets up the last check,
  // where they compete for it.
  s.notes_llm_api_key = "nk";
  // One key's failure must not end the run: both failure lines are required below, and both fields
  // keep their keys for a later try.
  EXPECT_FALSE(migrate_llm_keys_to_keyring(s, keyring));
  EXPECT_EQ(s.llm_api_key, "gk");
  EXPECT_EQ(s.notes_llm_api_key, "nk");
  const std::string text = log.text();
  EXPECT_NE(text.find("[Quelby] Failed to migrate legacy main AI key: no credential store"), std::string::npos)
      << text;
  EXPECT_NE(text.find("[Quelby] Failed to migrate legacy notes AI key: no credential store"), std::string::npos)
      << text;

  // The next run, with the store back, moves them.
  keyring.fail_with(std::nullopt);
  // Both fields end up empty though only "gk" is stored. By the time "nk" is tried the entry is
  // taken, and a stored key is never replaced by a legacy one.
  EXPECT_TRUE(migrate_llm_keys_to_keyring(s, keyring));
  EXPECT_EQ(s.llm_api_key, "");
  EXPECT_EQ(s.notes_llm_api_key, "");
  // Notes shares the main provider's entry, which the main key took first.
  EXPECT_EQ(stored(keyring, "groq"), "gk");
}

// The program's fallback when no Secret Service answers keeps keys for the
// process only: moved there, a legacy key would be gone at the next start.
TEST(MigrateLlmKeys, AStoreThatEndsWithTheProcessTakesNothing) {
  test::LogCapture log(core::log::LevelFilter::Info);
  // Without kLasting the keyring counts as one that ends with the process, and the migration has
  // to notice that before it touches a field.
  host::MemoryKeyring keyring;
  AppSettings s;
  s.llm_provider = "groq";
  s.llm_api_key = " gk-legacy ";
  s.notes_llm_provider = "anthropic";
  s.notes_llm_api_key = "an-legacy";
  EXPECT_FALSE(migrate_llm_keys_to_keyring(s, keyring));
  // The blanks around the key must survive as well: the field is left as it was, not trimmed and
  // written back.
  EXPECT_EQ(s.llm_api_key, " gk-legacy ");
  EXPECT_EQ(s.notes_llm_api_key, "an-legacy");
  EXPECT_EQ(stored(keyring, "groq"), std::nullopt);
  EXPECT_EQ(stored(keyring, "anthropic"), std::nullopt);
  const std::string text = log.text();
  EXPECT_NE(text.find("[Quelby] Legacy main AI key stays in settings.json"), std::string::npos) << text;
  EXPECT_NE(text.find("[Quelby] Legacy notes AI key stays in settings.json"), std::string::npos) << text;
  EXPECT_EQ(text.find("gk-legacy"), std::string::npos) << "secret in log";
}

}  // namespace
}  // namespace quelby::settings
