#pragma once
// Outgoing call metadata travels in a Context as values under a reserved key prefix, so that a
// request context can be made far from the channel that sends it.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/context.h"

namespace tessor::grpc {

inline constexpr std::string_view kMetadataKeyPrefix = "grpc-metadata:";

// `ctx` with one more outgoing metadata entry (the name is sent in lower case).
Context withOutgoingMetadata(const Context& ctx, std::string_view name, std::string value);
// The outgoing metadata that `ctx` carries, names in lower case.
std::vector<std::pair<std::string, std::string>> outgoingMetadata(const Context& ctx);

// A context without deadline carrying "authorization: bearer <token>"; an empty token still
// gives "bearer " with its trailing blank.
Context NewRequestContext(std::string_view token);

}  // namespace tessor::grpc
