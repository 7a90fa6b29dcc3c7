/*
 * Tests registrations in two ways: their stored encoding, and how the store keeps them. The
 * encoding must round-trip exactly and must decode leniently, passing over unknown keys, treating
 * missing ones as not done and dropping track entries that are no maps. The store must persist the
 * latest save across a reopen and drop it once the file is uploaded or removed. It must keep
 * nothing for files it does not record, and it must open an older store that has no Registration
 * bucket.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "library/data/store_fixture_test.h"
#include "library/data/table.h"
#include "testing/assert.h"

namespace tessor::data {
namespace {

using testing::StoreTest;

// The explicit lengths (12, 7, 6) keep the embedded zero bytes, which a C-string constructor would
// cut short, so the binary fields are tested with arbitrary bytes.
Registration sample(const std::string& digest = "5EED") {
  Registration r;
  r.Digest = digest;
  r.FileItemID = "F77";
  r.PlaylistID = "0123456789abcdef01234567";
  r.Artist = std::string("\x0a\x0c\x00\xff artist", 12);
  r.Album = std::string("\x12\x04Live\x00", 7);
  r.ArtistCreated = true;
  r.Tracks = {{std::string("\x0a\x02T1\x00\x80", 6), true, false}, {"T2", false, false}};
  return r;
}

TEST(RegistrationRecord, ReadsWhatOtherVersionsWrite) {
  // Equality here rests on the defaulted operator== comparing every field and every track.
  EXPECT_EQ(*decode<Registration>(encode(sample())), sample());

  // Keys it does not know are passed over, missing ones read as nothing done; a track entry that
  // is no map is dropped.
  mp::Writer w;
  // Four pairs: Digest, an unknown Later, Artist and Tracks; Tracks holds a two-key map and a nil.
  w.map(4);
  w.key("Digest").str("AB");
  w.key("Later").i64(7);
  // Artist is written as text, not binary, and still reads.
  w.key("Artist").str("as text");
  w.key("Tracks").array(2);
  w.map(2);
  w.key("Record").bin("T");
  w.key("Placed").boolean(true);
  w.nil();
  auto r = decode<Registration>(w.take());
  ASSERT_OK(r);
  EXPECT_EQ(r->Digest, "AB");
  EXPECT_EQ(r->Artist, "as text");
  EXPECT_FALSE(r->ArtistCreated);
  ASSERT_EQ(r->Tracks.size(), 1u);
  // The missing Created reads as false.
  EXPECT_EQ(r->Tracks[0], (Registration::Track{"T", false, true}));
}

class Registrations : public StoreTest {
 protected:
  void scan(const std::string& folder) {
    // Waiting for the walks ensures the file records exist before any assertion.
    ASSERT_OK(folders->AddFolder(folder, false, "", false));
    db->WaitForWalks();
  }
  std::optional<Registration> kept(const std::string& path) {
    auto r = db->GetRegistration(path);
    EXPECT_OK(r);
    // A failed read fails the test and is treated as nothing kept.
    return r.ok() ? *r : std::nullopt;
  }
};

TEST_F(Registrations, KeptBesideTheFileUntilItIsUploaded) {
  open();
  const std::string a = dir / "music/a.mp3";
  testing::writeFile(a);
  scan(dir / "music");
  EXPECT_FALSE(kept(a).has_value());

  ASSERT_OK(db->SaveRegistration(a, sample()));
  Registration more = sample();
  more.AlbumCreated = true;
  more.Tracks[1].Created = true;
  // The second save replaces the first.
  ASSERT_OK(db->SaveRegistration(a, more));
  reopen();
  EXPECT_EQ(kept(a), more) << "the last one saved, after the store was closed";

  // A file the store no longer records (its folder went while it uploaded) keeps nothing.
  ASSERT_OK(db->SaveRegistration(dir / "music/gone.mp3", sample()));
  // Saving for an unrecorded path succeeds yet keeps nothing.
  EXPECT_FALSE(kept(dir / "music/gone.mp3").has_value());
  EXPECT_FALSE(db->GetFile(dir / "music/gone.mp3").ok());

  for (FileStatus s : {FileStatus::Uploading, FileStatus::Error}) {
    ASSERT_OK(db->SetFileStatus(a, s));
    EXPECT_EQ(kept(a), more) << "a file not uploaded keeps its registration";
  }
  // Only Uploaded drops the registration, and the file leaves the upload queue.
  ASSERT_OK(db->SetFileStatus(a, FileStatus::Uploaded));
  EXPECT_FALSE(kept(a).has_value());
  EXPECT_EQ(*db->UploadItemsCount(), 0u);
  EXPECT_EQ(db->GetFile(a)->Status, FileStatus::Uploaded);
}

TEST_F(Registrations, GoWithTheirFiles) {
  open();
  struct Case {
    std::string what;
    std::function<void(const std::string& folder, const std::string& file)> remove;
    bool othersStay;
  };
  // othersStay is true only where a single file or folder goes; dropping everything or signing out
  // removes both registrations.
  const Case cases[] = {
      {"file deleted", [&](const std::string&, const std::string& f) { ASSERT_OK(db->DeleteFile(f)); }, true},
      {"folder deleted", [&](const std::string& d, const std::string&) { ASSERT_OK(db->DeleteFolder(d)); }, true},
      {"files dropped", [&](const std::string&, const std::string&) { ASSERT_OK(db->DropFiles()); }, false},
      {"folders dropped", [&](const std::string&, const std::string&) { ASSERT_OK(db->DropFolders()); }, false},
      {"signed out",
       [&](const std::string&, const std::string&) {
         bus.Publish(ebus::LoggedOut, account::Info{});
         // Draining makes the sign-out handler run before the checks.
         session->DrainEvents();
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case uses its own folder names, so cases sharing one store do not see each other's
    // files.
    const std::string folder = dir / ("music " + c.what), other = dir / ("other " + c.what);
    const std::string f = folder + "/a.mp3", o = other + "/b.mp3";
    testing::writeFile(f);
    testing::writeFile(o);
    scan(folder);
    scan(other);
    ASSERT_OK(db->SaveRegistration(f, sample()));
    ASSERT_OK(db->SaveRegistration(o, sample()));
    c.remove(folder, f);
    EXPECT_FALSE(kept(f).has_value());
    EXPECT_EQ(kept(o).has_value(), c.othersStay);
    // Recorded again later, the file starts without one.
    scan(folder);
    EXPECT_FALSE(kept(f).has_value());
  }
}

// A store written before registrations were kept opens, and keeps them from then on.
TEST_F(Registrations, AStoreWithoutThemOpens) {
  std::filesystem::create_directories(dir / "db");
  {
    kv::Options ko;
    // The bucket list leaves out Registration, as a store written before registrations were kept
    // would.
    ko.buckets = {"File", "Folder", "UploadQueueItem", "SettingsItem", "Info"};
    auto old = kv::Store::Open(dir / "db/data", ko);
    ASSERT_OK(old);
    // Fields in declaration order: Status, RootDir, Path, PlaylistID, Size, CueIsPriority.
    File f{FileStatus::Error, "/m", "/m/a.mp3", "", 9, false};
    ASSERT_OK((*old)->Update([&](kv::Txn& tx) { return Table<File>::Insert(tx, f.Path, f); }));
    ASSERT_OK((*old)->Close());
  }
  open();
  ASSERT_TRUE(db);
  // Size 9 shows the old record survived the store's opening.
  EXPECT_EQ(db->GetFile("/m/a.mp3")->Size, 9);
  EXPECT_FALSE(kept("/m/a.mp3").has_value());
  ASSERT_OK(db->SaveRegistration("/m/a.mp3", sample()));
  EXPECT_EQ(kept("/m/a.mp3"), sample());
}

}  // namespace
}  // namespace tessor::data
