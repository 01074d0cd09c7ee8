#pragma once
// Google's OAuth 2.0 endpoints (token, revocation, user info) and the
// Calendar API v3 (calendarList, events), faked on 127.0.0.1 over
// FakeHttpServer, all under one base URL.
//
// Like Google it wants form bodies ("application/x-www-form-urlencoded") at
// /token and /revoke, checks the client, the one-time code, the redirect URI
// and the PKCE verifier against the challenge the browser brought
// (authorize()), hands out access tokens the API then wants as
// "Authorization: Bearer", and answers unknown tokens 401. Bad answers,
// stalls and refusals: re-script a path on server(); a later route wins.
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fakes/http_fake.h"

namespace quelby::test {

class FakeGoogle {
public:
  FakeGoogle();

  std::string base_url() const { return server_.base_url(); }
  FakeHttpServer& server() { return server_; }

  // The registered OAuth client.
  void set_client(std::string id, std::string secret);
  // What a code exchange answers: lifetime, and whether a refresh token comes.
  void set_grant(std::int64_t expires_in, bool with_refresh_token);
  // The account's e-mail at /oauth2/v2/userinfo (nullopt: a body without one).
  void set_email(std::optional<std::string> email);

  // The browser at Google's consent page: reads the authorization URL,
  // issues a code for its challenge and answers the redirect target
  // ("<redirect_uri>?code=...&state=..."). Empty when the URL lacks a
  // parameter Google needs.
  std::string authorize(const std::string& authorization_url);

  // An access token the API takes, and a refresh token /token takes.
  void add_access_token(const std::string& token);
  void add_refresh_token(const std::string& token);
  // Makes every issued token stop working (a revoked grant).
  void revoke_all();

  // Calendars in list order, and each one's events as a JSON array text.
  void set_calendars(std::vector<std::string> ids);
  void set_events(const std::string& calendar_id, std::string items_json);

  // Tokens posted to /revoke, in order.
  std::vector<std::string> revoked() const;
  // Requests whose decoded path begins with `prefix`.
  std::vector<CapturedRequest> requests_to(const std::string& prefix) const;

private:
  struct Data;
  FakeResponse token(const CapturedRequest& r);
  bool bearer_ok(const CapturedRequest& r) const;

  std::shared_ptr<Data> data_;
  FakeHttpServer server_;
};

}  // namespace quelby::test
