#include "testing/library_service.h"

#include "api/ptypes/ptypes.h"
#include "services/api/v1/api.pb.h"
#include "services/settings/v1/settings.pb.h"

namespace tessor::testing {

namespace {

std::string bearer(const GrpcRequest& r) {
  std::string auth = r.header("authorization");
  return auth.rfind("bearer ", 0) == 0 ? auth.substr(7) : auth;
}

}  // namespace

LibraryService::LibraryService() {
  // Each creation: parse the request, give the record a fresh id, record it and answer it.
  auto create = [this](const std::string& method, auto makeReq, auto name, auto setId) {
    api_.handle(std::string("/api.v1.Service/") + method, [=, this](const GrpcRequest& r) {
      auto req = makeReq();
      if (!req.ParseFromString(r.message())) return GrpcReply::error(3, "bad request");
      auto rec = req.data();
      setId(rec);
      std::lock_guard lock(mu_);
      created_.push_back({method, name(rec), rec.SerializeAsString(), bearer(r)});
      if (refused_.count(name(rec))) return GrpcReply::error(13, "refused by the test");
      return GrpcReply::ok(rec.SerializeAsString());
    });
  };
  auto fresh = [](auto& rec) { *rec.mutable_id() = ptypes::ObjectIDProto(ptypes::NewObjectID()); };
  auto keep = [](auto&) {};
  auto nameOf = [](const auto& rec) { return rec.name(); };
  create("ArtistCreate", [] { return ::api::v1::ArtistCreateRequest(); }, nameOf, fresh);
  create("AlbumCreate", [] { return ::api::v1::AlbumCreateRequest(); }, nameOf, fresh);
  create("TrackCreate", [] { return ::api::v1::TrackCreateRequest(); }, nameOf, keep);
  create("PlaylistCreate", [] { return ::api::v1::PlaylistCreateRequest(); }, nameOf, fresh);
  create("PlaylistItemCreate", [] { return ::api::v1::PlaylistItemCreateRequest(); }, nameOf, keep);

  api_.handle("/settings.v1.Service/List", [this](const GrpcRequest&) {
    ::settings::v1::SettingsList list;
    std::lock_guard lock(mu_);
    for (const auto& [name, bytes] : settings_) list.add_items()->ParseFromString(bytes);
    return GrpcReply::ok(list.SerializeAsString());
  });
  api_.handle("/settings.v1.Service/SetItem", [this](const GrpcRequest& r) {
    ::settings::v1::SettingsItemSetRequest req;
    if (!req.ParseFromString(r.message())) return GrpcReply::error(3, "bad request");
    std::lock_guard lock(mu_);
    bool replaced = false;
    for (auto& [name, bytes] : settings_)
      if (name == req.item().name()) {
        bytes = req.item().SerializeAsString();
        replaced = true;
      }
    if (!replaced) settings_.emplace_back(req.item().name(), req.item().SerializeAsString());
    return GrpcReply::ok(::settings::v1::SettingsItemSetResponse().SerializeAsString());
  });
}

void LibraryService::start() {
  site_.start();
  api_.start();
}

void LibraryService::stop() {
  api_.stop();
  site_.stop();
}

void LibraryService::refuseName(const std::string& name) {
  std::lock_guard lock(mu_);
  refused_.insert(name);
}

void LibraryService::clearRefusals() {
  std::lock_guard lock(mu_);
  refused_.clear();
}

std::vector<LibraryService::Created> LibraryService::created() const {
  std::lock_guard lock(mu_);
  return created_;
}

std::vector<LibraryService::Created> LibraryService::created(const std::string& method) const {
  std::lock_guard lock(mu_);
  std::vector<Created> out;
  for (const auto& c : created_)
    if (c.method == method) out.push_back(c);
  return out;
}

}  // namespace tessor::testing
