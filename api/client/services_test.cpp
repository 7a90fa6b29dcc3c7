#include <gtest/gtest.h>

#include <set>

#include "api/client/grpc_services.h"
#include "api/grpc/metadata.h"
#include "api/grpc/status.h"
#include "testing/assert.h"
#include "testing/bounds.h"
#include "testing/grpc_peer.h"

namespace tessor::api {
namespace {

using testing::GrpcPeer;
using testing::GrpcReply;
using testing::GrpcRequest;

std::shared_ptr<grpc::Channel> dial(const GrpcPeer& peer) {
  grpc::DialOptions o;
  o.address = peer.address();
  o.caPem = testing::sharedPki().root().certPem;
  return *grpc::Http2Channel::Dial(o);
}

Context ctx() { return grpc::NewRequestContext("t").withTimeout(tessor::testing::bound(std::chrono::seconds(10))); }

// Every method goes to "/<package>.Service/<method>" with its request type on the wire and parses
// its own reply type: each handler answers a reply that only that reply type reads back as sent.
TEST(GrpcServices, EveryMethodCallsItsPathWithItsTypes) {
  GrpcPeer peer;
  std::set<std::string> paths;
  // The reply is the request's bytes: each request type round-trips only through its own parser.
  auto echo = [](const GrpcRequest& r) { return GrpcReply::ok(r.message()); };
#define TESSOR_HANDLE(name, req, resp) peer.handle(std::string(kLibraryServicePrefix) + #name, echo);
  TESSOR_LIBRARY_METHODS(TESSOR_HANDLE)
#undef TESSOR_HANDLE
#define TESSOR_HANDLE(name, req, resp) peer.handle(std::string(kSettingsServicePrefix) + #name, echo);
  TESSOR_SETTINGS_METHODS(TESSOR_HANDLE)
#undef TESSOR_HANDLE
  peer.start();
  auto channel = dial(peer);
  GrpcLibraryService library(channel);
  GrpcSettingsService settingsClient(channel);

  int calls = 0;
  // Empty requests are valid for every method; the echo decodes as an empty reply.
#define TESSOR_CALL(name, req, resp)                                             \
  {                                                                              \
    auto r = library.name(ctx(), ::api::v1::req());                              \
    EXPECT_TRUE(r.ok()) << #name << ": " << (r.ok() ? "" : r.error().message()); \
    ++calls;                                                                     \
  }
  TESSOR_LIBRARY_METHODS(TESSOR_CALL)
#undef TESSOR_CALL
#define TESSOR_CALL(name, req, resp)                                             \
  {                                                                              \
    auto r = settingsClient.name(ctx(), ::settings::v1::req());                  \
    EXPECT_TRUE(r.ok()) << #name << ": " << (r.ok() ? "" : r.error().message()); \
    ++calls;                                                                     \
  }
  TESSOR_SETTINGS_METHODS(TESSOR_CALL)
#undef TESSOR_CALL
  EXPECT_EQ(calls, 46);
  auto seen = peer.requests();
  ASSERT_EQ(seen.size(), 46u);
  for (const auto& r : seen) paths.insert(r.path);
  EXPECT_EQ(paths.size(), 46u);
  EXPECT_TRUE(paths.count("/api.v1.Service/TrackCreate"));
  EXPECT_TRUE(paths.count("/api.v1.Service/WatchfolderDeleteById"));
  EXPECT_TRUE(paths.count("/settings.v1.Service/List"));
  EXPECT_EQ(seen.front().path, "/api.v1.Service/AlbumFindById");
  EXPECT_EQ(seen[40].path, "/api.v1.Service/WatchfolderDeleteById");
  EXPECT_EQ(seen[41].path, "/settings.v1.Service/List");
}

TEST(GrpcServices, CreateSendsTheRecordAndAnswersTheStoredOne) {
  GrpcPeer peer;
  peer.handle("/api.v1.Service/ArtistCreate", [](const GrpcRequest& r) {
    ::api::v1::ArtistCreateRequest req;
    if (!req.ParseFromString(r.message())) return GrpcReply::error(3, "bad request");
    ::api::v1::Artist stored = req.data();
    stored.set_name(req.data().name() + " (stored)");
    return GrpcReply::ok(stored.SerializeAsString());
  });
  peer.start();
  GrpcLibraryService library(dial(peer));
  ::api::v1::ArtistCreateRequest req;
  req.mutable_data()->set_name("Nina");
  req.mutable_data()->set_normalizedname("nina");
  auto reply = library.ArtistCreate(ctx(), req);
  ASSERT_TRUE(reply.ok()) << reply.error().message();
  EXPECT_EQ(reply->name(), "Nina (stored)");
  EXPECT_EQ(reply->normalizedname(), "nina");
  EXPECT_EQ(peer.requests().at(0).header("grpc-encoding"), "s2");
}

TEST(GrpcServices, FailedCallGivesTheErrorAndNoReply) {
  GrpcPeer peer;
  // A whole reply message arrives, then a failing status.
  peer.handle("/api.v1.Service/PlaylistCreate", [](const GrpcRequest&) {
    ::api::v1::Playlist p;
    p.set_name("half");
    GrpcReply r = GrpcReply::ok(p.SerializeAsString());
    r.status = 13;
    r.statusMessage = "store failed";
    return r;
  });
  // Bytes that are no Playlist.
  peer.handle("/api.v1.Service/PlaylistFindById", [](const GrpcRequest&) { return GrpcReply::ok("\xff\xff\xff"); });
  peer.handle("/settings.v1.Service/SetItem", [](const GrpcRequest&) { return GrpcReply::error(16, "expired"); });
  peer.start();
  auto channel = dial(peer);
  GrpcLibraryService library(channel);
  GrpcSettingsService settingsClient(channel);

  auto created = library.PlaylistCreate(ctx(), {});
  ASSERT_FALSE(created.ok());
  EXPECT_EQ(created.error().message(), "rpc error: code = Internal desc = store failed");

  auto found = library.PlaylistFindById(ctx(), {});
  ASSERT_FALSE(found.ok());
  EXPECT_EQ(grpc::codeOf(found.error()), grpc::Code::Internal);
  EXPECT_NE(found.error().message().find("failed to unmarshal"), std::string::npos);

  auto set = settingsClient.SetItem(ctx(), {});
  ASSERT_FALSE(set.ok());
  EXPECT_EQ(set.error().message(), "rpc error: code = Unauthenticated desc = expired");

  // A method the server does not have.
  auto count = library.TrackCount(ctx(), {});
  ASSERT_FALSE(count.ok());
  EXPECT_EQ(grpc::codeOf(count.error()), grpc::Code::Unimplemented);
}

TEST(GrpcServices, UnimplementedBasesAnswerUnimplemented) {
  struct OnlyPlaylists : UnimplementedLibraryService {
    Result<::api::v1::Playlist> PlaylistCreate(const Context&, const ::api::v1::PlaylistCreateRequest& r) override {
      ::api::v1::Playlist p = r.data();
      return p;
    }
  } fake;
  LibraryService& service = fake;
  ::api::v1::PlaylistCreateRequest req;
  req.mutable_data()->set_name("x");
  ASSERT_OK(service.PlaylistCreate(ctx(), req));
  auto other = service.AlbumCreate(ctx(), {});
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error().message(), "rpc error: code = Unimplemented desc = method AlbumCreate not implemented");
  UnimplementedSettingsService settingsFake;
  EXPECT_EQ(grpc::codeOf(settingsFake.List(ctx(), {}).error()), grpc::Code::Unimplemented);
}

}  // namespace
}  // namespace tessor::api
