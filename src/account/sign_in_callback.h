#pragma once
// The browser sign-in's return road: a `quelby://auth/callback` link carrying
// the session token. Only the sign-in this program started may complete.
#include "core/url.h"
#include "host/shell.h"

namespace quelby::account {

// `quelby://auth/callback` or `quelby:/auth/callback` (one trailing "/" allowed).
bool is_sign_in_callback(const core::ParsedUrl& url);

// Needs token and email in the query and a `state` equal to the pending
// sign-in's one-time state (account::PendingSignIn in the managed state,
// used up here). Then the main window comes forward and
// "desktop-oauth-token-received" is emitted. False when refused (logged).
bool sign_in_callback_accept(const host::AppHandle& app, const core::ParsedUrl& url);

}  // namespace quelby::account
