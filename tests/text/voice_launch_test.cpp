// Voice launch against fake Spotify and YouTube servers on 127.0.0.1, with
// the program-starting stand-in reading every command line as cmd would.
#include "text/voice_launch.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/base64.h"
#include "fakes/http_fake.h"
#include "host/programs.h"
#include "support/log_capture.h"

namespace quelby::text {
namespace {

using test::FakeResponse;
using test::Route;

constexpr std::string_view kTrack = "spotify:track:4uLU6hMCjMI75M1A2tKUQC";

// Members are built in the order declared, so starter must stay above launcher, which is
// constructed from it. The server, the list of runs and the log live as long as one test; a test
// that loops over cases has to clear or count them itself.
class VoiceLaunchTest : public ::testing::Test {
protected:
  VoiceLaunchTest() : starter(env_with_path()) {
    launcher.endpoints.spotify_accounts = fake.base_url();
    launcher.endpoints.spotify_api = fake.base_url();
    launcher.endpoints.youtube = fake.base_url();
    // A plain address will do, since the Apple Music path opens its page without sending a request
    // first.
    launcher.endpoints.apple_music = "https://music.apple.com";
    // Short because the rows with a stalled server have to wait this limit out before the fallback
    // starts.
    launcher.endpoints.spotify_timeout = std::chrono::milliseconds(300);
    launcher.endpoints.youtube_timeout = std::chrono::milliseconds(300);
  }

  static host::ProgramStarterOptions env_with_path() {
    host::ProgramStarterOptions o;
    // PATH is the one variable set, so an unescaped %PATH% in a target would turn into C:\Windows
    // and no longer equal the text passed in.
    o.env = [](std::string_view name) -> std::optional<std::string> {
      if (name == "PATH") return std::string("C:\\Windows");
      return std::nullopt;
    };
    return o;
  }

  // Every target opened, each of which must have come from a single start.
  std::vector<std::string> opened() {
    std::vector<std::string> out;
    for (const auto& run : starter.runs()) {
      // A cmd line must hold exactly one command, as an unescaped & in a target would split it in
      // two; explorer.exe runs hold none. EXPECT is used because ASSERT cannot return from a
      // function with a result.
      EXPECT_EQ(run.commands.size(), run.program == "cmd" ? 1u : 0u) << run.command_line;
      out.insert(out.end(), run.opened.begin(), run.opened.end());
    }
    return out;
  }

  // Scripts both steps of the API path, the token and then the search. With a token status other
  // than 200 the reply carries an error body instead of a token, while the search route is still
  // set.
  void spotify_answers(std::string search_body, int token_status = 200) {
    fake.respond("POST", "/api/token", token_status,
                 token_status == 200 ? R"({"access_token":"tok-1","token_type":"Bearer"})"
                                     : R"({"error":"invalid_client"})");
    fake.respond("GET", "/v1/search", 200, std::move(search_body));
  }

  test::FakeHttpServer fake;
  host::ProgramStarter starter;
  VoiceLauncher launcher{starter};
  test::LogCapture log;
};

TEST(VoiceLaunchUrls, SearchUrlsAreFormEncoded) {
  // Outer spaces are trimmed and inner ones become +, so a literal + has to become %2B to stay
  // distinct. Other letters are encoded by their UTF-8 bytes: é gives %C3%A9.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {" rock & roll ", "https://www.google.com/search?q=rock+%26+roll"},
      {"say \"hi\" #1", "https://www.google.com/search?q=say+%22hi%22+%231"},
      {"café 100%", "https://www.google.com/search?q=caf%C3%A9+100%25"},
      {"a+b=c", "https://www.google.com/search?q=a%2Bb%3Dc"},
  };
  for (const auto& [query, url] : cases)
    EXPECT_EQ(voice_launch_search_url("https://www.google.com/search", "q", query).value(), url) << query;
  // U+3000 counts as white space too, so nothing is left after trimming and the result is an error
  // instead of a URL with an empty q.
  auto empty = voice_launch_search_url("https://www.google.com/search", "q", " \u3000 ");
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().message, "Search query is empty");
}

TEST(VoiceLaunchUrls, SpokenUrlsAreNormalized) {
  // Quotes and outer spaces go, the host is lower-cased or put in Punycode, and https is added
  // where no scheme was spoken. Inner spaces are accepted and encoded when the scheme is given;
  // without one, "docs.example.org/a b" is refused below.
  const std::vector<std::pair<std::string, std::string>> ok = {
      {"'Example.COM'", "https://example.com/"},
      {"\"docs.example.org/a?b=c\"", "https://docs.example.org/a?b=c"},
      {"LocalHost", "https://localhost/"},
      {"http://example.com/a b?c d", "http://example.com/a%20b?c%20d"},
      {"  wikipedia.org  ", "https://wikipedia.org/"},
      {"bücher.de", "https://xn--bcher-kva.de/"},
  };
  for (const auto& [spoken, url] : ok) EXPECT_EQ(voice_launch_normalize_url(spoken).value(), url) << spoken;
  // Two stages fail with different messages. Text that does not look like a domain gets the hint
  // to search instead, while "exa<mple.com" and port 99999, above the limit of 65535, get past
  // that check and fail in the URL parser.
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"notes", "Expected a URL or domain, got 'notes'. Try a web search instead."},
      {"open example.com", "Expected a URL or domain, got 'open example.com'. Try a web search instead."},
      {"''", "URL is empty"},
      {"docs.example.org/a b", "Expected a URL or domain, got 'docs.example.org/a b'. Try a web search instead."},
      {"   ", "URL is empty"},
      {"exa<mple.com", "Failed to parse URL 'exa<mple.com': invalid domain character"},
      {"example.com:99999", "Failed to parse URL 'example.com:99999': port out of range"},
  };
  for (const auto& [spoken, message] : bad) {
    auto r = voice_launch_normalize_url(spoken);
    ASSERT_FALSE(r.has_value()) << spoken;
    EXPECT_EQ(r.error().message, message);
  }
}

TEST_F(VoiceLaunchTest, TargetsReachTheStartCommandAsOneLiteralArgument) {
  // Between them the targets hold the characters cmd gives a meaning to: & and | join commands, %
  // and ! expand variables, < and > redirect, ^ escapes and parentheses group.
  const std::vector<std::string> targets = {
      "https://a.b/?x=1&y=2|z",
      "https://a.b/%PATH%!x!",
      "https://a.b/(1)<2>^3",
      "spotify:search:rock & roll",
  };
  for (const auto& t : targets) ASSERT_TRUE(voice_launch_open_target(launcher, t).has_value()) << t;
  // Comparing the whole list checks order and number as well as text; a target cut off at its &
  // would show up here.
  EXPECT_EQ(opened(), targets);
  // start takes a first quoted argument as the window title, hence the empty pair before the
  // target. The carets keep cmd from treating the target's quotes as quotes, so the & between them
  // needs a caret of its own.
  EXPECT_EQ(voice_launch_start_command_line("a&b"), "cmd /C start \"\" ^\"a^&b^\"");
}

TEST_F(VoiceLaunchTest, AStartThatOpensNothingIsAnError) {
  auto r = voice_launch_open_target(launcher, "not-a-url");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "Failed to open URL 'not-a-url': the start command ended with exit code 1");
}

TEST_F(VoiceLaunchTest, SpotifyPlaysTheFoundTrack) {
  // The raw strings are cut around kTrack so that the reply and the expected target below share
  // one value.
  spotify_answers(R"({"tracks":{"items":[{"uri":")" + std::string(kTrack) +
                  R"(","name":"Bohemian Rhapsody","artists":[{"name":"Queen"}]}]}})");
  auto r = voice_launch_spotify(launcher, "  bohemian rhapsody & more ", "id", "secret");
  ASSERT_TRUE(r.has_value()) << r.error().message;
  // Title and artist come from the reply, not from the spoken words, which here also hold "&
  // more".
  EXPECT_EQ(*r, "Playing \"Bohemian Rhapsody\" by Queen on Spotify");
  EXPECT_EQ(opened(), std::vector<std::string>{std::string(kTrack)});

  const auto requests = fake.requests();
  // ASSERT, because the lines below index both requests: the token first, then the search.
  ASSERT_EQ(requests.size(), 2u);
  // HTTP Basic authentication: the id and secret joined by a colon, in Base64.
  EXPECT_EQ(requests[0].header("Authorization"), "Basic " + core::base64_encode("id:secret"));
  EXPECT_EQ(requests[0].header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(requests[0].body, "grant_type=client_credentials");
  EXPECT_EQ(requests[1].target, "/v1/search?q=bohemian+rhapsody+%26+more&type=track&limit=1");
  // The token from the first reply has to be carried into the second request.
  EXPECT_EQ(requests[1].header("Authorization"), "Bearer tok-1");
  EXPECT_EQ(log.count("falling back"), 0u);
}

TEST_F(VoiceLaunchTest, SpotifyNamesFallBackToTheQueryAndTheArtistIsOptional) {
  // The track has no name and its artist entry has none either, so the message uses the query and
  // drops the "by" part.
  spotify_answers(R"({"tracks":{"items":[{"uri":")" + std::string(kTrack) + R"(","artists":[{"id":"x"}]}]}})");
  EXPECT_EQ(voice_launch_spotify(launcher, "some song", "id", "secret").value(), "Playing \"some song\" on Spotify");
}

TEST_F(VoiceLaunchTest, SpotifyFallsBackToTheSearchUri) {
  // The same text is expected for every row; the caller is not told which step failed, which is
  // left to the log.
  const std::string fallback =
      "Spotify search opened for \"jazz\" — add Spotify API credentials in Settings → Voice Commands to auto-play";
  struct Case {
    std::string name;
    // Kept as a function so that a row's routes are set when its turn comes, after the previous
    // row's have been cleared.
    std::function<void()> script;
  };
  const std::vector<Case> cases = {
      {"no items", [&] { spotify_answers(R"({"tracks":{"items":[]}})"); }},
      {"token refused", [&] { spotify_answers("{}", 401); }},
      {"rate limited", [&] {
         fake.respond("POST", "/api/token", 429, "Too Many Requests");
       }},
      {"search failing", [&] {
         // Sets up a working token first, so that the search is the step that fails.
         spotify_answers("");
         fake.respond("GET", "/v1/search", 500, "<html>oops</html>");
       }},
      {"no answer", [&] { fake.on("POST", "/api/token", Route::of(test::Behaviour::Stall)); }},
      {"foreign uri", [&] { spotify_answers(R"({"tracks":{"items":[{"uri":"https://evil.example/x"}]}})"); }},
      {"uri with syntax", [&] {
         // Begins like a real track URI, so a check of the prefix alone would let the & through to
         // the command line.
         spotify_answers(R"({"tracks":{"items":[{"uri":"spotify:track:4uLU6hMCjMI75M1A2tK&calc"}]}})");
       }},
  };
  for (const auto& c : cases) {
    fake.clear_routes();
    c.script();
    log.clear();
    // Runs pile up over the loop, so each row counts from where the last one ended.
    const auto before = starter.runs().size();
    auto r = voice_launch_spotify(launcher, " jazz ", "id", "secret");
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().message;
    EXPECT_EQ(*r, fallback) << c.name;
    EXPECT_EQ(log.count("[Quelby] Spotify API play failed, falling back: "), 1u) << c.name;
    const auto runs = starter.runs();
    // Exactly one start per row: a rejected URI must not be opened before the fallback is.
    ASSERT_EQ(runs.size(), before + 1) << c.name;
    EXPECT_EQ(runs.back().opened, std::vector<std::string>{"spotify:search:jazz"}) << c.name;
  }
}

TEST_F(VoiceLaunchTest, SpotifyWithoutCredentialsSearchesAtOnce) {
  // One missing half of the credentials is enough to skip the API. Nothing was tried, so no
  // request is sent and no failure is logged.
  auto r = voice_launch_spotify(launcher, "jazz", "id", "");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(fake.request_count(), 0u);
  EXPECT_EQ(log.count("falling back"), 0u);
  EXPECT_EQ(opened(), std::vector<std::string>{"spotify:search:jazz"});
}

TEST_F(VoiceLaunchTest, YouTubePlaysTheFirstVideoId) {
  // The text around the ids is not valid JSON or HTML, so the id has to be found by scanning. With
  // two ids on the page the first one wins.
  fake.respond("GET", "/results", 200, R"(junk "videoId":"dQw4w9WgXcQ" more "videoId":"zzzzzzzzzzz")");
  auto r = voice_launch_youtube_play(launcher, " never gonna & give ");
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(*r, "Playing \"never gonna & give\" on YouTube");
  EXPECT_EQ(opened(), std::vector<std::string>{fake.base_url() + "/watch?v=dQw4w9WgXcQ"});
  const auto req = fake.requests().at(0);
  EXPECT_EQ(req.target, "/results?search_query=never+gonna+%26+give");
  EXPECT_EQ(req.header("Cookie"), "SOCS=CAI");
  EXPECT_EQ(req.header("User-Agent"),
            "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/124.0 Safari/537.36");
}

TEST_F(VoiceLaunchTest, YouTubeFallsBackToTheResultsPage) {
  // An id must have 11 permitted characters and a closing quote. The first row's id has 10, and
  // the valid one after it is not tried: the first occurrence decides.
  const std::vector<std::pair<std::string, Route>> cases = {
      {"short first id", Route::answer(FakeResponse::text(R"("videoId":"dQw4w9WgXc" "videoId":"dQw4w9WgXcQ")"))},
      {"no id", Route::answer(FakeResponse::text("<html></html>"))},
      {"unclosed id", Route::answer(FakeResponse::text(R"("videoId":"dQw4w9WgXcQ)"))},
      {"bad characters", Route::answer(FakeResponse::text(R"("videoId":"dQw4w9&gXcQ")"))},
      {"no answer", Route::of(test::Behaviour::Stall)},
      {"dropped", Route::of(test::Behaviour::Drop)},
  };
  for (const auto& [name, route] : cases) {
    fake.clear_routes();
    fake.on("GET", "/results", route);
    log.clear();
    auto r = voice_launch_youtube_play(launcher, "cats");
    ASSERT_TRUE(r.has_value()) << name << ": " << r.error().message;
    EXPECT_EQ(*r, "YouTube search opened for \"cats\"") << name;
    // Earlier rows have left their runs in the list, so the last one is this row's.
    EXPECT_EQ(starter.runs().back().opened, std::vector<std::string>{fake.base_url() + "/results?search_query=cats"});
    EXPECT_EQ(log.count("[Quelby] YouTube direct play failed, falling back: "), 1u) << name;
  }
}

TEST_F(VoiceLaunchTest, AppleMusicOpensItsSearchPage) {
  // The message keeps the words as spoken, while the URL encodes ö as its UTF-8 bytes C3 B6.
  EXPECT_EQ(voice_launch_apple_music(launcher, "Björk").value(), "Opening Apple Music for \"Björk\"");
  EXPECT_EQ(opened(), std::vector<std::string>{"https://music.apple.com/search?term=Bj%C3%B6rk"});
  // These two share a signature and fit one loop; Spotify also takes credentials and is checked
  // separately below.
  for (auto* op : {&voice_launch_apple_music, &voice_launch_youtube_play}) {
    auto r = (*op)(launcher, "   ");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "Search query is empty");
  }
  EXPECT_EQ(voice_launch_spotify(launcher, "  ", "id", "secret").error().message, "Search query is empty");
  // Covers the whole test: blank queries are refused before any request, and opening Apple Music
  // sends none.
  EXPECT_EQ(fake.request_count(), 0u);
}

TEST_F(VoiceLaunchTest, SpokenUrlsOpenNormalized) {
  EXPECT_EQ(voice_launch_open_spoken_url(launcher, "'Example.com'").value(), "https://example.com/");
  EXPECT_EQ(voice_launch_open_spoken_url(launcher, "notes").error().message,
            "Expected a URL or domain, got 'notes'. Try a web search instead.");
  // One target for two calls, so the refused phrase started nothing.
  EXPECT_EQ(opened(), std::vector<std::string>{"https://example.com/"});
}

TEST_F(VoiceLaunchTest, AppsStartThroughExplorerOrTheStartCommand) {
  // The spaces around the command are trimmed, and a shell:AppsFolder target goes to explorer.exe
  // without passing through cmd.
  ASSERT_TRUE(voice_launch_app(launcher, {"Editor", R"( shell:AppsFolder\editor.desktop )"}).has_value());
  auto runs = starter.runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].program, "explorer.exe");
  EXPECT_EQ(runs[0].opened, std::vector<std::string>{R"(shell:AppsFolder\editor.desktop)"});

  ASSERT_TRUE(voice_launch_app(launcher, {"Shell", "/bin/sh"}).has_value());
  EXPECT_EQ(starter.runs().back().command_line, R"(cmd /C start /B "" /bin/sh)");

  // A blank command leaves nothing to quote in the message, so the error names the entry instead.
  auto blank = voice_launch_app(launcher, {"Notes", "   "});
  ASSERT_FALSE(blank.has_value());
  EXPECT_EQ(blank.error().message, "Allowlist entry 'Notes' has no command");
  auto missing = voice_launch_app(launcher, {"Thing", "no such program"});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message, "Failed to launch 'no such program': the start command ended with exit code 1");
  // Quoted because of its spaces, so that start reads one program name; /bin/sh above has none and
  // stays bare.
  EXPECT_EQ(starter.runs().back().command_line, R"(cmd /C start /B "" "no such program")");
}

TEST(VoiceLaunchCandidates, SplitAtBars) {
  // Parts are trimmed, blank ones dropped and the order kept, so " word | | excel " gives two. The
  // results are string views, compared while the table's own string is still alive.
  const std::vector<std::pair<std::string, std::vector<std::string_view>>> cases = {
      {"calculatrice|calculator", {"calculatrice", "calculator"}},
      {" word | | excel ", {"word", "excel"}},
      {"", {}},
      {" | ", {}},
      {"notepad", {"notepad"}},
  };
  for (const auto& [value, expected] : cases) EXPECT_EQ(voice_launch_split_candidates(value), expected) << value;
}

}  // namespace
}  // namespace quelby::text
