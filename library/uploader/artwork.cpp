/*
 * Finds a cover image lying beside music files and posts picture bytes to an artwork service.
 * findArtworkInDir tries the folder itself and then its parent, each through pickImage, which
 * keeps the directory entries isCandidate accepts and picks the largest. uploadArtwork sends one
 * POST and turns the JSON reply into a hash or an error.
 */
#include "library/uploader/artwork.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

#include "lib/http/http.h"
#include "lib/json.h"
#include "lib/strings.h"

namespace tessor::uploader {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 4> kPrefixes = {"cover", "folder", "front", "artwork"};
constexpr std::array<std::string_view, 4> kExtensions = {"jpeg", "jpg", "png", "gif"};

// Matching is case-insensitive because the name is lower-cased here and folderName arrives
// lower-cased. Example: "Road.gif" in folder "abbey road" has stem "road", which matches no prefix
// but is contained in the folder name, so it is taken.
bool isCandidate(const std::string& name, const std::string& folderName) {
  std::string lname = strings::asciiLower(name);
  size_t dot = lname.rfind('.');
  if (dot == std::string::npos) return false;
  std::string ext = lname.substr(dot + 1);
  std::string stem = lname.substr(0, dot);
  // A name like ".jpg" has an empty stem; refusing it here also keeps the containment test at the
  // end from matching, since an empty string is found in any folder name.
  if (stem.empty()) return false;
  if (std::find(kExtensions.begin(), kExtensions.end(), ext) == kExtensions.end()) return false;
  for (std::string_view p : kPrefixes)
    if (strings::startsWith(stem, p)) return true;
  if (!folderName.empty() && strings::startsWith(stem, folderName)) return true;
  return folderName.find(stem) != std::string::npos;
}

// The chosen image's name among the entries directly in `dir`, or nothing.
std::optional<std::string> pickImage(const fs::path& dir, const std::string& folderName) {
  // Nothing throws: an unreadable folder gives no pick, a failing increment ends the walk with
  // what was gathered, and an entry whose status or size cannot be read is skipped.
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::nullopt;
  struct Entry {
    std::string name;
    uintmax_t size;
  };
  std::vector<Entry> entries;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code sec;
    auto st = it->status(sec);
    if (sec || fs::is_directory(st)) continue;
    std::string name = it->path().filename().string();
    if (!isCandidate(name, folderName)) continue;
    uintmax_t size = it->file_size(sec);
    if (sec) continue;
    entries.push_back({std::move(name), size});
  }
  // Sorting by name first lets the strict ">" below keep the earliest name among equal sizes,
  // independent of directory order: cover.jpg and artwork.gif at 10 bytes each give artwork.gif.
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  std::optional<Entry> best;
  for (auto& e : entries)
    if (!best || e.size > best->size) best = e;
  if (!best) return std::nullopt;
  return best->name;
}

}  // namespace

Result<std::string> findArtworkInDir(const std::string& dir) {
  fs::path p(dir);
  // A path ending in a separator has an empty filename, so its parent_path is used: "m/A/" becomes
  // "m/A", with folder name "a".
  fs::path trimmed = p.has_filename() ? p : p.parent_path();
  std::string folderName = strings::asciiLower(trimmed.filename().string());
  if (auto name = pickImage(trimmed, folderName)) return (trimmed / *name).string();
  fs::path parent = trimmed.parent_path();
  // The parent check skips a root, whose parent is itself; the parent's entries are still matched
  // against the child folder's name.
  if (!parent.empty() && parent != trimmed) {
    if (auto name = pickImage(parent, folderName)) return (parent / *name).string();
  }
  return Error("artwork not found");
}

Result<std::string> uploadArtwork(const std::string& picture, const ArtworkRequest& request) {
  if (request.url.empty())
    return Error::wrap("could not create artwork upload request", Error("no artwork service address"));
  http::Request req;
  req.method = "POST";
  req.url = request.url;
  req.headers.emplace_back("X-Vantle-Access-Token", request.accessToken);
  req.body = picture;
  req.timeout = request.timeout;
  ASSIGN_OR_RETURN(auto resp, http::Do(req));
  Json reply = parsePeerJson(resp.body);
  if (reply.is_discarded() || !reply.is_object())
    return Error::wrap("could not decode artwork upload response",
                       Error(reply.is_discarded() ? "the reply is not JSON" : "the reply is not a JSON object"));
  // A missing or null key reads as empty text; any other non-string value fails the decode.
  auto text = [&](const char* key) -> Result<std::string> {
    auto it = reply.find(key);
    if (it == reply.end() || it->is_null()) return std::string();
    if (!it->is_string())
      return Error::wrap("could not decode artwork upload response", Error(fmt::format("\"{}\" is not a text", key)));
    return it->get<std::string>();
  };
  ASSIGN_OR_RETURN(std::string err, text("error"));
  ASSIGN_OR_RETURN(std::string hash, text("hash"));
  // A non-empty "error" wins over a hash, and with both empty the call fails; the "result" field
  // is never read.
  if (!err.empty()) return Error(err);
  if (!hash.empty()) return hash;
  return Error("hash string is empty");
}

}  // namespace tessor::uploader
