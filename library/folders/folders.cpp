/*
 * Adds folders to the store, making a playlist on the library service for a new folder when asked.
 * AddFolder normalises the path first; a folder the store already knows is handed back as it was,
 * so no second playlist is made and the new flags are not used. A failed playlist request or an
 * empty id is reported and logged, but the folder is still added, with an empty playlist id.
 */
#include "library/folders/folders.h"

#include <fmt/format.h>

#include "api/ptypes/ptypes.h"
#include "lib/log.h"
#include "library/data/paths.h"

namespace tessor::folders {

Folders::Folders(Options options) : o_(std::move(options)) {
  // Both defaults let callers leave the clock and the error hook unset.
  if (!o_.clock) o_.clock = systemClock();
  if (!o_.captureError) o_.captureError = [](const Error&) {};
}

Result<std::string> Folders::MakePlaylist(const std::string& name) {
  ASSIGN_OR_RETURN(auto api, o_.service.api());
  ::api::v1::PlaylistCreateRequest req;
  req.mutable_data()->set_name(name);
  ASSIGN_OR_RETURN(auto reply, api->libraryService->PlaylistCreate(o_.service.context(), req));
  std::string id = ptypes::Hex(reply.has_id() ? &reply.id() : nullptr);
  log::info("playlist created: {}", id);
  return id;
}

Status Folders::AddFolder(const std::string& rawPath, bool makePlaylist, const std::string& playlistName,
                          bool cueIsPriority) {
  ASSIGN_OR_RETURN(const std::string path, data::normaliseFolderPath(rawPath));
  ASSIGN_OR_RETURN(std::optional<data::Folder> known, o_.db->GetFolder(path));
  if (known) return o_.db->AddFolder(std::move(*known));

  std::string name = playlistName;
  std::string playlistId;
  if (makePlaylist) {
    // Without a playlist name, the folder's base name is used and is also what the folder record
    // keeps.
    if (name.empty()) name = data::baseName(path);
    auto id = MakePlaylist(name);
    if (!id.ok()) {
      Error e = Error::wrap(fmt::format("could not create playlist '{}'", name), id.error());
      o_.captureError(e);
      log::info("{}", e.message());
    } else if (id->empty()) {
      Error e("play list created but playlistId is empty");
      o_.captureError(e);
      log::info("{}", e.message());
    } else {
      playlistId = *id;
    }
  }
  return o_.db->AddFolder(data::Folder{path, playlistId, name, o_.clock->wallNow(), false, cueIsPriority});
}

}  // namespace tessor::folders
