#pragma once
// A library service that records the creation calls and answers them with fresh identifiers,
// refusing the names a test lists.

#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "api/records/records.h"
#include "media/meta/meta.h"
// (keep the order: see library/upload/meta.h)
#include "api/client/services.h"
#include "api/grpc/metadata.h"
#include "api/ptypes/ptypes.h"

namespace tessor::upload::test {

class FakeLibrary final : public api::UnimplementedLibraryService {
 public:
  struct Call {
    std::string method;
    std::string name;  // the record's name
    Context ctx;
  };

  Result<::api::v1::Artist> ArtistCreate(const Context& ctx, const ::api::v1::ArtistCreateRequest& r) override {
    std::lock_guard l(mu);
    calls.push_back({"ArtistCreate", r.data().name(), ctx});
    artists.push_back(r.data());
    if (refuse.count(r.data().name())) return Error("rpc error: code = Internal desc = no artist");
    ::api::v1::Artist out = r.data();
    if (!existingArtistId.empty()) *out.mutable_id() = ptypes::ObjectIDFromHex(existingArtistId).id;
    return out;
  }
  Result<::api::v1::Album> AlbumCreate(const Context& ctx, const ::api::v1::AlbumCreateRequest& r) override {
    std::lock_guard l(mu);
    calls.push_back({"AlbumCreate", r.data().name(), ctx});
    albums.push_back(r.data());
    if (refuse.count(r.data().name())) return Error("rpc error: code = Internal desc = no album");
    ::api::v1::Album out = r.data();
    *out.mutable_id() = ptypes::ObjectIDProto(ptypes::NewObjectID());
    return out;
  }
  Result<::api::v1::Track> TrackCreate(const Context& ctx, const ::api::v1::TrackCreateRequest& r) override {
    std::lock_guard l(mu);
    calls.push_back({"TrackCreate", r.data().name(), ctx});
    tracks.push_back(r.data());
    if (refuse.count(r.data().name())) return Error("rpc error: code = InvalidArgument desc = bad track");
    return r.data();
  }
  Result<::api::v1::PlaylistItem> PlaylistItemCreate(const Context& ctx,
                                                      const ::api::v1::PlaylistItemCreateRequest& r) override {
    std::lock_guard l(mu);
    calls.push_back({"PlaylistItemCreate", r.data().name(), ctx});
    items.push_back(r.data());
    return r.data();
  }

  std::vector<std::string> methods() {
    std::lock_guard l(mu);
    std::vector<std::string> out;
    for (const auto& c : calls) out.push_back(c.method + ":" + c.name);
    return out;
  }
  std::vector<::api::v1::Track> tracksSent() {
    std::lock_guard l(mu);
    return tracks;
  }

  std::mutex mu;
  std::set<std::string> refuse;
  std::string existingArtistId;
  std::vector<Call> calls;
  std::vector<::api::v1::Artist> artists;
  std::vector<::api::v1::Album> albums;
  std::vector<::api::v1::Track> tracks;
  std::vector<::api::v1::PlaylistItem> items;
};

}  // namespace tessor::upload::test
