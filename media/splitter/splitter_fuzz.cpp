// Any bytes: the splitter either fails cleanly or yields a container that rebuilds the file.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "media/splitter/splitter.h"

namespace {

std::uint32_t rd32(const std::string& s, std::size_t off) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[off + static_cast<std::size_t>(i)]);
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using tessor::splitter::Format;
  using tessor::splitter::Splitter;
  const int fd = memfd_create("splitter-fuzz", MFD_CLOEXEC);
  if (fd < 0) return 0;
  if (size && write(fd, data, size) != static_cast<ssize_t>(size)) {
    close(fd);
    return 0;
  }
  auto s = Splitter::NewSplitter("/proc/self/fd/" + std::to_string(fd));
  close(fd);
  if (!s.ok()) return 0;
  auto meta = (*s)->PrepareMeta();
  auto body = (*s)->PrepareData();
  if (!meta.ok() || !body.ok()) std::abort();
  const std::string file(reinterpret_cast<const char*>(data), size);
  if ((*s)->format() == Format::Common) {
    if (*body != file || meta->size() != 20) std::abort();
    return 0;
  }
  // Overlapping tags (an ID3v1 tag inside the ID3v2 one) repeat bytes and cannot rebuild.
  const auto info = (*s)->FileInfo();
  if (info.MetaRanges.size() == 2 && info.MetaRanges[1].start < info.MetaRanges[0].end) return 0;
  // Insert each record into the data section at its position.
  std::string rebuilt = *body;
  std::size_t inserted = 0;
  for (std::size_t off = 40; off < meta->size();) {
    const std::uint32_t pos = rd32(*meta, off);
    const std::uint32_t len = rd32(*meta, off + 4);
    if (off + 8 + len > meta->size() || pos + inserted > rebuilt.size()) std::abort();
    rebuilt.insert(pos + inserted, *meta, off + 8, len);
    inserted += len;
    off += 8 + len;
  }
  if (rebuilt != file) std::abort();
  return 0;
}
