#pragma once
// Signing of update archives for tests, as the release service signs its releases: the SHA-256
// of the archive (hex) and an Ed25519 signature (base64) over the text
// "tessoruploader release <version> <platform>/<arch> <sha256 hex>". The text is spelled out here
// on its own, not taken from the updater, so that the tests hold the updater to it. The test key
// pair's private half lives only in testing/fixtures/.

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

// An Ed25519 signature (base64) over any bytes, with `privateKeyPem` (the test key when empty).
std::string signText(std::string_view text, const std::string& privateKeyPem = {});

// This build's "<platform>/<arch>", as releases for it are signed.
std::string buildPlatform();

// Signs `archive` as the release `version` ("M.m.p") for `platform` ("linux/amd64"; this build's
// when empty) with `privateKeyPem` (the test key when empty); throws on failure.
UpdateSignature signUpdate(std::string_view archive, std::string_view version, const std::string& privateKeyPem = {},
                           std::string_view platform = {});

}  // namespace tessor::testing
