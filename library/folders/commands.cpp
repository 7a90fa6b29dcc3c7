// The data.* commands through which the window lists, adds and removes folders and files and
// reads and changes the application settings.

#include <fmt/format.h>

#include <optional>

#include "library/folders/folders.h"

namespace tessor::folders {

namespace {

// What a command may use; each part present as long as its owner keeps it.
struct Parts {
  std::shared_ptr<data::DB> db;
  std::shared_ptr<Folders> folders;
  std::shared_ptr<session::SettingsSync> settings;
};

// Holds only weak references to the store and its parts, so registering it keeps none of them
// alive; each run locks them afresh.
class DataCmd final : public rpc::CmdInterface {
 public:
  using Fn = std::function<rpc::CmdResult(const Parts&, const rpc::Cmd&)>;
  struct Weak {
    std::weak_ptr<data::DB> db;
    std::weak_ptr<Folders> folders;
    std::weak_ptr<session::SettingsSync> settings;
    // The parts while the store is open; none once any of them has gone.
    std::optional<Parts> lock() const {
      // All three must lock: a store still open whose folders or settings sync has been dropped
      // counts as closed too.
      Parts p{db.lock(), folders.lock(), settings.lock()};
      if (!p.db || !p.folders || !p.settings) return std::nullopt;
      return p;
    }
  };
  DataCmd(std::string name, Weak parts, Fn fn) : name_(std::move(name)), parts_(std::move(parts)), fn_(std::move(fn)) {}

  rpc::CmdResult Execute(const rpc::Cmd& cmd) override {
    // The shared pointers in p keep every part alive until fn_ returns, so none is freed partway
    // through a command.
    auto p = parts_.lock();
    if (!p) return Error("store is closed");
    return fn_(*p, cmd);
  }
  std::string Name() const override { return name_; }
  std::string Type() const override { return "data"; }

 private:
  std::string name_;
  Weak parts_;
  Fn fn_;
};

// A data command whose answer is a list made as its reply is written.
class DataListCmd final : public rpc::ListCmd {
 public:
  using Fn = std::function<Status(const Parts&, const rpc::Cmd&, const rpc::ItemSink&)>;
  DataListCmd(std::string name, DataCmd::Weak parts, Fn fn)
      : name_(std::move(name)), parts_(std::move(parts)), fn_(std::move(fn)) {}

  Status List(const rpc::Cmd& cmd, const rpc::ItemSink& each) override {
    // The parts stay locked until the last batch has been written to the sink.
    auto p = parts_.lock();
    if (!p) return Error("store is closed");
    return fn_(*p, cmd, each);
  }
  std::string Name() const override { return name_; }
  std::string Type() const override { return "data"; }

 private:
  std::string name_;
  DataCmd::Weak parts_;
  Fn fn_;
};

// Only a JSON true counts: a missing param, null, the string "yes" or the number 1 all read as
// false.
bool boolParam(const rpc::Cmd& cmd, std::string_view name) {
  const Json* v = cmd.Param(name);
  return v != nullptr && v->is_boolean() && v->get<bool>();
}

// Turns each record into JSON in the store's order; an empty list gives an empty array, and a
// store error becomes the command's error.
template <typename R>
rpc::CmdResult listOf(const Result<std::vector<R>>& records) {
  if (!records.ok()) return records.error();
  Json out = Json::array();
  for (const auto& r : *records) out.push_back(data::toJson(r));
  // A present value, even when empty, unlike none(), which succeeds with no answer at all.
  return std::optional<Json>(std::move(out));
}

// Success with no answer value, or the store's error as it stands.
rpc::CmdResult none(const Status& st) {
  if (!st.ok()) return st.error();
  return std::optional<Json>();
}

}  // namespace

void registerCommands(rpc::Registry& registry, std::weak_ptr<data::DB> db, std::weak_ptr<Folders> folders,
                      std::weak_ptr<session::SettingsSync> settings) {
  DataCmd::Weak parts{std::move(db), std::move(folders), std::move(settings)};
  // Captures parts by reference, which holds because make is only called inside this function;
  // each command keeps its own copy.
  auto make = [&](std::string name, DataCmd::Fn fn) {
    return std::make_shared<DataCmd>(std::move(name), parts, std::move(fn));
  };
  registry.Register({
      make("folders", [](const Parts& p, const rpc::Cmd&) { return listOf(p.db->Folders()); }),
      // A folder may hold a whole library: its files go to the window a batch at a time.
      std::make_shared<DataListCmd>("files", parts,
                                    [](const Parts& p, const rpc::Cmd& cmd, const rpc::ItemSink& each) -> Status {
                                      // A missing, null or non-string folder all fail with the
                                      // same message.
                                      const Json* folder = cmd.Param("folder");
                                      if (folder == nullptr || !folder->is_string())
                                        return Error("missing folder param");
                                      return p.db->FolderFilesInBatches(folder->get<std::string>(),
                                                                        [&](std::vector<data::File>& files) -> Status {
                                                                          // A failing sink stops the batch at that file, and
                                                                          // its error ends the whole listing.
                                                                          for (const data::File& f : files)
                                                                            TRY(each(data::toJson(f)));
                                                                          return Status::Ok();
                                                                        });
                                    }),
      make("addFolder",
           [](const Parts& p, const rpc::Cmd& cmd) -> rpc::CmdResult {
             const Json* path = cmd.Param("path");
             if (path == nullptr || !path->is_string()) return Error("could not parse 'path' param");
             const std::string dir = path->get<std::string>();
             // makePlaylist and cueIsPriority count only when they are true booleans.
             Status st = p.folders->AddFolder(dir, boolParam(cmd, "makePlaylist"), cmd.StringParam("playlistName"),
                                              boolParam(cmd, "cueIsPriority"));
             // The message names the path as given, not its normalised form: an empty path reads
             // "could not add folder '': …".
             if (!st.ok()) return Error(fmt::format("could not add folder '{}': {}", dir, st.error().message()));
             return std::optional<Json>();
           }),
      make("deleteFolder",
           [](const Parts& p, const rpc::Cmd& cmd) { return none(p.db->DeleteFolder(cmd.StringParam("path"))); }),
      make("deleteFile",
           [](const Parts& p, const rpc::Cmd& cmd) { return none(p.db->DeleteFile(cmd.StringParam("path"))); }),
      make("settings", [](const Parts& p, const rpc::Cmd&) { return listOf(p.db->Settings()); }),
      make("setSettingsItem",
           [](const Parts& p, const rpc::Cmd& cmd) {
             const Json* value = cmd.Param("value");
             // A missing value is passed on as JSON null.
             return none(p.settings->Set(cmd.StringParam("name"), value ? *value : Json(nullptr)));
           }),
  });
}

}  // namespace tessor::folders
