#include "core/log_safety.h"

#include <gtest/gtest.h>

#include "core/known_secrets.h"
#include "core/process.h"
#include "test_paths.h"

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace quelby::core {
namespace {

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

struct Case {
  const char* name;
  std::string in;
  std::string want;
};

void run_table(const std::vector<Case>& cases) {
  for (const auto& c : cases) EXPECT_EQ(redact_for_log(c.in), c.want) << c.name << "\n  input: " << c.in;
}

TEST(RedactForLog, WhiteSpaceNormalisation) {
  // Every Unicode white-space character splits, each run becomes one space.
  const std::vector<std::string> spaces = {
      "\t", "\n", "\v", "\f", "\r", " ", "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
      "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87",
      "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF",
      "\xE2\x81\x9F", "\xE3\x80\x80"};
  std::string joined = "w";
  std::string want = "w";
  for (const auto& s : spaces) {
    joined += s + "w";
    want += " w";
    EXPECT_EQ(redact_for_log("a" + s + s + "b"), "a b");
  }
  EXPECT_EQ(redact_for_log(joined), want);
  run_table({
      {"empty", "", ""},
      {"white space only", " \t\r\n\xE3\x80\x80 ", ""},
      {"several lines", "line one\n\tline two\r\n  three  ", "line one line two three"},
      {"zero-width space is not white space", "a\xE2\x80\x8B" "b", "a\xE2\x80\x8B" "b"},
  });
}

TEST(RedactForLog, Credentials) {
  run_table({
      {"bearer, 12 characters", "Authorization: bearer abcdefghijkl", "Authorization: Bearer [redacted]"},
      {"bearer, any case and class", "BEARER aB3._~+/=-xyz9 next", "Bearer [redacted] next"},
      {"bearer, 11 characters stays", "BEARER abcdefghijk", "BEARER abcdefghijk"},
      {"bearer after a tab", "Bearer\tabcdefghijklmnop", "Bearer [redacted]"},
      {"json web token", "got eyJhbGciOiJI.eyJzdWIiOiIx.SflKxwRJSMeK ok", "got [redacted-token] ok"},
      {"jwt with a short part stays", "eyJhbGciOiJI.eyJzdWI.SflKxwRJSMeK", "eyJhbGciOiJI.eyJzdWI.SflKxwRJSMeK"},
      {"session token", "session qby_abcdefgh1234 ok", "session [redacted-token] ok"},
      {"session token too short", "qby_abcdefg", "qby_abcdefg"},
      {"token pair", "token=abcdef", "token=[redacted]"},
      {"password, 5 characters stays", "password=abcde", "password=abcde"},
      {"key kept as written", "API-KEY=abc123xyz", "API-KEY=[redacted]"},
      {"api_key", "x api_key=Zm9vYmFy y", "x api_key=[redacted] y"},
      {"apikey", "apikey=abcdef", "apikey=[redacted]"},
      {"Secret with percent and colon", "Secret=a%2Fb:c%3D", "Secret=[redacted]"},
      {"session id", "session_id=1234567890", "session_id=[redacted]"},
      {"auth", "auth=abc:def", "auth=[redacted]"},
      {"value stops at the class", "token=abcdef&next=1", "token=[redacted]&next=1"},
  });
}

TEST(RedactForLog, AddressesPathsAndSources) {
  run_table({
      {"url with a token in its query", "GET https://api.example.com/v1?api_key=sk123456&x=1 failed",
       "GET [redacted-url] failed"},
      {"url ends at a parenthesis", "(see http://x.io/a) ok", "(see [redacted-url]) ok"},
      {"websocket url in quotes", "'wss://h.example/s?x=1' closed", "'[redacted-url]' closed"},
      {"url ends at a double quote", "\"ws://127.0.0.1:9/x\"", "\"[redacted-url]\""},
      {"windows path", "open C:\\Users\\me\\file.txt failed", "open [redacted-path] failed"},
      {"lower-case drive", "d:\\data\\x", "[redacted-path]"},
      {"windows path with a space", "C:\\Program Files\\Quelby\\q.exe", "[redacted-path] Files\\Quelby\\q.exe"},
      {"unix path at the start", "/home/u/x start", "[redacted-path] start"},
      {"after an equals sign", "file=/tmp/a.txt", "file=[redacted-path]"},
      {"after a colon", "path:/var/log/x", "path:[redacted-path]"},
      {"in double quotes", "\"/Users/bob/x\"", "\"[redacted-path]\""},
      {"in single quotes", "'/private/tmp/x'", "'[redacted-path]'"},
      {"after a backtick (which the path then takes in)", "`/opt/q/bin` x", "`[redacted-path] x"},
      {"in parentheses", "(/mnt/d/x)", "([redacted-path])"},
      {"after a space", "read /run/user/1000/s", "read [redacted-path]"},
      {"two paths", "/home/a /home/b", "[redacted-path] [redacted-path]"},
      {"other root stays", "/etc/passwd", "/etc/passwd"},
      {"root name must be whole", "/homework/x", "/homework/x"},
      {"letter before the slash stays", "a/home/x", "a/home/x"},
      {"source location with folders", "at src/components/App.tsx:12:5 boom", "at [redacted-source] boom"},
      {"rust source", "panicked at src/lib.rs:42", "panicked at [redacted-source]"},
      {"bare file name stays", "main.rs:10", "main.rs:10"},
      {"other extension stays", "a/b.py:3", "a/b.py:3"},
  });
}

TEST(RedactForLog, MendedKeyForms) {
  run_table({
      {"suffixed access token", "access_token=abcdef123456", "access_token=[redacted]"},
      {"suffixed refresh token", "refresh_token=abcdef123456&x=1", "refresh_token=[redacted]&x=1"},
      {"client secret", "client_secret=s3cr3tvalue", "client_secret=[redacted]"},
      {"id token that is a jwt", "id_token=eyJhbGciOiJI.eyJzdWIiOiIx.SflKxwRJSMeK", "id_token=[redacted-token]"},
      {"hyphenated header name", "x-auth-token=abcdefgh", "x-auth-token=[redacted]"},
      {"colon form", "token: abcdef123", "token: [redacted]"},
      {"spaced equals", "client_secret = abcdefgh", "client_secret = [redacted]"},
      {"json, any value characters", "{\"api_key\": \"sk-abc 123!@\"}", "{\"api_key\": \"[redacted]\"}"},
      {"json, no spaces", "{\"refresh_token\":\"a$%^&*\",\"n\":1}", "{\"refresh_token\":\"[redacted]\",\"n\":1}"},
      {"json, space before the colon", "{\"client_secret\" : \"a$b#c@d\"}", "{\"client_secret\" : \"[redacted]\"}"},
      {"json, spaced colon, value with a space", "{\"password\" : \"hunter 22!\"}", "{\"password\" : \"[redacted]\"}"},
      {"json with escaped quotes inside", "{\"password\": \"a\\\"b\"}", "{\"password\": \"[redacted]\"}"},
      {"escaped json", "{\\\"password\\\":\\\"hunter22\\\"}", "{\\\"password\\\":\\\"[redacted]\\\"}"},
      {"single-quoted dict", "{'client_secret': 'abcdefgh'}", "{'client_secret': '[redacted]'}"},
      {"authorization basic", "Authorization: Basic dXNlcjpwYXNz", "Authorization: Basic [redacted]"},
      {"authorization basic, odd credentials", "authorization=Basic abc", "authorization=Basic [redacted]"},
      {"basic with base64", "sent basic Zm9vOmJhcg== then", "sent basic [redacted] then"},
      {"basic with a digit", "Basic dXNlcjpwYXNzd29yZA1", "Basic [redacted]"},
      {"basic in prose stays", "Basic authentication failed", "Basic authentication failed"},
      {"capitalised prose stays", "Basic Authentication failed", "Basic Authentication failed"},
      // The base rules' outcomes stay as they were.
      {"short colon value stays", "token: abcde", "token: abcde"},
      {"short suffixed value stays", "access_token=abcde", "access_token=abcde"},
      {"authorization bearer, 11 characters stays", "Authorization: Bearer abcdefghijk",
       "Authorization: Bearer abcdefghijk"},
      {"other suffix stays", "tokens=abcdefgh", "tokens=abcdefgh"},
  });
}

TEST(RedactForLog, ProviderKeyAndDeviceTokenShapes) {
  run_table({
      {"openai key in an echoed error", "Incorrect API key provided: sk-proj-Ab3dE5gH7jK9mN1pQ3rS.",
       "Incorrect API key provided: [redacted-key]."},
      {"anthropic key", "invalid x-api-key sk-ant-api03-AbCdEfGhIjKlMnOpQrSt-uv", "invalid x-api-key [redacted-key]"},
      {"openrouter key", "(sk-or-v1-0123456789abcdef0123)", "([redacted-key])"},
      {"groq key", "key gsk_AbCdEfGhIjKlMnOpQrStUv rejected", "key [redacted-key] rejected"},
      {"google key", "API key not valid: AIzaSyA1b2C3d4E5f6G7h8I9j0K1l2M3n4O5p6Q", "API key not valid: [redacted-key]"},
      {"google access token", "token ya29.a0AfH6SMBxYz0123456789abcdEF expired", "token [redacted-token] expired"},
      {"aws access key id", "AKIAIOSFODNN7EXAMPLE is unknown", "[redacted-key] is unknown"},
      {"device token", "revoking qdt_9f8e7d6c5b4a", "revoking [redacted-token]"},
      // Text that only looks a little like a key stays.
      {"short sk stays", "sk-short", "sk-short"},
      {"words with a hyphen stay", "the task-based plan", "the task-based plan"},
      {"qdt without a body stays", "qdt_ab", "qdt_ab"},
      // A key=value form reads as before.
      {"key=value form of a provider key", "api_key=sk-0123456789abcdefghij", "api_key=[redacted]"},
  });
}

TEST(RedactForLog, ValuesTheProgramHoldsGoWhateverTheirShape) {
  KnownSecrets& known = known_secrets();
  known.clear();
  known.add("  cstm-7Hq2Zp9Lw4Rt6Yx8  ");  // trimmed
  known.add("short");                      // too short to be told from prose
  known.add("cstm-7Hq2Zp9Lw4Rt6Yx8-long-form");
  run_table({
      {"echoed in a body", "LLM API error (401 Unauthorized): Incorrect key cstm-7Hq2Zp9Lw4Rt6Yx8 given",
       "LLM API error (401 Unauthorized): Incorrect key [redacted] given"},
      {"twice", "cstm-7Hq2Zp9Lw4Rt6Yx8/cstm-7Hq2Zp9Lw4Rt6Yx8", "[redacted]/[redacted]"},
      {"the longer value goes whole", "k=cstm-7Hq2Zp9Lw4Rt6Yx8-long-form.", "k=[redacted]."},
      {"inside a url", "https://h/v1?key=cstm-7Hq2Zp9Lw4Rt6Yx8", "[redacted-url]"},
      {"a short value stays", "a short reply", "a short reply"},
  });
  // The same values leave event payloads and error texts.
  EXPECT_EQ(scrub_known_secrets(R"({"error":"bad key cstm-7Hq2Zp9Lw4Rt6Yx8"})"), R"({"error":"bad key [redacted]"})");
  // At most kLimit are kept, the oldest going first.
  for (std::size_t i = 0; i < KnownSecrets::kLimit; ++i) known.add("filler-secret-" + std::to_string(i));
  EXPECT_EQ(known.size(), KnownSecrets::kLimit);
  EXPECT_EQ(scrub_known_secrets("cstm-7Hq2Zp9Lw4Rt6Yx8"), "cstm-7Hq2Zp9Lw4Rt6Yx8");
  known.clear();
}

TEST(RedactForLog, LengthLimitAfterRedaction) {
  const std::string x240(240, 'x');
  EXPECT_EQ(redact_for_log(x240), x240);
  EXPECT_EQ(redact_for_log(x240 + "y"), std::string(237, 'x') + "...");
  const std::string face = "\xF0\x9F\x98\x80";  // outside the BMP, one character
  EXPECT_EQ(redact_for_log(repeat(face, 240)), repeat(face, 240));
  EXPECT_EQ(redact_for_log(repeat(face, 241)), repeat(face, 237) + "...");
  // Redaction runs first: the secret never shows, not even in part.
  const std::string long_secret = std::string(230, 'a') + " token=abcdefghij";
  EXPECT_EQ(redact_for_log(long_secret), std::string(230, 'a') + " token=...");
  // White space shrinks before the count.
  EXPECT_EQ(redact_for_log(std::string(100, 'x') + std::string(300, ' ') + std::string(100, 'x')),
            std::string(100, 'x') + " " + std::string(100, 'x'));
}

TEST(RedactForLog, LongInputsAreStillRedacted) {
  // Deep repetitions that overflow a small matching stack.
  EXPECT_EQ(redact_for_log(repeat("a/", 30000) + "x.rs:1 tail"), "[redacted-source] tail");
  EXPECT_EQ(redact_for_log("{\"token\": \"" + std::string(100000, 'x') + "\"}"), "{\"token\": \"[redacted]\"}");
  const std::string words = repeat("word ", 20000) + "password=hunter22";
  EXPECT_EQ(redact_secrets(words), repeat("word ", 20000) + "password=[redacted]");
}

TEST(RedactForLog, IllFormedInputBecomesReplacementCharacters) {
  EXPECT_EQ(redact_for_log("token=abcdef\xFF tail"), "token=[redacted]\xEF\xBF\xBD tail");
  EXPECT_EQ(redact_for_log("\xC3"), "\xEF\xBF\xBD");
  EXPECT_EQ(redact_secrets(std::string(300, '\x80')), repeat("\xEF\xBF\xBD", 300)) << "no cut without the limit";
}

TEST(RedactForLog, ConcurrentFirstUse) {
  const std::string in = "Bearer abcdefghijklmnop at /home/u/x";
  std::vector<std::string> out(8);
  {
    std::vector<std::jthread> threads;
    for (std::size_t i = 0; i < out.size(); ++i) threads.emplace_back([&, i] { out[i] = redact_for_log(in); });
  }
  for (const auto& o : out) EXPECT_EQ(o, "Bearer [redacted] at [redacted-path]");
}

TEST(RedactForLog, ALineLoggedWhileTheProcessExitsIsStillRedacted) {
  // A thread may log after the static objects went away (the reaper joining
  // a late worker at exit): the rules must still be there.
  ProcessOptions o;
  o.argv = {QUELBY_EXIT_LOG_CHILD};
  auto r = run_capture(o, std::chrono::seconds(60));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_FALSE(r->timed_out);
  EXPECT_EQ(r->out, "first Bearer [redacted]\nsent Bearer [redacted]\n");
  EXPECT_EQ(r->status.code, 0) << r->err;
}

TEST(TruncateWithEllipsis, Limits) {
  struct T {
    std::string in;
    std::size_t limit;
    std::string want;
  };
  const std::vector<T> cases = {
      {"abc", 3, "abc"},         {"abcd", 3, "..."},   {"abcdef", 4, "a..."},
      {"", 3, ""},               {"abcdef", 2, ".."},  {"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", 3, "..."},
      {"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", 4, "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"},
      {"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", 4, "\xC3\xA9..."},
      {"ab\xFF" "cd", 5, "ab\xEF\xBF\xBD" "cd"},
  };
  for (const auto& c : cases) EXPECT_EQ(truncate_with_ellipsis(c.in, c.limit), c.want) << c.in << " / " << c.limit;
}

TEST(CountCharsAndWords, ScalarsAndWhiteSpaceRuns) {
  EXPECT_EQ(count_chars_and_words("a  b\nc"), (CharWordCounts{6, 3}));
  EXPECT_EQ(count_chars_and_words(""), (CharWordCounts{0, 0}));
  EXPECT_EQ(count_chars_and_words("\xF0\x9F\x98\x80\xE3\x80\x80x"), (CharWordCounts{3, 2}));
  EXPECT_EQ(count_chars_and_words(" \t "), (CharWordCounts{3, 0}));
}

TEST(DisplayWrappers, RedactTheDisplayText) {
  const Error e(ErrorKind::Http, "401 from https://x.example/?token=abc\nretry");
  EXPECT_EQ(redact_error_display(e), "401 from [redacted-url] retry");
  EXPECT_EQ(redact_str_display("pw password=hunter22"), "pw password=[redacted]");
  EXPECT_EQ(redact_display(std::runtime_error("at C:\\x\\y")), "at [redacted-path]");
  EXPECT_EQ(redact_display(e), redact_error_display(e));
}

}  // namespace
}  // namespace quelby::core
