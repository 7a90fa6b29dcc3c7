#pragma once
// The user's folders as the window adds them: a new folder may get a playlist at the service
// before the store records it and walks it. Beside it, the seven data.* commands through which the
// window lists, adds and removes folders and files and reads and changes the settings.
//
// Thread safety: holds nothing that changes after construction; AddFolder runs on the task of
// each window request, several at once. Two additions of the same new folder at once may both
// ask for a playlist; the store keeps the record of the first one stored.

#include <functional>
#include <memory>
#include <string>

#include "base/result.h"
#include "lib/clock.h"
#include "lib/rpc/rpc.h"
#include "library/data/db.h"
#include "library/session/service.h"
#include "library/session/settings_sync.h"

namespace tessor::folders {

class Folders {
 public:
  struct Options {
    std::shared_ptr<data::DB> db;  // required
    session::Service service;
    std::shared_ptr<Clock> clock;  // default: systemClock()
    // Error reporting; default: none.
    std::function<void(const Error&)> captureError;
  };

  explicit Folders(Options options);

  // Records the folder and starts its walk; returns once the record is stored. A folder not yet
  // recorded gets a playlist first when `makePlaylist` is set (named `playlistName`, or after the
  // folder's last path element); a failed playlist is reported and the folder is added without
  // one. A folder already recorded keeps its playlist, name, time and CUE flag and is walked
  // again.
  Status AddFolder(const std::string& path, bool makePlaylist, const std::string& playlistName, bool cueIsPriority);
  // Makes a playlist at the service; its id as 24 lower-case hex digits.
  Result<std::string> MakePlaylist(const std::string& name);

 private:
  Options o_;
};

// Registers the data.* commands. Each finds its part when it runs and answers "store is closed"
// once that part is gone.
void registerCommands(rpc::Registry& registry, std::weak_ptr<data::DB> db, std::weak_ptr<Folders> folders,
                      std::weak_ptr<session::SettingsSync> settings);

}  // namespace tessor::folders
