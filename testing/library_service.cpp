#include "testing/library_service.h"

#include "api/ptypes/ptypes.h"
#include "lib/strings.h"
#include "services/api/v1/api.pb.h"
#include "services/settings/v1/settings.pb.h"
#include "testing/bounds.h"

namespace tessor::testing {

namespace {

std::string bearer(const GrpcRequest& r) {
  std::string auth = r.header("authorization");
  return strings::startsWith(auth, "bearer ") ? auth.substr(7) : auth;
}

}  // namespace

LibraryService::LibraryService() {
  // Each creation: parse the request, record it, and answer the record the service holds under
  // the id sent, making it (with a fresh id, or the one sent) when there is none.
  auto create = [this](const std::string& method, auto makeReq, auto name, auto setId, bool keepsId) {
    api_.handle(std::string("/api.v1.Service/") + method, [=, this](const GrpcRequest& r) {
      auto req = makeReq();
      if (!req.ParseFromString(r.message())) return GrpcReply::error(3, "bad request");
      auto rec = req.data();
      std::unique_lock lock(mu_);
      // A record sent without an id is always a new one.
      auto key = std::make_pair(method, rec.id().id());
      auto made = key.second.empty() ? madeFor_.end() : madeFor_.find(key);
      std::string answer;
      if (made != madeFor_.end()) {
        answer = made->second;
        created_.push_back({method, name(rec), answer, bearer(r)});
        if (keepsId) return GrpcReply::error(6, "a record with this id exists");
      } else {
        setId(rec);
        answer = rec.SerializeAsString();
        created_.push_back({method, name(rec), answer, bearer(r)});
        if (refused_.count(name(rec))) return GrpcReply::error(13, "refused by the test");
        if (!key.second.empty()) madeFor_.emplace(key, answer);
        held_.push_back({method, name(rec), answer, bearer(r)});
      }
      if (holdMethod_ == method) {
        holdMethod_.clear();
        holding_ = true;
        heldCv_.notify_all();
        heldCv_.wait_for(lock, bound(std::chrono::seconds(120)), [&] { return released_; });
      }
      return GrpcReply::ok(answer);
    });
  };
  auto fresh = [](auto& rec) { *rec.mutable_id() = ptypes::ObjectIDProto(ptypes::NewObjectID()); };
  auto keep = [](auto&) {};
  auto nameOf = [](const auto& rec) { return rec.name(); };
  create(
      "ArtistCreate", [] { return ::api::v1::ArtistCreateRequest(); }, nameOf, fresh, false);
  create(
      "AlbumCreate", [] { return ::api::v1::AlbumCreateRequest(); }, nameOf, fresh, false);
  create(
      "TrackCreate", [] { return ::api::v1::TrackCreateRequest(); }, nameOf, keep, true);
  create(
      "PlaylistCreate", [] { return ::api::v1::PlaylistCreateRequest(); }, nameOf, fresh, false);
  create(
      "PlaylistItemCreate", [] { return ::api::v1::PlaylistItemCreateRequest(); }, nameOf, keep, true);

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
  release();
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

std::vector<LibraryService::Created> LibraryService::held(const std::string& method) const {
  std::lock_guard lock(mu_);
  std::vector<Created> out;
  for (const auto& c : held_)
    if (c.method == method) out.push_back(c);
  return out;
}

void LibraryService::holdNext(const std::string& method) {
  std::lock_guard lock(mu_);
  holdMethod_ = method;
  holding_ = released_ = false;
}

bool LibraryService::waitForHeld(std::chrono::milliseconds bound) {
  std::unique_lock lock(mu_);
  return heldCv_.wait_for(lock, testing::bound(bound), [&] { return holding_; });
}

void LibraryService::release() {
  std::lock_guard lock(mu_);
  released_ = true;
  heldCv_.notify_all();
}

std::vector<LibraryService::Created> LibraryService::created(const std::string& method) const {
  std::lock_guard lock(mu_);
  std::vector<Created> out;
  for (const auto& c : created_)
    if (c.method == method) out.push_back(c);
  return out;
}

}  // namespace tessor::testing
