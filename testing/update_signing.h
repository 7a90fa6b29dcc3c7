#pragma once
// Signing of update archives for tests, as the release service signs its releases: the SHA-256
// of the archive (hex) and an Ed25519 signature over that raw digest (base64). The test key pair's
// private half lives only in testing/fixtures/.

#include <string>
#include <string_view>

namespace tessor::testing {

struct UpdateSignature {
  std::string sha256;     // lower-case hex
  std::string signature;  // base64
};

// The test signing key (PEM, PKCS#8).
std::string testUpdateSigningKey();
// Its public half as the build setting update_public_key holds it: the raw 32 bytes in base64.
std::string testUpdatePublicKey();
// The public half of any Ed25519 private key in PEM.
std::string publicKeyOf(const std::string& privateKeyPem);
// A fresh key pair that is not the test key (PEM): for signatures that must not verify.
std::string otherSigningKey();

// Signs `archive` with `privateKeyPem` (the test key when empty); throws on failure.
UpdateSignature signUpdate(std::string_view archive, const std::string& privateKeyPem = {});

}  // namespace tessor::testing
