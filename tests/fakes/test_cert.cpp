/*
 * Makes an EC key and a certificate signed with that same key, all in memory, and returns both as
 * PEM text. The fields and extensions are filled in first and the signature comes last, because it
 * covers them. The main OpenSSL objects sit in owning pointers, so the early error returns free
 * them.
 */
#include "fakes/test_cert.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

namespace quelby::test {

namespace {

template <class T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
// BIO_free returns an int and so doesn't fit Deleter's void function parameter; this wrapper drops
// the result.
void bio_free(BIO* b) { BIO_free(b); }
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, bio_free>>;

// The certificate is passed as both issuer and subject because it signs itself. The "hash" value
// is computed from its public key, which must therefore be set before this call.
core::Status add_ext(X509* cert, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (!ext) return core::fail(core::ErrorKind::Internal, "cannot make certificate extension " + value);
  int ok = X509_add_ext(cert, ext, -1);
  // X509_add_ext stores a copy, so the extension is freed here whether or not it was added.
  X509_EXTENSION_free(ext);
  if (ok != 1) return core::fail(core::ErrorKind::Internal, "cannot add certificate extension " + value);
  return core::ok();
}

// The pointer leads into the BIO's own buffer, which has no terminating zero, so the text is
// copied by length while the BIO lives.
std::string bio_text(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(n));
}

}  // namespace

core::Result<TestCert> make_self_signed_cert(std::vector<std::string> dns_names, std::vector<std::string> ip_addresses) {
  PkeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return core::fail(core::ErrorKind::Internal, "cannot make an EC key");
  X509Ptr cert(X509_new());
  if (!cert) return core::fail(core::ErrorKind::Internal, "cannot make a certificate");
  // Versions count from zero: 2 means X.509 v3, which extensions need.
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // With the top bit clear the serial is encoded in at most 16 bytes, with no leading zero byte to
  // keep it positive.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  // Starting an hour back tolerates a clock that is slightly behind.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  std::string cn = dns_names.empty() ? std::string("quelby-test") : dns_names.front();
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);

  std::string san;
  for (const auto& d : dns_names) san += (san.empty() ? "" : ",") + std::string("DNS:") + d;
  for (const auto& ip : ip_addresses) san += (san.empty() ? "" : ",") + std::string("IP:") + ip;
  for (auto [nid, value] : {std::pair<int, std::string>{NID_basic_constraints, "critical,CA:TRUE"},
                            {NID_key_usage, "critical,digitalSignature,keyCertSign"},
                            {NID_ext_key_usage, "serverAuth"},
                            {NID_subject_key_identifier, "hash"}}) {
    if (auto st = add_ext(cert.get(), nid, value); !st) return core::fail(st.error());
  }
  if (!san.empty()) {
    if (auto st = add_ext(cert.get(), NID_subject_alt_name, san); !st) return core::fail(st.error());
  }
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) {
    return core::fail(core::ErrorKind::Internal, "cannot sign the certificate");
  }

  TestCert out;
  BioPtr cert_bio(BIO_new(BIO_s_mem()));
  BioPtr key_bio(BIO_new(BIO_s_mem()));
  // No cipher is passed, so the key is written unencrypted and needs no passphrase to load.
  if (!cert_bio || !key_bio || PEM_write_bio_X509(cert_bio.get(), cert.get()) != 1 ||
      PEM_write_bio_PrivateKey(key_bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return core::fail(core::ErrorKind::Internal, "cannot write the certificate as PEM");
  }
  out.cert_pem = bio_text(cert_bio.get());
  out.key_pem = bio_text(key_bio.get());
  return out;
}

}  // namespace quelby::test
