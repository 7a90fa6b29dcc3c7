#include "api/grpc/metadata.h"

#include "lib/strings.h"

namespace tessor::grpc {

Context withOutgoingMetadata(const Context& ctx, std::string_view name, std::string value) {
  std::string key = std::string(kMetadataKeyPrefix) + strings::asciiLower(name);
  return ctx.withValue(std::move(key), std::move(value));
}

std::vector<std::pair<std::string, std::string>> outgoingMetadata(const Context& ctx) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [k, v] : ctx.values()) {
    if (k.size() > kMetadataKeyPrefix.size() && k.compare(0, kMetadataKeyPrefix.size(), kMetadataKeyPrefix) == 0)
      out.emplace_back(k.substr(kMetadataKeyPrefix.size()), v);
  }
  return out;
}

Context NewRequestContext(std::string_view token) {
  return withOutgoingMetadata(Context(), "authorization", "bearer " + std::string(token));
}

}  // namespace tessor::grpc
