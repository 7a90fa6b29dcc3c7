#include "library/upload/meta.h"

#include <gtest/gtest.h>

#include "library/upload/fakes_test.h"

namespace tessor::upload {
namespace {

using test::FakeLibrary;

struct Registration {
  std::shared_ptr<FakeLibrary> lib = std::make_shared<FakeLibrary>();
  std::mutex mu;
  std::vector<std::string> reports;
  std::unique_ptr<MetaInfoUploader> reg;

  Registration() {
    MetaInfoUploader::Options o;
    o.library = [this]() -> Result<std::shared_ptr<api::LibraryService>> { return std::shared_ptr<api::LibraryService>(lib); };
    o.accessToken = [] { return std::string("user-access"); };
    o.captureError = [this](const Error& e) {
      std::lock_guard l(mu);
      reports.push_back(e.message());
    };
    reg = std::make_unique<MetaInfoUploader>(o);
  }
  std::vector<std::string> seen() {
    reg.reset();  // every result has reached the failure task
    std::lock_guard l(mu);
    return reports;
  }
};

meta::Info album(int tracks, const std::string& playlist = "") {
  meta::Info info;
  info.Artist.set_name("Band");
  info.Album.set_name("Live");
  info.Album.set_artworkurl("https://art/1");
  for (int i = 1; i <= tracks; ++i) {
    ::api::v1::Track t;
    t.set_name("T" + std::to_string(i));
    t.set_tracknumber(static_cast<uint32_t>(i));
    info.Tracks.push_back(t);
  }
  info.FileItemID = "F77";
  info.Format = "flac";
  info.PlaylistID = playlist;
  return info;
}

TEST(Registration, CueImageWithAPlaylistRegistersEveryTrackInOrder) {
  Registration r;
  r.lib->existingArtistId = "aaaaaaaaaaaaaaaaaaaaaaaa";  // the service answers with an artist it has
  meta::Info info = album(12, "0123456789abcdef01234567");
  ASSERT_TRUE(r.reg->saveMetaInfo(info).ok());

  std::vector<std::string> want = {"ArtistCreate:Band", "AlbumCreate:Live"};
  for (int i = 1; i <= 12; ++i) {
    want.push_back("TrackCreate:T" + std::to_string(i));
    want.push_back("PlaylistItemCreate:T" + std::to_string(i));
  }
  EXPECT_EQ(r.lib->methods(), want);
  const auto& sentAlbum = r.lib->albums.at(0);
  EXPECT_EQ(ptypes::Hex(sentAlbum.artistid()), "aaaaaaaaaaaaaaaaaaaaaaaa");
  EXPECT_EQ(sentAlbum.format(), "flac");
  EXPECT_EQ(info.ID, "F77");
  for (size_t i = 0; i < 12; ++i) {
    const auto& t = r.lib->tracks[i];
    EXPECT_EQ(t.fileitemid(), "F77");
    EXPECT_EQ(ptypes::Hex(t.albumid()), ptypes::Hex(info.Album.id())) << "the album the service made";
    EXPECT_EQ(ptypes::Hex(t.id()).size(), 24u);
    const auto& item = r.lib->items[i];
    EXPECT_EQ(item.ordernum(), i + 1);
    EXPECT_EQ(ptypes::Hex(item.playlistid()), "0123456789abcdef01234567");
    EXPECT_EQ(item.artworkurl(), "https://art/1");
    EXPECT_EQ(ptypes::Hex(item.id()), ptypes::Hex(t.id()));
  }
  // Every call carries the user's bearer token and a deadline.
  for (const auto& c : r.lib->calls) {
    auto md = grpc::outgoingMetadata(c.ctx);
    ASSERT_EQ(md.size(), 1u);
    EXPECT_EQ(md[0].second, "bearer user-access");
    EXPECT_TRUE(c.ctx.deadline().has_value());
  }
  EXPECT_TRUE(r.seen().empty());
}

TEST(Registration, RefusedTrackIsSkippedAndFailsTheRecord) {
  Registration r;
  r.lib->refuse = {"T2"};
  meta::Info info = album(3, "0123456789abcdef01234567");
  Status st = r.reg->saveMetaInfo(info);
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().message().find("bad track"), std::string::npos);
  EXPECT_EQ(r.lib->methods(), (std::vector<std::string>{"ArtistCreate:Band", "AlbumCreate:Live", "TrackCreate:T1",
                                                        "PlaylistItemCreate:T1", "TrackCreate:T2", "TrackCreate:T3",
                                                        "PlaylistItemCreate:T3"}));
  auto reports = r.seen();
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].rfind("could not upsert track info: api.v1.Track{", 0), 0u) << reports[0];
  EXPECT_EQ(reports[1].rfind("track meta info upload error: ", 0), 0u) << reports[1];
}

TEST(Registration, FailuresBeforeTheTracksStopTheRecord) {
  struct Case {
    std::string refuse;
    meta::Info info;
    std::vector<std::string> calls;
    std::string error;
  };
  meta::Info noId = album(1);
  noId.FileItemID.clear();
  const Case cases[] = {
      {"Band", album(2), {"ArtistCreate:Band"}, "no artist"},
      {"Live", album(2), {"ArtistCreate:Band", "AlbumCreate:Live"}, "no album"},
      {"", noId, {}, "rarezadozad file item id is empty"},
      {"", album(1), {"ArtistCreate:Band", "AlbumCreate:Live", "TrackCreate:T1"}, ""},  // no playlist: no item
  };
  for (auto c : cases) {
    Registration r;
    if (!c.refuse.empty()) r.lib->refuse = {c.refuse};
    Status st = r.reg->saveMetaInfo(c.info);
    EXPECT_EQ(r.lib->methods(), c.calls);
    auto reports = r.seen();
    if (c.error.empty()) {
      EXPECT_TRUE(st.ok());
      EXPECT_TRUE(reports.empty());
      continue;
    }
    ASSERT_FALSE(st.ok());
    EXPECT_NE(st.error().message().find(c.error), std::string::npos) << st.error().message();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0], "track meta info upload error: " + st.error().message());
  }
}

TEST(Registration, ConnectionFailureIsTheRecordsFailure) {
  MetaInfoUploader::Options o;
  o.library = []() -> Result<std::shared_ptr<api::LibraryService>> { return Error("could not fetch certs: refused"); };
  o.accessToken = [] { return std::string(); };
  o.captureError = [](const Error&) {};
  MetaInfoUploader reg(o);
  meta::Info info = album(1);
  Status st = reg.saveMetaInfo(info);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "could not fetch certs: refused");
}

}  // namespace
}  // namespace tessor::upload
