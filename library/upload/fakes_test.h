#pragma once
// A library service that records the creation calls and answers them with fresh identifiers,
// refusing the names a test lists. It holds what it creates by the id sent: a repeated artist or
// album answers the record made the first time, a repeated track or playlist item is refused
// with AlreadyExists. An answer can be lost: the record is made and the call still fails.

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "api/client/services.h"
#include "api/grpc/metadata.h"
#include "api/grpc/status.h"
#include "api/ptypes/ptypes.h"
#include "api/records/records.h"
#include "media/meta/meta.h"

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
    std::string& made = madeArtists[ptypes::Hex(r.data().id())];
    if (made.empty()) {
      ::api::v1::Artist out = r.data();
      if (!existingArtistId.empty()) *out.mutable_id() = ptypes::ObjectIDFromHex(existingArtistId).id;
      made = out.SerializeAsString();
    }
    if (lost(r.data().name())) return lostAnswer();
    ::api::v1::Artist out;
    out.ParseFromString(made);
    return out;
  }
  Result<::api::v1::Album> AlbumCreate(const Context& ctx, const ::api::v1::AlbumCreateRequest& r) override {
    std::lock_guard l(mu);
    calls.push_back({"AlbumCreate", r.data().name(), ctx});
    albums.push_back(r.data());
    if (refuse.count(r.data().name())) return Error("rpc error: code = Internal desc = no album");
    std::string& made = madeAlbums[ptypes::Hex(r.data().id())];
    if (made.empty()) {
      ::api::v1::Album out = r.data();
      *out.mutable_id() = ptypes::ObjectIDProto(ptypes::NewObjectID());
      made = out.SerializeAsString();
    }
    if (lost(r.data().name())) return lostAnswer();
    ::api::v1::Album out;
    out.ParseFromString(made);
    return out;
  }
  Result<::api::v1::Track> TrackCreate(const Context& ctx, const ::api::v1::TrackCreateRequest& r) override {
    std::lock_guard l(mu);
    calls.push_back({"TrackCreate", r.data().name(), ctx});
    tracks.push_back(r.data());
    if (refuse.count(r.data().name())) return Error("rpc error: code = InvalidArgument desc = bad track");
    if (!madeTracks.emplace(ptypes::Hex(r.data().id()), r.data().name()).second)
      return grpc::statusError(grpc::Code::AlreadyExists, "track exists");
    if (lost(r.data().name())) return lostAnswer();
    return r.data();
  }
  Result<::api::v1::PlaylistItem> PlaylistItemCreate(const Context& ctx,
                                                     const ::api::v1::PlaylistItemCreateRequest& r) override {
    std::lock_guard l(mu);
    calls.push_back({"PlaylistItemCreate", r.data().name(), ctx});
    items.push_back(r.data());
    if (refuseItems.count(r.data().name())) return Error("rpc error: code = Internal desc = no item");
    if (!madeItems.emplace(ptypes::Hex(r.data().id()), r.data().name()).second)
      return grpc::statusError(grpc::Code::AlreadyExists, "playlist item exists");
    if (lost("item:" + r.data().name())) return lostAnswer();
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

  // Whether the answer to this creation is lost (once per name).
  bool lost(const std::string& name) { return loseAnswer.erase(name) > 0; }
  static Error lostAnswer() { return grpc::statusError(grpc::Code::Unavailable, "connection reset"); }

  std::mutex mu;
  std::set<std::string> refuse;
  std::set<std::string> refuseItems;  // playlist items of these track names
  // Names whose next creation is made but not answered ("item:NAME" for a playlist item).
  std::set<std::string> loseAnswer;
  // What the service holds, by the id sent: the answered record, or the name.
  std::map<std::string, std::string> madeArtists, madeAlbums, madeTracks, madeItems;
  std::string existingArtistId;
  std::vector<Call> calls;
  std::vector<::api::v1::Artist> artists;
  std::vector<::api::v1::Album> albums;
  std::vector<::api::v1::Track> tracks;
  std::vector<::api::v1::PlaylistItem> items;
};

}  // namespace tessor::upload::test
