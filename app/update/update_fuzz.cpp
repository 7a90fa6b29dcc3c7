// Any bytes as the release service's answers: the release JSON and the Content-Disposition
// header never crash the client, and a file name that is accepted is always one plain name that
// stays inside `updates`.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/fileserver.h"
#include "app/update/update.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)tessor::app::update::parseRelease(text);
  auto name = tessor::app::update::archiveFileName(text);
  if (name.ok()) {
    const std::string& n = *name;
    if (n.empty() || n == "." || n == ".." || n.front() == '.' || n == tessor::app::kUpdaterEntry) std::abort();
    for (unsigned char c : n) {
      if (c == '/' || c == '\\' || c < 0x20 || c == 0x7f) std::abort();
    }
  }
  return 0;
}
