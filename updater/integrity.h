#pragma once
// The integrity of an update archive: its SHA-256 must be the one the release names, and the
// release's Ed25519 signature must verify under the public key the program was built with. The
// signature covers the release's version, this build's platform and architecture and the digest
// together (releaseText), so that a signed archive cannot be passed off as another version's or
// another platform's. Without a key nothing verifies, so nothing is ever applied.

#include <string>
#include <string_view>

#include "base/result.h"

namespace tessor::updater {

// Codes (ErrorDomain::Own) of the ways an archive fails its check.
inline constexpr int kNoPublicKey = 1;
inline constexpr int kBadPublicKey = 2;
// The release names no version, digest or signature, or a malformed one.
inline constexpr int kNoSignature = 3;
inline constexpr int kDigestMismatch = 4;
inline constexpr int kBadSignature = 5;

// The file's SHA-256 as lower-case hex, read in pieces.
Result<std::string> sha256File(const std::string& path);

// What a release's signature covers: "tessoruploader release <version> <platform>/<arch>
// <sha256>", the version as "M.m.p", the platform and architecture this build's, the digest in
// lower-case hex.
std::string releaseText(std::string_view version, std::string_view sha256Hex);

// Checks the digest of the archive at `path` and the signature over the release text of
// `version` and that digest. `publicKey`: the raw 32-byte Ed25519 key in base64 (the build
// setting update_public_key).
Status verifyArchive(const std::string& path, std::string_view version, std::string_view sha256Hex,
                     std::string_view signatureBase64, std::string_view publicKey);

}  // namespace tessor::updater
