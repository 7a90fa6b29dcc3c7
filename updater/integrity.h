#pragma once
// The integrity of an update archive: its SHA-256 must be the one the release names, and the
// release's Ed25519 signature over that raw digest must verify under the public key the program
// was built with. Without a key nothing verifies, so nothing is ever applied.

#include <string>
#include <string_view>

#include "base/result.h"

namespace tessor::updater {

// Codes (ErrorDomain::Own) of the ways an archive fails its check.
inline constexpr int kNoPublicKey = 1;
inline constexpr int kBadPublicKey = 2;
inline constexpr int kNoSignature = 3;  // the release names no digest or signature, or a malformed one
inline constexpr int kDigestMismatch = 4;
inline constexpr int kBadSignature = 5;

// The file's SHA-256 as lower-case hex, read in pieces.
Result<std::string> sha256File(const std::string& path);

// Checks the digest and the signature of the archive at `path`. `publicKey`: the raw 32-byte
// Ed25519 key in base64 (the build setting update_public_key).
Status verifyArchive(const std::string& path, std::string_view sha256Hex, std::string_view signatureBase64,
                     std::string_view publicKey);

}  // namespace tessor::updater
