/*
 * Computes SHA-256 through OpenSSL's EVP interface and compares strings in constant time. Whole
 * strings are hashed in one call, while files and incremental input go through the context held by
 * Sha256, which finish_hex resets so that one object can serve several inputs in turn.
 */
#include "core/hash.h"

#include "core/random.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

namespace quelby::core {

namespace {

std::string to_hex(const unsigned char* p, std::size_t n) {
  return hex_lower(std::string_view(reinterpret_cast<const char*>(p), n));
}

}  // namespace

struct Sha256::Impl {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  Impl() { EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr); }
  ~Impl() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {}
// These are defaulted here because unique_ptr needs the complete Impl to destroy it. A moved-from
// object has no Impl, so it may be destroyed or assigned to but not updated or finished.
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::string_view bytes) {
  EVP_DigestUpdate(impl_->ctx, bytes.data(), bytes.size());
}

std::string Sha256::finish_hex() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(impl_->ctx, md, &len);
  EVP_DigestInit_ex(impl_->ctx, EVP_sha256(), nullptr);
  return to_hex(md, len);
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
  return to_hex(md, len);
}

Result<std::string> sha256_file_hex(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    if (err == ENOENT) return fail(ErrorKind::NotFound, fmt::format("no such file: {}", path.string()));
    return fail(ErrorKind::Io, fmt::format("cannot open {}: {}", path.string(),
                                           std::system_category().message(err)));
  }
  Sha256 h;
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved before the close below, which may overwrite errno. An EINTR did not end the file, so
      // the read above is simply repeated.
      int err = errno;
      ::close(fd);
      return fail(ErrorKind::Io, fmt::format("cannot read {}: {}", path.string(),
                                             std::system_category().message(err)));
    }
    if (n == 0) break;
    // A read may return fewer bytes than the buffer holds, so n bounds the view.
    h.update(std::string_view(buf, static_cast<std::size_t>(n)));
  }
  ::close(fd);
  return h.finish_hex();
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    // Same work as a full comparison, so a wrong length is not faster.
    volatile unsigned char sink = 0;
    for (char c : a) sink = sink | static_cast<unsigned char>(c);
    (void)sink;
    return false;
  }
  // Two empty views may hold null pointers, so they are settled before the memory comparison.
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace quelby::core
