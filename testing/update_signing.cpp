/*
 * Produces release signatures for tests with OpenSSL. signUpdate hashes the archive with SHA-256,
 * writes the digest as lower-case hex, builds the release text from the version, the platform and
 * the hex, and has signText sign it with an Ed25519 key read from PEM. A key comes from the
 * fixture file, from a PEM the caller passes, or is freshly generated by otherSigningKey.
 * publicKeyOf turns a private key into the base64 of its raw public bytes. Failures to read a key,
 * hash or sign throw std::runtime_error.
 */
#include "testing/update_signing.h"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>
#include <stdexcept>

#include "lib/settings.h"
#include "lib/strings.h"
#include "testing/files.h"

namespace tessor::testing {

namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// PEM_read_bio_PrivateKey accepts any private key type the PEM holds; readKey itself does not
// check that the key is Ed25519.
Pkey readKey(const std::string& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  Pkey key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  if (!key) throw std::runtime_error("not a private key in PEM");
  return key;
}

std::string sha256(std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr) != 1) throw std::runtime_error("sha256");
  return std::string(reinterpret_cast<char*>(md), len);
}

}  // namespace

std::string testUpdateSigningKey() {
  std::string pem = readFile(std::string(TESSOR_TESTING_FIXTURES) + "/update-signing-key.pem");
  if (pem.empty()) throw std::runtime_error("the test signing key is missing from " TESSOR_TESTING_FIXTURES);
  return pem;
}

std::string publicKeyOf(const std::string& privateKeyPem) {
  Pkey key = readKey(privateKeyPem);
  // The raw form of an Ed25519 public key is 32 bytes, so the buffer fits it, and len comes back
  // as the number of bytes written.
  unsigned char raw[32];
  size_t len = sizeof raw;
  if (EVP_PKEY_get_raw_public_key(key.get(), raw, &len) != 1) throw std::runtime_error("not an Ed25519 key");
  return strings::base64Encode(std::string_view(reinterpret_cast<char*>(raw), len));
}

std::string testUpdatePublicKey() { return publicKeyOf(testUpdateSigningKey()); }

std::string otherSigningKey() {
  // Each call generates a new random key, so signatures made with it fail against the test public
  // key.
  Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  if (!key) throw std::runtime_error("keygen");
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

std::string buildPlatform() { return std::string(settings::kPlatform) + "/" + std::string(settings::kArch); }

std::string signText(std::string_view text, const std::string& privateKeyPem) {
  // An empty PEM selects the fixture key, which is read from disk again on every call.
  Pkey key = readKey(privateKeyPem.empty() ? testUpdateSigningKey() : privateKeyPem);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // Ed25519 signatures are 64 bytes. The one-shot EVP_DigestSign is used with no digest set, since
  // Ed25519 hashes the message itself.
  unsigned char sig[64];
  size_t sigLen = sizeof sig;
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), sig, &sigLen, reinterpret_cast<const unsigned char*>(text.data()), text.size()) != 1)
    throw std::runtime_error("signing failed");
  return strings::base64Encode(std::string_view(reinterpret_cast<char*>(sig), sigLen));
}

UpdateSignature signUpdate(std::string_view archive, std::string_view version, const std::string& privateKeyPem,
                           std::string_view platform) {
  const std::string digest = sha256(archive);
  static const char* digits = "0123456789abcdef";
  UpdateSignature out;
  // Each digest byte becomes two hex digits, high nibble first; the byte 0xab gives "ab".
  for (unsigned char c : digest) {
    out.sha256 += digits[c >> 4];
    out.sha256 += digits[c & 15];
  }
  // When platform is empty, the field falls back to this build's "<platform>/<arch>"; for example,
  // version 1.2.3 for linux/amd64 signs "tessoruploader release 1.2.3 linux/amd64 " followed by
  // the 64 hex digits.
  const std::string text = "tessoruploader release " + std::string(version) + " " +
                           (platform.empty() ? buildPlatform() : std::string(platform)) + " " + out.sha256;
  out.signature = signText(text, privateKeyPem);
  return out;
}

}  // namespace tessor::testing
