#pragma once
// Checks a file against a minisign signature (Ed25519 over the file's
// BLAKE2b-512 digest, the form minisign writes by default) made with the
// key of a given public key. Both texts may be given as minisign writes
// them or base64-encoded once more (as release tools publish them).
#include <filesystem>
#include <string_view>

#include "core/result.h"

namespace quelby::core {

// Invalid for a key or signature that cannot be read, one made with
// another key or of the legacy unhashed kind, and when the
// signature does not match the file or its trusted comment; Io when the
// file cannot be read.
Status minisign_verify_file(std::string_view public_key, std::string_view signature,
                            const std::filesystem::path& file);

}  // namespace quelby::core
