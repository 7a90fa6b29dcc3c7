#include "updater/integrity.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>

#include "lib/settings.h"
#include "lib/strings.h"
#include "platform/fs.h"

namespace tessor::updater {

namespace {

constexpr size_t kEd25519KeyBytes = 32;
constexpr size_t kEd25519SignatureBytes = 64;
constexpr size_t kSha256Bytes = 32;

Error failure(int code, std::string message) { return Error(std::move(message), ErrorDomain::Own, code); }

std::string hex(const unsigned char* bytes, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 15];
  }
  return out;
}

bool isHexDigest(std::string_view text) {
  if (text.size() != kSha256Bytes * 2) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

// "M.m.p" in decimal digits: what the client writes, and what keeps the signed text's blanks
// the only separators in it.
bool isPlainVersion(std::string_view text) {
  int groups = 0;
  size_t digits = 0;
  for (char c : text) {
    if (c >= '0' && c <= '9') {
      ++digits;
    } else if (c == '.' && digits > 0 && groups < 2) {
      ++groups;
      digits = 0;
    } else {
      return false;
    }
  }
  return groups == 2 && digits > 0;
}

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

}  // namespace

Result<std::string> sha256File(const std::string& path) {
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return platform::errnoError("open", path);
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return Error("sha256: cannot start a digest");
  std::string buf(256 * 1024, '\0');
  for (;;) {
    ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return platform::errnoError("read", path);
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<size_t>(n));
  }
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), md.data(), &len) != 1 || len != kSha256Bytes)
    return Error("sha256: cannot finish the digest");
  return hex(md.data(), len);
}

std::string releaseText(std::string_view version, std::string_view sha256Hex) {
  return fmt::format("tessoruploader release {} {}/{} {}", version, settings::kPlatform, settings::kArch,
                     strings::asciiLower(sha256Hex));
}

Status verifyArchive(const std::string& path, std::string_view version, std::string_view sha256Hex,
                     std::string_view signatureBase64, std::string_view publicKey) {
  if (publicKey.empty()) return failure(kNoPublicKey, "no update public key is set");
  auto key = strings::base64Decode(publicKey);
  if (!key || key->size() != kEd25519KeyBytes)
    return failure(kBadPublicKey, "the update public key is not a base64 Ed25519 key");
  if (!isHexDigest(sha256Hex)) return failure(kNoSignature, "the release names no SHA-256 digest");
  if (!isPlainVersion(version)) return failure(kNoSignature, "the release names no version");
  auto signature = strings::base64Decode(signatureBase64);
  if (!signature || signature->size() != kEd25519SignatureBytes)
    return failure(kNoSignature, "the release carries no Ed25519 signature");

  ASSIGN_OR_RETURN(std::string digest, sha256File(path));
  if (digest != strings::asciiLower(sha256Hex)) {
    return failure(kDigestMismatch, fmt::format("the archive's SHA-256 {} is not the release's {}", digest,
                                                strings::asciiLower(sha256Hex)));
  }
  const std::string text = releaseText(version, digest);

  std::unique_ptr<EVP_PKEY, PkeyFree> pkey(EVP_PKEY_new_raw_public_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(key->data()), key->size()));
  if (!pkey) return failure(kBadPublicKey, "the update public key is not a base64 Ed25519 key");
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1)
    return failure(kBadSignature, "cannot check the archive's signature");
  const int ok = EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature->data()),
                                  signature->size(), reinterpret_cast<const unsigned char*>(text.data()), text.size());
  if (ok != 1) {
    // A failed check leaves its reasons in the thread's error queue, which nothing else reads.
    ERR_clear_error();
    return failure(kBadSignature, fmt::format("the archive's signature does not verify for release {} on {}/{}",
                                              version, settings::kPlatform, settings::kArch));
  }
  return Status::Ok();
}

}  // namespace tessor::updater
