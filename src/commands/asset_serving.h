#pragma once
// Serving the embedded front end to a window: request target to table key
// (with the page fallbacks), content type and the page's security headers.
#include <optional>
#include <string>
#include <string_view>

#include "commands/embedded_assets.h"
#include "host/bridge.h"

namespace quelby::commands {

// The key a request target names: cut at the first "?" or "#", origin
// removed, one trailing "/" dropped, percent-decoded (ill-formed UTF-8 becomes
// U+FFFD), "" read as "index.html", then made canonical: one leading "/",
// components joined by "/", no empty, "." or ".." components (".." never
// climbs above the root).
std::string asset_key_for_target(std::string_view raw_target);

// Canonical key of a path: "a//b/./../c" -> "/a/c".
std::string normalize_asset_key(std::string_view path);

// The entry a request is answered with: the key itself, then the key with
// ".html", the key with "/index.html", and finally "/index.html"; each miss is
// logged at debug level. Nothing only when the table has no "/index.html".
const EmbeddedAsset* resolve_asset(const EmbeddedAssetTable& table, std::string_view raw_target);

// "text/html", "text/javascript", "text/css", "image/svg+xml", "image/png",
// "application/json" (source maps), else "application/octet-stream".
std::string_view asset_content_type(std::string_view key);

// The policy sent with every page. `bridge_origin` is "http://127.0.0.1:PORT";
// its WebSocket origin is the only other place the page may connect to (any
// loopback port when the origin is empty or not of that form).
std::string content_security_policy(const EmbeddedAssetTable& table, std::string_view page_key,
                                    std::string_view bridge_origin);

// The bridge's answer for a request target: the decompressed file, its
// content type, "X-Content-Type-Options: nosniff" and, for a page, the
// Content-Security-Policy. Nothing when resolve_asset finds nothing.
std::optional<host::Asset> serve_embedded_asset(const EmbeddedAssetTable& table, std::string_view raw_target,
                                                std::string_view bridge_origin = {});

}  // namespace quelby::commands
