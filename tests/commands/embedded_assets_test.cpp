/*
 * Compares the asset table built into the program with the front-end folder on disk, then checks
 * how request targets become table keys and what is served for them. A target is reduced to a key,
 * looked up, and passed along a chain of fallbacks that ends at /index.html; pages also get a
 * content security policy built from the table's script hashes. Small tables made here with the
 * packer's index code cover cases the real one cannot show, such as a missing page or damaged
 * data. The last tests take the index by itself, which maps a key to a slot without storing the
 * key.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "commands/asset_index.h"
#include "commands/asset_serving.h"
#include "commands/embedded_assets.h"
#include "core/compress.h"
#include "core/hash.h"
#include "support/log_capture.h"
#include "support/test_support.h"
#include "test_paths.h"

namespace {

namespace fs = std::filesystem;
using quelby::commands::EmbeddedAsset;
using quelby::commands::EmbeddedAssetTable;
using quelby::commands::embedded_asset_table;
namespace idx = quelby::commands::asset_index;

// Read when the tests run, so the source tree must still be there and match the one the table was
// generated from.
const fs::path kFrontend = fs::path(QUELBY_SOURCE_DIR) / "frontend";

// key -> bytes of every file in the source folder.
std::map<std::string, std::string> frontend_files() {
  // Keys are made the way the table spells them: a leading slash, then the path below the folder
  // with forward slashes, so frontend/assets/a.js becomes /assets/a.js.
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(kFrontend)) {
    if (!e.is_regular_file()) continue;
    out["/" + e.path().lexically_relative(kFrontend).generic_string()] = quelby::test::read_file(e.path());
  }
  return out;
}

// Gives the first key in table order with this ending, or an empty string when there is none. It
// spares the tests from naming a particular file.
std::string key_ending(const EmbeddedAssetTable& t, std::string_view tail) {
  for (const auto& e : t.list())
    if (e.key.ends_with(tail)) return std::string(e.key);
  return {};
}

// Written here rather than taken from the packer's OpenSSL call.
std::string base64(const std::string& bytes) {
  // Three bytes form 24 bits, which are cut into four groups of 6, and each group picks one
  // letter: "Man" gives "TWFu". The casts to unsigned char keep bytes above 0x7f from being
  // sign-extended over their neighbours.
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const unsigned v = static_cast<unsigned char>(bytes[i]) << 16 | static_cast<unsigned char>(bytes[i + 1]) << 8 |
                       static_cast<unsigned char>(bytes[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(v >> s) & 63];
  }
  // One byte left over fills two letters and two padding signs, as in "M" to "TQ==". Two bytes
  // fill three letters and one sign, as in "Ma" to "TWE=". A SHA-256 digest of 32 bytes ends in
  // the second case.
  if (bytes.size() - i == 1) {
    const unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (bytes.size() - i == 2) {
    const unsigned v = static_cast<unsigned char>(bytes[i]) << 16 | static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

// Turns the hex digest back into its 32 raw bytes, two digits at a time, because a policy hash is
// the base64 of the raw digest and not of its hex text.
std::string digest_of(const std::string& bytes) {
  const std::string hex = quelby::core::sha256_hex(bytes);
  std::string raw;
  for (std::size_t i = 0; i < hex.size(); i += 2) raw += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return raw;
}

// The name must match in case too. An absent header and an empty one both give an empty string,
// which is what tests for a missing header rely on.
std::string header(const quelby::host::Asset& a, std::string_view name) {
  for (const auto& [k, v] : a.headers)
    if (k == name) return v;
  return {};
}

// ---- The generated table -------------------------------------------------

TEST(EmbeddedAssetTable, HoldsEveryFrontEndFileAndReadsItBack) {
  const auto table = embedded_asset_table();
  const auto files = frontend_files();
  // Equal sizes complete the check: the loop shows that table entries are files and that none
  // repeats a key, so with the same count no file can be missing.
  ASSERT_EQ(table.size(), files.size());
  for (const auto& e : table.list()) {
    SCOPED_TRACE(std::string(e.key));
    ASSERT_TRUE(files.contains(std::string(e.key)));
    // Compares addresses: find() must return the entry in the table's own list, which a repeated
    // key could not do for both of its entries.
    EXPECT_EQ(table.find(e.key), &e);
    const auto bytes = table.read(e.key);
    ASSERT_TRUE(bytes.has_value());
    EXPECT_EQ(*bytes, files.at(std::string(e.key)));
  }
  EXPECT_NE(table.find("/index.html"), nullptr);
}

TEST(EmbeddedAssetTable, UnknownKeysMiss) {
  const auto table = embedded_asset_table();
  const std::string js = key_ending(table, ".js");
  ASSERT_FALSE(js.empty());
  // Lookup takes the key byte for byte, with no default page, no case folding and no trimming. The
  // length of 12 keeps the NUL after the 11 bytes of /index.html, which would be lost in a plain
  // literal.
  for (const std::string& key : {std::string(), std::string("/"), std::string("index.html"), std::string("/index.htm"),
                                std::string("/index.html/"), std::string("/INDEX.HTML"), std::string("/index.html\0", 12),
                                js.substr(0, js.size() - 1), js + "x", std::string("/assets/nope.js")}) {
    EXPECT_EQ(table.find(key), nullptr) << key;
    EXPECT_FALSE(table.read(key).has_value()) << key;
  }
}

TEST(EmbeddedAssetTable, EveryReadIsAFreshBuffer) {
  const auto table = embedded_asset_table();
  auto first = table.read("/index.html");
  auto second = table.read("/index.html");
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, *second);
  EXPECT_NE(first->data(), second->data());
  // Changing one copy must show neither in the other nor in a later read.
  first->assign("changed");
  EXPECT_EQ(*table.read("/index.html"), *second);
}

TEST(EmbeddedAssetTable, ScriptHashesNameEveryScriptBySha256) {
  const auto table = embedded_asset_table();
  // A multiset, so that two scripts with equal bytes need their hash listed twice, as the table
  // has one hash per script file.
  std::multiset<std::string> expected;
  for (const auto& [key, bytes] : frontend_files())
    if (key.ends_with(".js")) expected.insert("'sha256-" + base64(digest_of(bytes)) + "'");
  ASSERT_FALSE(expected.empty());
  const auto hashes = table.script_hashes("/index.html");
  std::multiset<std::string> got(hashes.begin(), hashes.end());
  EXPECT_EQ(got, expected);
  // 53 is 8 for the opening quote and sha256-, 44 for the base64 of 32 bytes, and 1 for the
  // closing quote.
  for (auto h : hashes) EXPECT_EQ(h.size(), 53u) << h;
}

// The policy forbids inline code, so the page must not rely on any, and what
// it loads must be real table entries rather than the page fallback.
TEST(EmbeddedAssetTable, PageLoadsOnlyTableFilesAndHasNoInlineCode) {
  const auto table = embedded_asset_table();
  const std::string page = *table.read("/index.html");
  EXPECT_EQ(page.find("<style"), std::string::npos);
  EXPECT_EQ(page.find(" style="), std::string::npos);
  // This is a plain text search, so it also trips over ordinary words after a space, such as "
  // one". The page's visible text has to avoid them.
  EXPECT_EQ(page.find(" on"), std::string::npos) << "inline event handler";
  std::size_t scripts = 0;
  for (std::size_t at = page.find("<script"); at != std::string::npos; at = page.find("<script", at + 1)) {
    const std::string tag = page.substr(at, page.find('>', at) - at);
    // A script tag without src would be inline code, which the hashes of the .js files do not
    // cover.
    EXPECT_NE(tag.find(" src=\""), std::string::npos) << tag;
    ++scripts;
  }
  EXPECT_GE(scripts, 1u);
  for (std::string_view attr : {"src=\"/", "href=\"/"}) {
    for (std::size_t at = page.find(attr); at != std::string::npos; at = page.find(attr, at + 1)) {
      // The reference starts at the slash, the last character of attr. For src="/ that is 6
      // characters, so a match at 10 puts the start at 15, and the text runs to the next quote.
      const std::size_t start = at + attr.size() - 1;
      const std::string ref = page.substr(start, page.find('"', start) - start);
      // Uses find() and not resolve_asset(), because the latter would answer a broken reference
      // with the page and hide it.
      EXPECT_NE(table.find(ref), nullptr) << ref;
    }
  }
}

// ---- Serving ---------------------------------------------------------------

TEST(AssetKeyForTarget, CanonicalKeys) {
  // The order of steps shows in the results. The query is cut before decoding, so /a%3Fb?c keeps
  // its decoded question mark and gives /a?b. Decoding comes before dot segments are resolved, so
  // /a/%2e%2e/b gives /b, and climbing stops at the root. Incomplete or invalid escapes stay as
  // they are, while bytes that are no valid UTF-8 become U+FFFD, the bytes EF BF BD. A scheme and
  // host are dropped only at the very start of the target.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "/index.html"},
      {"/", "/index.html"},
      {"?token=abc", "/index.html"},
      {"#x", "/index.html"},
      {"/a//b/./../c", "/a/c"},
      {"/x/", "/x"},
      {"/x//", "/x"},
      {"/%C3%A9", "/\xC3\xA9"},
      {"/%ff", "/\xEF\xBF\xBD"},
      {"/%C3", "/\xEF\xBF\xBD"},
      {"/%E2%82", "/\xEF\xBF\xBD"},
      {"/%", "/%"},
      {"/%4", "/%4"},
      {"/%zz", "/%zz"},
      {"/a%3Fb?c", "/a?b"},
      {"/a%2Fb", "/a/b"},
      {"/a/%2e%2e/b", "/b"},
      {"/../..", "/"},
      {"/../../etc/passwd", "/etc/passwd"},
      {"http://127.0.0.1:9/assets/x.js?v=1", "/assets/x.js"},
      {"http://127.0.0.1:9", "/index.html"},
      {"quelby://localhost/a", "/a"},
      {"/http://x/y", "/http:/x/y"},
  };
  for (const auto& [target, key] : cases) EXPECT_EQ(quelby::commands::asset_key_for_target(target), key) << target;
}

TEST(ServeEmbeddedAsset, AnswersEveryTargetFromTheTable) {
  const auto table = embedded_asset_table();
  const std::string js = key_ending(table, ".js");
  const std::string css = key_ending(table, ".css");
  ASSERT_FALSE(js.empty());
  ASSERT_FALSE(css.empty());
  const std::string page = "/index.html";
  struct Case {
    std::string target;
    std::string key;
    std::string_view type;
  };
  // %73 is the letter s, so this spells /assets in another way and must reach the same file. It
  // relies on the stylesheet's key beginning with /assets.
  const std::string css_spelled = "/a%73sets" + css.substr(std::string_view("/assets").size());
  const std::vector<Case> cases = {
      {"/", page, "text/html"},
      {"", page, "text/html"},
      {"/index", page, "text/html"},
      {"/index.html", page, "text/html"},
      {"/index.html?x=1#y", page, "text/html"},
      {"/?token=abc&window=main", page, "text/html"},
      {"/notes/123", page, "text/html"},
      {"/notes/123/", page, "text/html"},
      {"/assets/nope.js", page, "text/html"},
      {"/favicon.ico", page, "text/html"},
      {js, js, "text/javascript"},
      {js + "/", js, "text/javascript"},
      {js + "?v=2#top", js, "text/javascript"},
      {css, css, "text/css"},
      {css_spelled, css, "text/css"},
      {"http://127.0.0.1:5555" + css, css, "text/css"},
      {"/assets/./" + css.substr(8), css, "text/css"},
      {"/../index.html", page, "text/html"},
      {"/../../.." + js, js, "text/javascript"},
      {"/%2e%2e/%2E%2E" + css, css, "text/css"},
      {"/assets/../../../etc/passwd", page, "text/html"},
      {"/..%2f..%2fetc%2fpasswd", page, "text/html"},
      {"/%ff%fe%00", page, "text/html"},
      {"/%C3", page, "text/html"},
      {"//", page, "text/html"},
      {"/.", page, "text/html"},
      {"/..", page, "text/html"},
      {std::string(5000, '/'), page, "text/html"},
  };
  const auto files = frontend_files();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const EmbeddedAsset* hit = quelby::commands::resolve_asset(table, c.target);
    // The table holds /index.html, so a target that matches nothing still resolves to the page;
    // even a missing script is answered with text/html.
    ASSERT_NE(hit, nullptr);
    EXPECT_EQ(hit->key, c.key);
    const auto answer = quelby::commands::serve_embedded_asset(table, c.target);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->content_type, c.type);
    EXPECT_EQ(answer->bytes, files.at(c.key));
    // The table stores its data compressed, but the answer carries the unpacked bytes and so must
    // name no encoding.
    EXPECT_EQ(answer->content_encoding, "");
    EXPECT_EQ(header(*answer, "X-Content-Type-Options"), "nosniff");
  }
}

TEST(ServeEmbeddedAsset, EachMissIsLoggedWithTheNextFallback) {
  const auto table = embedded_asset_table();
  quelby::test::LogCapture log;
  ASSERT_NE(quelby::commands::resolve_asset(table, "/notes/9876?x=1"), nullptr);
  EXPECT_EQ(log.count("/notes/9876"), 3u) << log.text();
  EXPECT_EQ(log.count("DEBUG quelby_lib::commands::assets: asset /notes/9876 not found, trying /notes/9876.html"), 1u)
      << log.text();
  EXPECT_EQ(log.count("/notes/9876.html not found, trying /notes/9876/index.html"), 1u) << log.text();
  EXPECT_EQ(log.count("/notes/9876/index.html not found, trying /index.html"), 1u) << log.text();
}

TEST(ServeEmbeddedAsset, AControlByteInAMissedPathCannotStartALogLine) {
  const auto table = embedded_asset_table();
  quelby::test::LogCapture log;
  // %0A decodes to a line feed, so the key really holds one. The log must show it as the four
  // characters \x0a, keeping the text after it on the same line.
  ASSERT_NE(quelby::commands::resolve_asset(table, "/x%0A2026-01-01T00:00:00.000000Z ERROR forged"), nullptr);
  EXPECT_EQ(log.count("/x\\x0a2026-01-01T00:00:00.000000Z ERROR forged not found"), 1u) << log.text();
  EXPECT_EQ(log.count("\n2026-01-01T00:00:00.000000Z ERROR"), 0u) << log.text();
}

TEST(ServeEmbeddedAsset, PageCarriesAPolicyWithEveryScriptHashAndNoRemoteOrigin) {
  const auto table = embedded_asset_table();
  const auto answer = quelby::commands::serve_embedded_asset(table, "/?token=t", "http://127.0.0.1:4567");
  ASSERT_TRUE(answer.has_value());
  const std::string csp = header(*answer, "Content-Security-Policy");
  ASSERT_FALSE(csp.empty());
  // The prefix ends in an opening quote, so at least one more quoted source, a script hash, has to
  // follow 'self'.
  EXPECT_TRUE(csp.starts_with("default-src 'self'; script-src 'self' '")) << csp;
  for (auto h : table.script_hashes("/index.html")) EXPECT_NE(csp.find(std::string(h)), std::string::npos) << h;
  for (std::string_view part :
       {"; style-src 'self';", "; img-src 'self' data: blob:;", "; connect-src 'self' ws://127.0.0.1:4567;",
        "; object-src 'none';", "; base-uri 'none';", "; frame-ancestors 'none'"}) {
    EXPECT_NE(csp.find(part), std::string::npos) << part;
  }
  EXPECT_TRUE(csp.ends_with("frame-ancestors 'none'")) << csp;
  // A substring search over the whole policy. The allowed socket source begins with ws:, which
  // none of these match.
  for (std::string_view banned : {"unsafe-inline", "unsafe-eval", "http:", "https:", "wss:", " * ", "*;"})
    EXPECT_EQ(csp.find(banned), std::string::npos) << banned;
  // The only URL in the policy is the bridge's own WebSocket.
  std::size_t urls = 0;
  for (std::size_t at = csp.find("://"); at != std::string::npos; at = csp.find("://", at + 1)) ++urls;
  EXPECT_EQ(urls, 1u) << csp;

  const std::string js = key_ending(table, ".js");
  const auto script = quelby::commands::serve_embedded_asset(table, js, "http://127.0.0.1:4567");
  ASSERT_TRUE(script.has_value());
  EXPECT_EQ(header(*script, "X-Content-Type-Options"), "nosniff");
}

TEST(ContentSecurityPolicy, AnOriginOfAnotherFormNeverReachesTheHeader) {
  const auto table = embedded_asset_table();
  for (std::string_view origin : {"", "http://evil.example", "http://127.0.0.1:80; script-src *",
                                  "http://127.0.0.1:", "http://127.0.0.1:99999", "https://127.0.0.1:1",
                                  "http://127.0.0.1:12ab"}) {
    const std::string csp = quelby::commands::content_security_policy(table, "/index.html", origin);
    EXPECT_NE(csp.find("connect-src 'self' ws://127.0.0.1:*;"), std::string::npos) << origin << ": " << csp;
    EXPECT_EQ(csp.find("evil"), std::string::npos);
    // The policy has eight directives joined by seven semicolons. An origin copied in with its own
    // "; script-src *" would raise the count.
    EXPECT_EQ(std::count(csp.begin(), csp.end(), ';'), 7) << origin << ": " << csp;
  }
}

// ---- Hand-made tables ------------------------------------------------------

// A table over chosen files, built with the packer's own index code.
class MadeTable {
public:
  using Files = std::vector<std::pair<std::string, std::string>>;
  // Builds every buffer before taking views of it. The entries hold pointers into keys_ and data_,
  // so neither vector may grow once the index step has begun.
  explicit MadeTable(Files files, std::vector<std::string> page_hashes = {}) {
    for (auto& [key, bytes] : files) {
      keys_.push_back(key);
      auto packed = quelby::core::brotli_compress(bytes);
      data_.push_back(packed ? *packed : std::string("\xff\xff\xff", 3));
    }
    std::vector<std::string_view> views(keys_.begin(), keys_.end());
    auto index = idx::build(views);
    EXPECT_TRUE(index.has_value());
    hash_key_ = index->hash_key;
    displacements_ = index->displacements;
    // order maps a slot to the number of its file, so walking it puts the entries in slot order,
    // which is what a lookup through the index expects.
    for (std::size_t i : index->order) {
      entries_.push_back({keys_[i], {reinterpret_cast<const std::uint8_t*>(data_[i].data()), data_[i].size()}});
    }
    page_hash_texts_ = std::move(page_hashes);
    // The views are taken from the member after the move, not from the parameter, whose strings
    // are no longer there.
    page_hash_views_.assign(page_hash_texts_.begin(), page_hash_texts_.end());
    pages_.push_back({"/index.html", page_hash_views_});
  }
  // Overwrites the packed bytes in place, while the entry keeps its pointer and its old length.
  // The replacement must therefore fit the string's present capacity, or the pointer would be left
  // behind by a new allocation.
  void corrupt(std::string_view key) {
    for (std::size_t i = 0; i < keys_.size(); ++i)
      if (keys_[i] == key) data_[i].assign("\x01\x02garbage");
  }
  // The table's entries point into this object, so the MadeTable has to outlive it.
  EmbeddedAssetTable table() const {
    return EmbeddedAssetTable(entries_, hash_key_, displacements_, scripts_, pages_);
  }

private:
  // Owns the text that entries_ refers to. Copying a MadeTable would leave the copy's entries
  // pointing into the original.
  std::vector<std::string> keys_;
  std::vector<std::string> data_;
  std::vector<EmbeddedAsset> entries_;
  std::uint64_t hash_key_ = 0;
  std::vector<idx::Displacement> displacements_;
  // The table-wide list, which applies to every page; the hashes given to the constructor are
  // added for /index.html alone.
  std::array<std::string_view, 1> scripts_ = {"'sha256-table'"};
  std::vector<std::string> page_hash_texts_;
  std::vector<std::string_view> page_hash_views_;
  std::vector<quelby::commands::PageHashes> pages_;
};

TEST(EmbeddedAssetTable, PageHashesFollowTheTableListForThatPageOnly) {
  MadeTable made(MadeTable::Files{{"/index.html", "<p>"}, {"/other.html", "<p>"}}, {"'sha256-inline'"});
  const auto t = made.table();
  // The table's hashes come first and the page's own follow. /other.html has no list of its own
  // and so gets just the first part.
  EXPECT_EQ(t.script_hashes("/index.html"), (std::vector<std::string_view>{"'sha256-table'", "'sha256-inline'"}));
  EXPECT_EQ(t.script_hashes("/other.html"), (std::vector<std::string_view>{"'sha256-table'"}));
  const std::string csp = quelby::commands::content_security_policy(t, "/index.html", "http://127.0.0.1:1");
  EXPECT_NE(csp.find("script-src 'self' 'sha256-table' 'sha256-inline';"), std::string::npos) << csp;
}

TEST(EmbeddedAssetTable, WithoutAPageAMissFindsNothing) {
  MadeTable made(MadeTable::Files{{"/a.css", "a{}"}});
  const auto t = made.table();
  // The fallback chain ends at /index.html, which this table lacks, so the result is null and
  // serving gives no answer instead of a page.
  EXPECT_EQ(quelby::commands::resolve_asset(t, "/"), nullptr);
  EXPECT_FALSE(quelby::commands::serve_embedded_asset(t, "/nope").has_value());
  ASSERT_TRUE(quelby::commands::serve_embedded_asset(t, "/a.css").has_value());
  EXPECT_TRUE(header(*quelby::commands::serve_embedded_asset(t, "/a.css"), "Content-Security-Policy").empty());
}

TEST(EmbeddedAssetTable, DataThatDoesNotDecompressReadsAsNothing) {
  MadeTable made(MadeTable::Files{{"/index.html", "<p>page</p>"}, {"/x.js", "1"}});
  made.corrupt("/x.js");
  const auto t = made.table();
  // find() does not unpack, so a damaged entry is still found and the failure shows in read(). The
  // neighbouring entry must stay readable.
  EXPECT_NE(t.find("/x.js"), nullptr);
  EXPECT_FALSE(t.read("/x.js").has_value());
  EXPECT_EQ(*t.read("/index.html"), "<p>page</p>");
}

TEST(EmbeddedAssetTable, AnEmptyTableFindsNothing) {
  // A default-made table has no entries and no index data, so each lookup has to end before it
  // picks a slot.
  const EmbeddedAssetTable t;
  EXPECT_EQ(t.find("/index.html"), nullptr);
  EXPECT_FALSE(t.read("/index.html").has_value());
  EXPECT_TRUE(t.list().empty());
  EXPECT_EQ(quelby::commands::resolve_asset(t, "/"), nullptr);
}

// ---- The index on its own ----------------------------------------------------

std::vector<std::string> asset_like_keys(std::size_t n) {
  static constexpr char kTag[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::vector<std::string> keys;
  for (std::size_t i = 0; i < n; ++i) {
    std::string tag;
    // Derives the tag from i alone, so a given n yields the same keys on every run. For i = 0 the
    // value stays 0 and the key is /assets/View0-AAAAAAAA.js.map. The caller checks that the keys
    // are distinct.
    for (std::size_t j = 0, v = i * 2654435761u; j < 8; ++j, v /= 7) tag += kTag[v % 64];
    keys.push_back("/assets/View" + std::to_string(i % 13) + "-" + tag + (i % 2 ? ".js" : ".js.map"));
  }
  return keys;
}

TEST(AssetIndex, EveryKeyLandsOnItsOwnSlot) {
  for (std::size_t n : {0u, 1u, 2u, 5u, 6u, 66u, 67u, 500u}) {
    SCOPED_TRACE(n);
    const auto keys = asset_like_keys(n);
    const std::set<std::string> distinct(keys.begin(), keys.end());
    ASSERT_EQ(distinct.size(), n);
    const std::vector<std::string_view> views(keys.begin(), keys.end());
    const auto index = idx::build(views);
    ASSERT_TRUE(index.has_value());
    // The number of buckets is n divided by the load, rounded up, so no keys need no bucket and a
    // single key needs one.
    EXPECT_EQ(index->displacements.size(), (n + idx::kBucketLoad - 1) / idx::kBucketLoad);
    ASSERT_EQ(index->order.size(), n);
    std::vector<std::size_t> sorted = index->order;
    std::sort(sorted.begin(), sorted.end());
    // After sorting, order must read 0, 1, 2 and so on, which proves that each key has exactly one
    // slot and no slot is empty.
    for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(sorted[i], i) << "not a permutation";
    for (std::size_t i = 0; i < n; ++i) {
      const auto slot = idx::lookup(keys[i], index->hash_key, index->displacements, n);
      ASSERT_TRUE(slot.has_value());
      EXPECT_EQ(index->order[*slot], i) << keys[i];
    }
    // The index cannot tell that a key is absent: it still yields some slot below n, and whoever
    // uses it must compare the key stored there. Just an empty index gives no slot.
    const auto miss = idx::lookup("/assets/absent.js", index->hash_key, index->displacements, n);
    EXPECT_EQ(miss.has_value(), n > 0);
    if (miss) {
      EXPECT_LT(*miss, n);
    }
  }
}

// Building must not depend on chance or time, so that packing the same files twice gives the same
// table.
TEST(AssetIndex, TheSameKeysGiveTheSameIndex) {
  const auto keys = asset_like_keys(66);
  const std::vector<std::string_view> views(keys.begin(), keys.end());
  const auto a = idx::build(views);
  const auto b = idx::build(views);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->hash_key, b->hash_key);
  EXPECT_EQ(a->order, b->order);
  ASSERT_EQ(a->displacements.size(), b->displacements.size());
  for (std::size_t i = 0; i < a->displacements.size(); ++i) {
    EXPECT_EQ(a->displacements[i].d1, b->displacements[i].d1);
    EXPECT_EQ(a->displacements[i].d2, b->displacements[i].d2);
  }
}

TEST(AssetIndex, RepeatedKeysHaveNoIndex) {
  // Equal keys hash alike under any hash key and so would need the same slot. The build has to
  // report that instead of searching on.
  const std::vector<std::string_view> keys = {"/a", "/b", "/a"};
  EXPECT_FALSE(idx::build(keys).has_value());
}

TEST(AssetIndex, HashDependsOnEveryByteAndTheKey) {
  const std::string base = "/assets/index-Ab3dE9_x.js";
  const auto h = idx::hash64(base, 1);
  EXPECT_NE(h, idx::hash64(base, 2));
  for (std::size_t i = 0; i < base.size(); ++i) {
    std::string changed = base;
    // Flips the lowest bit of one byte at a time, so a byte the hash skipped would show up by its
    // position.
    changed[i] ^= 1;
    EXPECT_NE(idx::hash64(changed, 1), h) << i;
  }
  // An appended zero byte must change the hash too, so the length has to count and not just the
  // sum of the bytes.
  EXPECT_NE(idx::hash64(base + std::string(1, '\0'), 1), h);
}

}  // namespace
