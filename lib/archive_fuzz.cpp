// Any bytes as a zip archive: opening and extracting never crash, and nothing is ever written
// beside the target folder, whatever the entries' names, kinds and link targets.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "lib/archive.h"

namespace {

namespace fs = std::filesystem;

// Never destroyed: the exit handler that removes it runs after static destructors.
const std::string& scratch() {
  static const std::string* dir = [] {
    std::string tmpl = (fs::temp_directory_path() / "tessor-archive-fuzz-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(scratch(), ec);
    });
    return new std::string(tmpl);
  }();
  return *dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tessor;
  auto reader = archive::Reader::openMemory(std::string_view(reinterpret_cast<const char*>(data), size), "fuzz");
  if (!reader.ok()) return 0;
  for (const archive::Entry& e : (*reader)->entries()) (void)(*reader)->read(e, 1 << 16);

  const std::string root = scratch() + "/root";
  const std::string target = root + "/out";
  std::error_code ec;
  fs::remove_all(root, ec);
  fs::create_directories(root);
  (void)archive::extract(**reader, target, {.innerFolder = size % 2 ? "a" : "", .maxInflatedBytes = 1 << 20});
  for (const auto& entry : fs::directory_iterator(root))
    if (entry.path().filename() != "out") std::abort();
  fs::remove_all(root, ec);
  return 0;
}
