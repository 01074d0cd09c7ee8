/*
 * Makes signed texts and archives in memory. Each ReleaseKey generates its own key pair, and its
 * public_key and sign put the same key id before their bytes, so a verifier can match the two
 * texts. Archives start as a list of ZipEntry values that make_archive writes through libarchive,
 * in the format make_zip or make_tar_bz2 picks. The bytes they return can be passed straight to
 * sign.
 */
#pragma once
// Test release keys and archives: an Ed25519 key that signs files the way
// minisign does (prehashed with BLAKE2b-512), and zip and tar.bz2 files with
// any entry names, links or encryption a test wants.
#include <archive.h>
#include <archive_entry.h>
#include <openssl/evp.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace quelby::test {

inline std::string base64_of(std::string_view bytes) {
  // Four characters for every three bytes begun, plus one for the NUL that EVP_EncodeBlock
  // appends. The 42 bytes of a public key need 56 + 1; the returned count leaves out the NUL, so
  // the resize cuts it off.
  std::string out((bytes.size() + 2) / 3 * 4 + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

class ReleaseKey {
public:
  ReleaseKey() : key_(nullptr, &EVP_PKEY_free) {
    EVP_PKEY* k = nullptr;
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr),
                                                                   &EVP_PKEY_CTX_free);
    EVP_PKEY_keygen_init(ctx.get());
    EVP_PKEY_keygen(ctx.get(), &k);
    key_.reset(k);
    unsigned char id[8];
    // The id is the fixed bytes 0x40 to 0x47, whichever key was generated. Two ReleaseKeys
    // therefore share an id, and a signature checked against the other key fails on the signature
    // itself, not on the id.
    for (int i = 0; i < 8; ++i) id[i] = static_cast<unsigned char>(0x40 + i);
    key_id_.assign(reinterpret_cast<char*>(id), 8);
  }

  // As minisign writes a public key file.
  std::string public_key() const {
    std::string pk(32, '\0');
    std::size_t len = 32;
    EVP_PKEY_get_raw_public_key(key_.get(), reinterpret_cast<unsigned char*>(pk.data()), &len);
    return "untrusted comment: minisign public key\n" + base64_of("Ed" + key_id_ + pk) + "\n";
  }

  // As minisign writes a signature file of `bytes`.
  std::string sign(const std::string& bytes) const {
    const std::string digest = blake2b(bytes);
    const std::string sig = raw_sign(digest);
    // Fixed text, whatever file is signed.
    const std::string comment = "timestamp:0\tfile:whisper-server-win32-x64-cuda.zip";
    // "ED" marks a signature over the BLAKE2b digest, while the public key carries "Ed". The last
    // line signs the 64 raw signature bytes followed by the comment text without its "trusted
    // comment: " prefix, so a change to either breaks it.
    return "untrusted comment: signature from minisign secret key\n" + base64_of("ED" + key_id_ + sig) +
           "\ntrusted comment: " + comment + "\n" + base64_of(raw_sign(sig + comment)) + "\n";
  }

private:
  static std::string blake2b(const std::string& bytes) {
    unsigned char out[64];
    unsigned int len = 0;
    EVP_Digest(bytes.data(), bytes.size(), out, &len, EVP_blake2b512(), nullptr);
    return std::string(reinterpret_cast<char*>(out), len);
  }
  std::string raw_sign(const std::string& message) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    // Ed25519 hashes internally, so OpenSSL wants no digest here and takes the message in one
    // EVP_DigestSign call.
    EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get());
    std::string sig(64, '\0');
    std::size_t len = 64;
    EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                   reinterpret_cast<const unsigned char*>(message.data()), message.size());
    return sig;
  }

  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_;
  std::string key_id_;
};

// One archive member. When link_to is set it wins over folder, and content and perm count only for
// a regular file.
struct ZipEntry {
  ZipEntry(std::string n, std::string c) : name(std::move(n)), content(std::move(c)) {}
  static ZipEntry link(std::string n, std::string target) {
    ZipEntry e(std::move(n), "");
    e.link_to = std::move(target);
    return e;
  }
  static ZipEntry dir(std::string n) {
    ZipEntry e(std::move(n), "");
    e.folder = true;
    return e;
  }
  std::string name;
  std::string content;
  std::optional<std::string> link_to;  // a symbolic link with this target
  bool folder = false;
  unsigned perm = 0755;  // of a file
};

// The archive's bytes, in the format `configure` sets on the writer.
template <class Configure>
std::string make_archive(const std::vector<ZipEntry>& entries, Configure configure) {
  struct archive* a = archive_write_new();
  // Format and filter have to be set before the archive is opened.
  configure(a);
  // The whole archive has to fit in these 16 MiB; libarchive writes into the buffer and does not
  // grow it.
  std::vector<char> buffer(16 << 20);
  std::size_t used = 0;
  archive_write_open_memory(a, buffer.data(), buffer.size(), &used);
  for (const auto& e : entries) {
    struct archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    if (e.link_to) {
      archive_entry_set_filetype(entry, AE_IFLNK);
      archive_entry_set_symlink(entry, e.link_to->c_str());
      archive_entry_set_perm(entry, 0777);
    } else if (e.folder) {
      archive_entry_set_filetype(entry, AE_IFDIR);
      archive_entry_set_perm(entry, 0755);
    } else {
      archive_entry_set_filetype(entry, AE_IFREG);
      archive_entry_set_perm(entry, e.perm);
      // The size goes into the header, which is written before the data, so it must equal the byte
      // count passed to archive_write_data below.
      archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
    }
    archive_write_header(a, entry);
    if (!e.link_to && !e.folder) archive_write_data(a, e.content.data(), e.content.size());
    archive_entry_free(entry);
  }
  // Closing writes the end of the archive (a zip's central directory, the last bzip2 block), so
  // `used` is final only after it.
  archive_write_close(a);
  archive_write_free(a);
  return std::string(buffer.data(), used);
}

// The zip file's bytes.
inline std::string make_zip(const std::vector<ZipEntry>& entries, bool encrypted = false) {
  return make_archive(entries, [encrypted](struct archive* a) {
    archive_write_set_format_zip(a);
    if (encrypted) {
      // The "zip:" prefix addresses the format module, so the format must already be set.
      archive_write_set_options(a, "zip:encryption=zipcrypt");
      archive_write_set_passphrase(a, "secret");
    }
  });
}

// A bzip2-compressed tar file's bytes.
inline std::string make_tar_bz2(const std::vector<ZipEntry>& entries) {
  return make_archive(entries, [](struct archive* a) {
    // Restricted pax adds extended headers only for entries that plain ustar cannot describe.
    archive_write_set_format_pax_restricted(a);
    archive_write_add_filter_bzip2(a);
  });
}

}  // namespace quelby::test
