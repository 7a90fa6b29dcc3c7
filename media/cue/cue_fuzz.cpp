// Any bytes: the CUE parser returns a sheet or an error, never a track that ends before it starts.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "media/cue/cue.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto sheet = tessor::cue::Parse(text, {1800, 0, 60.5});
  if (!sheet.ok()) {
    if (sheet.error().message().rfind("line ", 0) != 0) std::abort();
    return 0;
  }
  for (const auto& f : sheet->Files) {
    for (const auto& t : f.Tracks) {
      if (t.Duration() < 0 || t.Number < 1 || t.Number > 99) std::abort();
    }
  }
  (void)sheet->FileTrackCount("a.wav");
  return 0;
}
