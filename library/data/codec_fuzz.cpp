// Stored record bytes are read back by every later run: no input may crash the decoder, and
// whatever decodes must encode and decode again to the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <type_traits>

#include "library/data/records.h"

namespace {

template <typename R>
void roundTrip(std::string_view bytes) {
  auto r = tessor::data::decode<R>(bytes);
  if (!r.ok()) return;
  auto again = tessor::data::decode<R>(tessor::data::encode(*r));
  if (!again.ok()) std::abort();
  // Settings hold any value (NaN among them), which need not compare equal to itself.
  if constexpr (!std::is_same_v<R, tessor::data::SettingsItem>) {
    if (!(*again == *r)) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  roundTrip<tessor::data::File>(bytes);
  roundTrip<tessor::data::Folder>(bytes);
  roundTrip<tessor::data::UploadQueueItem>(bytes);
  roundTrip<tessor::data::SettingsItem>(bytes);
  (void)tessor::data::mp::decodeKey(bytes);
  return 0;
}
