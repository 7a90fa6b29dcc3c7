// The registration of one record at a time: the calls in order, the failures that stop a record or
// only one of its tracks, and a registration tried again after it was cut short anywhere.
#include "library/upload/meta.h"

#include <gtest/gtest.h>

#include "library/upload/fakes_test.h"
#include "testing/assert.h"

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
    o.library = [this]() -> Result<std::shared_ptr<api::LibraryService>> {
      return std::shared_ptr<api::LibraryService>(lib);
    };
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
  ASSERT_OK(r.reg->saveMetaInfo(info));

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
      EXPECT_OK(st);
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

// A file's registration kept between attempts, as the store keeps it; saves from `failFrom` on
// fail, as a store that cannot be written.
struct Kept {
  std::mutex mu;
  std::optional<data::Registration> plan;
  int saves = 0;
  int failFrom = 0;

  MetaInfoUploader::Journal journal() {
    MetaInfoUploader::Journal j;
    j.load = [this]() -> Result<std::optional<data::Registration>> {
      std::lock_guard l(mu);
      return plan;
    };
    j.save = [this](const data::Registration& r) -> Status {
      std::lock_guard l(mu);
      ++saves;
      if (failFrom > 0 && saves >= failFrom) return Error("no space left on device");
      plan = r;
      return {};
    };
    return j;
  }
};

meta::Info fileOf(const std::string& digest) {
  meta::Info info = album(2, "0123456789abcdef01234567");
  for (auto& t : info.Tracks) t.set_fileitemsha1(digest);
  return info;
}

// A registration cut short anywhere (a refusal, an answer that never came, a step the store could
// not note) and tried again, as the next start does with a fresh record of the same file: the
// second attempt sends only what the service does not hold yet, with the ids of the first, and
// the service ends up holding the file once.
TEST(Registration, ATryAgainSendsOnlyTheStepsNotTakenWithTheSameIds) {
  struct Case {
    std::string what;
    std::function<void(FakeLibrary&)> cut;
    int failSave;  // this save and the ones after it fail (1: the records themselves)
    std::vector<std::string> again;
  };
  const std::vector<std::string> all = {"ArtistCreate:Band",     "AlbumCreate:Live", "TrackCreate:T1",
                                        "PlaylistItemCreate:T1", "TrackCreate:T2",   "PlaylistItemCreate:T2"};
  const std::vector<std::string> fromAlbum(all.begin() + 1, all.end());
  const Case cases[] = {
      {"artist refused", [](FakeLibrary& l) { l.refuse = {"Band"}; }, 0, all},
      {"album refused", [](FakeLibrary& l) { l.refuse = {"Live"}; }, 0, fromAlbum},
      {"first track refused", [](FakeLibrary& l) { l.refuse = {"T1"}; }, 0, {all[2], all[3]}},
      {"last item refused", [](FakeLibrary& l) { l.refuseItems = {"T2"}; }, 0, {all[5]}},
      {"artist answer lost", [](FakeLibrary& l) { l.loseAnswer = {"Band"}; }, 0, all},
      {"album answer lost", [](FakeLibrary& l) { l.loseAnswer = {"Live"}; }, 0, fromAlbum},
      {"track answer lost", [](FakeLibrary& l) { l.loseAnswer = {"T1"}; }, 0, {all[2], all[3]}},
      {"item answer lost", [](FakeLibrary& l) { l.loseAnswer = {"item:T2"}; }, 0, {all[5]}},
      {"records not kept", {}, 1, all},
      {"artist not noted", {}, 2, all},
      {"first track not noted", {}, 4, {all[2], all[3], all[4], all[5]}},
      {"last item not noted", {}, 7, {all[5]}},
      {"complete, ended before its status", {}, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Kept kept;
    kept.failFrom = c.failSave;
    Registration first;
    if (c.cut) c.cut(*first.lib);
    meta::Info one = fileOf("5EED");
    Status st1 = first.reg->saveMetaInfo(one, kept.journal());
    EXPECT_EQ(st1.ok(), !c.cut && c.failSave == 0);
    std::optional<data::Registration> keptFirst = kept.plan;
    (void)first.seen();

    // The next start: a new registration, the same service and store, the record made anew.
    Registration again;
    again.lib = first.lib;
    again.lib->refuse.clear();
    again.lib->refuseItems.clear();
    size_t before = again.lib->methods().size();
    kept.failFrom = 0;
    meta::Info two = fileOf("5EED");
    Status st2 = again.reg->saveMetaInfo(two, kept.journal());
    ASSERT_TRUE(st2.ok()) << st2.error().message();
    auto methods = again.lib->methods();
    EXPECT_EQ(std::vector<std::string>(methods.begin() + static_cast<long>(before), methods.end()), c.again);

    FakeLibrary& lib = *again.lib;
    EXPECT_EQ(lib.madeArtists.size(), 1u);
    ASSERT_EQ(lib.madeAlbums.size(), 1u);
    EXPECT_EQ(lib.madeTracks.size(), 2u);
    EXPECT_EQ(lib.madeItems.size(), 2u);
    ::api::v1::Album heldAlbum;
    heldAlbum.ParseFromString(lib.madeAlbums.begin()->second);
    EXPECT_EQ(ptypes::Hex(two.Album.id()), ptypes::Hex(heldAlbum.id())) << "the caller sees the album the service made";
    EXPECT_EQ(ptypes::Hex(heldAlbum.artistid()), ptypes::Hex(two.Artist.id()));
    // Every track sent refers to the one album the service holds, and the records kept after the
    // first attempt are the ones sent again.
    for (const auto& t : lib.tracksSent()) EXPECT_EQ(ptypes::Hex(t.albumid()), ptypes::Hex(heldAlbum.id())) << t.name();
    if (keptFirst) {
      ASSERT_EQ(keptFirst->Tracks.size(), two.Tracks.size());
      for (size_t i = 0; i < two.Tracks.size(); ++i) {
        ::api::v1::Track t;
        t.ParseFromString(keptFirst->Tracks[i].Record);
        EXPECT_EQ(ptypes::Hex(t.id()), ptypes::Hex(two.Tracks[i].id()));
      }
    }
    for (const auto& t : two.Tracks) EXPECT_EQ(lib.madeTracks.count(ptypes::Hex(t.id())), 1u) << t.name();
  }
}

// What is kept for a path whose content has changed since is not this file's registration.
TEST(Registration, AKeptRegistrationOfOtherContentIsNotUsed) {
  Kept kept;
  Registration first;
  first.lib->refuse = {"T1"};
  meta::Info old = fileOf("0LD");
  ASSERT_FALSE(first.reg->saveMetaInfo(old, kept.journal()).ok());
  (void)first.seen();

  Registration again;
  again.lib = first.lib;
  again.lib->refuse.clear();
  meta::Info changed = fileOf("NEW");
  ASSERT_OK(again.reg->saveMetaInfo(changed, kept.journal()));
  EXPECT_NE(ptypes::Hex(changed.Artist.id()), ptypes::Hex(old.Artist.id()));
  EXPECT_NE(ptypes::Hex(changed.Tracks[0].id()), ptypes::Hex(old.Tracks[0].id()));
  ASSERT_TRUE(kept.plan.has_value());
  EXPECT_EQ(kept.plan->Digest, "NEW");
  EXPECT_EQ(again.lib->madeArtists.size(), 2u) << "registered as the new file it is";
}

}  // namespace
}  // namespace tessor::upload
