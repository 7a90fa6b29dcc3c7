// The data.* commands through which the window lists, adds and removes folders and files and
// reads and changes the application settings.

#include <fmt/format.h>

#include "library/data/db_internal.h"

namespace tessor::data {

namespace {

// Wraps one store operation as an RPC command of type "data", asking the target for the store anew
// on every call rather than holding the store itself.
class DataCmd final : public rpc::CmdInterface {
 public:
  using Fn = std::function<rpc::CmdResult(DB&, const rpc::Cmd&)>;
  using Target = std::function<std::shared_ptr<DB>()>;
  DataCmd(std::string name, Target db, Fn fn) : name_(std::move(name)), db_(std::move(db)), fn_(std::move(fn)) {}

  rpc::CmdResult Execute(const rpc::Cmd& cmd) override {
    // The target may give null once the store has gone; the command then fails with "store is
    // closed" and fn_ never runs.
    auto db = db_();
    if (!db) return Error("store is closed");
    return fn_(*db, cmd);
  }
  std::string Name() const override { return name_; }
  std::string Type() const override { return "data"; }

 private:
  std::string name_;
  Target db_;
  Fn fn_;
};

// True only for a JSON boolean that is present and true; a missing param, the string "true" or the
// number 1 all read as false.
bool boolParam(const rpc::Cmd& cmd, std::string_view name) {
  const Json* v = cmd.Param(name);
  return v != nullptr && v->is_boolean() && v->get<bool>();
}

// Turns a list into a JSON array with one toJson element per record, in the order given; a failed
// read returns its error, and an empty list gives [].
template <typename R>
rpc::CmdResult listOf(const Result<std::vector<R>>& records) {
  if (!records.ok()) return records.error();
  Json out = Json::array();
  for (const auto& r : *records) out.push_back(toJson(r));
  return std::optional<Json>(std::move(out));
}

// For operations with no payload: success gives an empty optional, so the reply carries no data.
rpc::CmdResult none(const Status& st) {
  if (!st.ok()) return st.error();
  return std::optional<Json>();
}

}  // namespace

void registerCommands(const std::shared_ptr<DB>& db, rpc::Registry& registry,
                      std::function<std::shared_ptr<DB>()> target) {
  // Without a target, the commands hold only a weak reference to db, so they do not keep the store
  // alive and find it closed once it is destroyed.
  if (!target) target = [w = std::weak_ptr<DB>(db)] { return w.lock(); };
  // The lambda captures target by reference but is called only before registerCommands returns;
  // each command stores its own copy of target.
  auto make = [&](std::string name, DataCmd::Fn fn) {
    return std::make_shared<DataCmd>(std::move(name), target, std::move(fn));
  };
  registry.Register({
      make("folders", [](DB& db, const rpc::Cmd&) { return listOf(db.Folders()); }),
      make("files",
           [](DB& db, const rpc::Cmd& cmd) -> rpc::CmdResult {
             const Json* folder = cmd.Param("folder");
             // A folder param that is absent or not a string fails here instead of being passed
             // on.
             if (folder == nullptr || !folder->is_string()) return Error("missing folder param");
             return listOf(db.FolderFiles(folder->get<std::string>()));
           }),
      make("addFolder",
           [](DB& db, const rpc::Cmd& cmd) -> rpc::CmdResult {
             const Json* path = cmd.Param("path");
             // Unlike the delete commands, which pass StringParam as it comes, addFolder refuses a
             // path that is missing or not a string.
             if (path == nullptr || !path->is_string()) return Error("could not parse 'path' param");
             const std::string p = path->get<std::string>();
             Status st = db.AddFolder(p, boolParam(cmd, "makePlaylist"), cmd.StringParam("playlistName"),
                                      boolParam(cmd, "cueIsPriority"));
             // The message names the path, for example "could not add folder '/m': " followed by
             // the cause.
             if (!st.ok()) return Error(fmt::format("could not add folder '{}': {}", p, st.error().message()));
             return std::optional<Json>();
           }),
      make("deleteFolder", [](DB& db, const rpc::Cmd& cmd) { return none(db.DeleteFolder(cmd.StringParam("path"))); }),
      make("deleteFile", [](DB& db, const rpc::Cmd& cmd) { return none(db.DeleteFile(cmd.StringParam("path"))); }),
      make("settings", [](DB& db, const rpc::Cmd&) { return listOf(db.Settings()); }),
      make("setSettingsItem",
           [](DB& db, const rpc::Cmd& cmd) {
             // A missing value is stored as JSON null rather than refused.
             const Json* value = cmd.Param("value");
             return none(db.SetSettingsItem(cmd.StringParam("name"), value ? *value : Json(nullptr)));
           }),
  });
}

}  // namespace tessor::data
