#pragma once
// The table of Windows locale identifiers (LCIDs) and their locale names ("en_US"). It sits in
// the platform layer because the Linux stand-in of the system locale needs its reverse; the
// locale helpers of lib read it from here.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace tessor::platform {

struct LcidName {
  uint32_t lcid;
  std::string_view name;
};

// The 201 rows, in the table's own order.
std::span<const LcidName> lcidTable();
// The LCID whose name is exactly `name`, or nothing.
std::optional<uint32_t> lcidOfName(std::string_view name);

}  // namespace tessor::platform
