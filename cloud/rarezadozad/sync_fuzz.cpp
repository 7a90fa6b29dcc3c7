// The file cloud's reply body, read as the client reads it (a JSON object whose "answer" holds the
// sync or syncUpstream result): no reply may crash the reader, and the entry list of a reply that
// reads holds every entry of its folder tree exactly once, tagged with the list it stood in.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "cloud/rarezadozad/client.h"
#include "cloud/rarezadozad/sync.h"

namespace {

using namespace tessor::rarezadozad;

size_t countEntries(const URFolder& f) {
  size_t n = f.Upload.size() + f.Download.size() + f.Delete.size();
  for (const auto& sub : f.Folders) n += countEntries(sub);
  return n;
}

size_t countEntries(const SFolder& f) {
  size_t n = f.Upload.size() + f.Download.size() + f.Delete.size();
  for (const auto& sub : f.Folders) n += countEntries(sub);
  return n;
}

void checkUpload(const tessor::Json& answer) {
  auto r = UploadResponse::FromJson(answer);
  if (!r.ok()) {
    if (r.error().message().empty()) std::abort();
    return;
  }
  const size_t entries = countEntries(r->Root);
  auto list = r->FileList();
  if (list.size() != entries) std::abort();
  for (const auto& e : list) {
    const int kinds = (e.Action == ActionUpload) + e.IsDownload() + e.IsDelete();
    if (kinds != 1) std::abort();
    // At most one of the upload forms applies.
    if (e.IsFullUpload() + e.IsMetaUpload() + e.IsOnlyCheck() > 1) std::abort();
  }
  // The tags are written into the tree too, and a second listing gives the same entries.
  auto again = r->FileList();
  if (again.size() != list.size()) std::abort();
  for (size_t i = 0; i < list.size(); ++i) {
    if (again[i].ID != list[i].ID || again[i].Action != list[i].Action || again[i].URL != list[i].URL) std::abort();
  }
}

void checkUpstream(const tessor::Json& answer) {
  auto r = SyncUpstreamResponse::FromJson(answer);
  if (!r.ok()) {
    if (r.error().message().empty()) std::abort();
    return;
  }
  if (r->Root.Name != "root") std::abort();
  const size_t entries = countEntries(r->Root);
  if (r->Root.FileList({SURFileUpload, SURFileDownload, SURFileDelete}).size() != entries) std::abort();
  if (!r->Root.FileList({}).empty()) std::abort();
  (void)r->Root.IsDeleted();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  // The debug dump masks the same bytes.
  (void)redactForDump(body);
  tessor::Json reply = tessor::parsePeerJson(body);
  if (reply.is_discarded() || !reply.is_object()) return 0;
  std::optional<tessor::Json> answer;
  if (auto it = reply.find("answer"); it != reply.end()) answer = *it;
  auto a = requireAnswer(answer);
  if (!a.ok()) return 0;
  checkUpload(*a);
  checkUpstream(*a);
  return 0;
}
