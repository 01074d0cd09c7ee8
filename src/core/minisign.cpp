#include "core/minisign.h"

#include <openssl/evp.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/base64.h"
#include "core/text.h"

namespace quelby::core {
namespace {

constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";

std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.emplace_back(line);
    start = end + 1;
  }
  return out;
}

// The minisign text itself: as given, or decoded from one layer of base64.
std::string unwrap(std::string_view text) {
  std::string_view trimmed = text::trim(text);
  if (trimmed.starts_with(kUntrusted)) return std::string(trimmed);
  if (auto decoded = base64_decode(trimmed); decoded && std::string_view(*decoded).starts_with(kUntrusted))
    return *decoded;
  return std::string(trimmed);
}

Result<std::string> key_bytes(std::string_view public_key) {
  const auto lines = lines_of(unwrap(public_key));
  std::string_view line;
  if (lines.size() >= 2 && std::string_view(lines[0]).starts_with(kUntrusted)) {
    line = lines[1];
  } else if (lines.size() == 1) {
    line = lines[0];
  }
  auto bytes = base64_decode(text::trim(line));
  if (!bytes || bytes->size() != 42 || bytes->substr(0, 2) != "Ed")
    return fail(ErrorKind::Invalid, "unreadable minisign public key");
  return *bytes;
}

using PkeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

bool ed25519_ok(const std::string& key32, std::string_view sig64, std::string_view message) {
  PkeyPtr key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                          reinterpret_cast<const unsigned char*>(key32.data()), key32.size()),
              &EVP_PKEY_free);
  if (!key) return false;
  MdCtxPtr ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig64.data()), sig64.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

Result<std::string> blake2b512_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return fail(ErrorKind::Io, "cannot read " + file.string());
  MdCtxPtr ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_blake2b512(), nullptr) != 1)
    return fail(ErrorKind::Internal, "BLAKE2b is not available");
  std::vector<char> buf(1 << 16);
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    const auto n = in.gcount();
    if (n > 0) EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<std::size_t>(n));
  }
  if (in.bad()) return fail(ErrorKind::Io, "cannot read " + file.string());
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), out, &len);
  return std::string(reinterpret_cast<const char*>(out), len);
}

}  // namespace

Status minisign_verify_file(std::string_view public_key, std::string_view signature,
                            const std::filesystem::path& file) {
  auto key = key_bytes(public_key);
  if (!key) return fail(key.error());
  const auto lines = lines_of(unwrap(signature));
  if (lines.size() < 4 || !std::string_view(lines[0]).starts_with(kUntrusted) ||
      !std::string_view(lines[2]).starts_with(kTrusted))
    return fail(ErrorKind::Invalid, "unreadable minisign signature");
  auto sig = base64_decode(text::trim(lines[1]));
  auto global = base64_decode(text::trim(lines[3]));
  if (!sig || sig->size() != 74 || !global || global->size() != 64)
    return fail(ErrorKind::Invalid, "unreadable minisign signature");
  if (sig->substr(0, 2) == "Ed") return fail(ErrorKind::Invalid, "legacy minisign signatures are not accepted");
  if (sig->substr(0, 2) != "ED") return fail(ErrorKind::Invalid, "unknown minisign signature algorithm");
  if (sig->substr(2, 8) != key->substr(2, 8)) return fail(ErrorKind::Invalid, "signed with another key");
  const std::string pk = key->substr(10, 32);
  auto digest = blake2b512_file(file);
  if (!digest) return fail(digest.error());
  const std::string_view sig64 = std::string_view(*sig).substr(10, 64);
  if (!ed25519_ok(pk, sig64, *digest)) return fail(ErrorKind::Invalid, "signature does not match the file");
  const std::string trusted = std::string(sig64) + lines[2].substr(kTrusted.size());
  if (!ed25519_ok(pk, *global, trusted))
    return fail(ErrorKind::Invalid, "signature does not match its trusted comment");
  return ok();
}

}  // namespace quelby::core
